/*
 * Simulates cameras whose frames are computed from the clock and a frame number. One shared
 * `DeviceState` per device links the registry, the entries listed in contexts and the open
 * sessions, so it outlives its removal from the registry as long as one of them holds it. The
 * control functions find the state by id and set atomics, which sessions and opens read without
 * `g_mutex`; that mutex guards only the registry and the id counter.
 */
#include "host/capture/CaptureFake.h"

#include "host/capture/CaptureDevices.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

namespace Quellmar::CaptureFake
{
	namespace
	{
		/// What a device and its open streams share.
		struct DeviceState
		{
			// Written only before the state enters the registry, so it can be read later without a
			// lock.
			Device device;
			// Cleared by `unplug`, which leaves the state in the registry so that its counters can
			// still be queried.
			std::atomic<bool> listed{true};
			std::atomic<bool> unplugged{false};
			std::atomic<bool> failOpen{false};
			/// Successful captures left before every capture fails; negative: no limit.
			std::atomic<long long> capturesLeft{-1};
			std::atomic<std::uint64_t> captured{0};
			std::atomic<int> openStreams{0};
			std::atomic<int> lastOpenedFormat{-1};
		};

		std::mutex g_mutex;
		int g_nextId = 1;
		std::map<int, std::shared_ptr<DeviceState>>& devices()
		{
			static auto* map = new std::map<int, std::shared_ptr<DeviceState>>();
			return *map;
		}

		std::shared_ptr<DeviceState> find(int id)
		{
			std::lock_guard<std::mutex> lock(g_mutex);
			const auto it = devices().find(id);
			return it == devices().end() ? nullptr : it->second;
		}

		class FakeSession : public CaptureDetail::Session
		{
		public:
			FakeSession(std::shared_ptr<DeviceState> state, const Format& format)
				: m_state(std::move(state))
				, m_format(format)
				, m_start(std::chrono::steady_clock::now())
			{
				// Paired with the decrement in the destructor, so the count follows the lifetime
				// of the sessions.
				++m_state->openStreams;
			}
			~FakeSession() override { --m_state->openStreams; }

			bool hasNewFrame() override
			{
				if (m_state->unplugged.load())
					return true;   // the next capture reports the failure
				// At 30 frames per second, 0.11 s after the open the newest frame is 3; once it is
				// captured, nothing waits until frame 4 is due. Frame 0 is due at once.
				return newestFrame() >= m_nextFrame;
			}

			bool captureFrame(unsigned char* buffer) override
			{
				if (m_state->unplugged.load())
					return false;
				long long left = m_state->capturesLeft.load();
				while (left >= 0)
				{
					if (left == 0)
						return false;
					// Streams of one device share this budget. With 1 left and two captures
					// racing, one takes it; the other's exchange fails, reloads `left` as 0 and
					// returns false. A spurious failure just tries again.
					if (m_state->capturesLeft.compare_exchange_weak(left, left - 1))
						break;
				}
				// A late reader skips missed frames: with frame 1 expected and 3 the newest, 3 is
				// drawn. An early reader gets the next number without waiting, so numbers do not
				// repeat within a session.
				const std::uint64_t number = std::max(newestFrame(), m_nextFrame);
				m_nextFrame = number + 1;
				draw(buffer, static_cast<std::uint32_t>(number));
				++m_state->captured;
				return true;
			}

		private:
			/// The number of the newest frame the device has delivered by now.
			std::uint64_t newestFrame() const
			{
				const double rate = m_state->device.deliveryFps;
				// Returning the expected number makes a frame count as waiting at any time; the
				// negated test also catches a NaN rate.
				if (!(rate > 0.0))
					return m_nextFrame;
				const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
				return static_cast<std::uint64_t>(std::floor(seconds * rate));
			}

			void draw(unsigned char* rgb, std::uint32_t number) const
			{
				const std::uint32_t width = m_format.width;
				const std::uint32_t height = m_format.height;
				for (std::uint32_t y = 0; y < height; ++y)
				{
					unsigned char* row = rgb + static_cast<std::size_t>(y) * width * 3;
					for (std::uint32_t x = 0; x < width; ++x)
					{
						// The casts keep the low byte, so the pattern wraps: x = 250 in frame 10
						// gives 4.
						row[3 * x + 0] = static_cast<unsigned char>(x + number);
						row[3 * x + 1] = static_cast<unsigned char>(y + 2 * number);
						row[3 * x + 2] = static_cast<unsigned char>((x ^ y) + number);
					}
				}
				if (width > 0 && height > 0)
				{
					// Written after the pattern, which would otherwise overwrite it. Frame 66051
					// is stored as 3, 2, 1; only the low 24 bits fit.
					rgb[0] = static_cast<unsigned char>(number & 0xff);
					rgb[1] = static_cast<unsigned char>((number >> 8) & 0xff);
					rgb[2] = static_cast<unsigned char>((number >> 16) & 0xff);
				}
			}

			std::shared_ptr<DeviceState> m_state;
			Format m_format;
			std::chrono::steady_clock::time_point m_start;
			std::uint64_t m_nextFrame = 0;
		};
	}

	int addDevice(const Device& device)
	{
		auto state = std::make_shared<DeviceState>();
		state->device = device;
		std::lock_guard<std::mutex> lock(g_mutex);
		const int id = g_nextId++;
		// The default needs the id, so it is set here, before the state becomes visible to others.
		if (state->device.uniqueId.empty())
			state->device.uniqueId = "fake:" + std::to_string(id);
		devices().emplace(id, std::move(state));
		return id;
	}

	void removeDevice(int id)
	{
		std::lock_guard<std::mutex> lock(g_mutex);
		// Drops only the registry's reference; listed entries and open sessions keep theirs, but
		// the control functions no longer find the id.
		devices().erase(id);
	}

	void removeAll()
	{
		std::lock_guard<std::mutex> lock(g_mutex);
		devices().clear();
	}

	void unplug(int id)
	{
		if (auto state = find(id))
		{
			state->unplugged.store(true);
			state->listed.store(false);
		}
	}

	void setFailOpen(int id, bool fail)
	{
		if (auto state = find(id))
			state->failOpen.store(fail);
	}

	void setFailCaptureAfter(int id, int frames)
	{
		if (auto state = find(id))
			state->capturesLeft.store(frames < 0 ? -1 : frames);
	}

	std::uint64_t framesCaptured(int id)
	{
		const auto state = find(id);
		return state ? state->captured.load() : 0;
	}

	int openStreams(int id)
	{
		const auto state = find(id);
		return state ? state->openStreams.load() : 0;
	}

	int lastOpenedFormat(int id)
	{
		const auto state = find(id);
		return state ? state->lastOpenedFormat.load() : -1;
	}

	std::uint32_t frameNumber(const unsigned char* rgb)
	{
		// Inverse of the first pixel in `draw`: 3, 2, 1 gives 3 + 512 + 65536 = 66051.
		return static_cast<std::uint32_t>(rgb[0]) | (static_cast<std::uint32_t>(rgb[1]) << 8) | (static_cast<std::uint32_t>(rgb[2]) << 16);
	}
}

namespace Quellmar::CaptureDetail
{
	std::vector<DeviceEntry> enumerateFakeDevices()
	{
		std::vector<std::shared_ptr<CaptureFake::DeviceState>> states;
		{
			std::lock_guard<std::mutex> lock(CaptureFake::g_mutex);
			// The map is ordered by id and ids only grow, which yields registration order.
			for (const auto& entry : CaptureFake::devices())
				if (entry.second->listed.load())
					states.push_back(entry.second);
		}
		std::vector<DeviceEntry> result;
		for (const auto& state : states)
		{
			DeviceEntry entry;
			entry.name = state->device.name;
			entry.uniqueId = state->device.uniqueId;
			for (const CaptureFake::Format& format : state->device.formats)
				entry.formats.push_back(CapFormatInfo{format.width, format.height, format.fourcc, format.fps, format.bpp});
			// The entry holds the state itself, so a context made earlier can still open a removed
			// device; the unplugged and fail flags are read at each open.
			entry.open = [state](std::uint32_t format) -> std::unique_ptr<Session> {
				if (state->unplugged.load() || state->failOpen.load() || format >= state->device.formats.size())
					return nullptr;
				auto session = std::make_unique<CaptureFake::FakeSession>(state, state->device.formats[format]);
				state->lastOpenedFormat.store(static_cast<int>(format));
				return session;
			};
			result.push_back(std::move(entry));
		}
		return result;
	}
}
