#pragma once

// Streams, per-frame algorithms and a frame collector shared by the executor's tests.

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/SequentialImageProcessor.h"
#include "host/core/Parameter.h"
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStream.h"
#include "support/PassiveStream.h"
#include "stream/ImageStreamData.h"
#include "support/PixelRead.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ExecutorTest
{
	using namespace Quellmar;

	/// An unsigned 8-bit image filled with `value`.
	inline std::shared_ptr<SharedImage> byteImage(int value, int width = 8, int height = 6, int slices = 1, int channels = 1)
	{
		auto mem = TypedImage<std::uint8_t>::create(width, height, slices, channels, nullptr);
		mem->fill(static_cast<std::uint8_t>(value));
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	/// A float image filled with `value` (the threshold and the copy give no result for it).
	inline std::shared_ptr<SharedImage> floatImage(float value, int width = 4, int height = 4)
	{
		auto mem = TypedImage<float>::create(width, height, 1, 1, nullptr);
		mem->fill(value);
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	/// The first sample of an image, or -1.
	inline int firstByte(const SharedImage* image)
	{
		const MemImage* mem = image ? image->mem() : nullptr;
		return mem && image->pixelType() == PixelTypes::UByte ? static_cast<int>(Quellmar::Test::elementAt(*mem, 0)) : -1;
	}

	/// An image stream without worker: the tests emit its frames on their own threads.
	class FrameSource : public Test::PausablePassiveStream<ImageStream>
	{
	public:
		explicit FrameSource(const std::string& name = "Frames")
			: PausablePassiveStream(name)
		{
		}
		~FrameSource() override { closeForDestruction(); }

		Data::Kind kind() const override { return forcedKind ? *forcedKind : ImageStream::kind(); }
		bool supportsPausing() const override { return true; }

		/// Emits one frame of these images with the given time stamps.
		void emitImages(const std::vector<std::shared_ptr<SharedImage>>& images, unsigned long long device = 0, unsigned long long arrival = 0)
		{
			std::vector<std::shared_ptr<const SharedImage>> frameImages(images.begin(), images.end());
			auto frame = std::make_shared<ImageStreamData>(this);
			frame->setImages(frameImages);
			frame->setTimestampDevice(device);
			frame->setTimestampArrival(arrival);
			signalNewData.emitSignal(frame);
		}
		/// Emits one frame of one 8-bit image of `value`.
		void emitValue(int value, unsigned long long device = 0, unsigned long long arrival = 0)
		{
			emitImages({byteImage(value)}, device, arrival);
		}

		std::optional<Data::Kind> forcedKind;
	};

	/// An image stream whose worker emits 8-bit frames as fast as it can while running (frame n
	/// has the value n % 256 and the device time stamp n).
	class BusySource : public ImageStream
	{
	public:
		explicit BusySource(int width = 64, int height = 48)
			: ImageStream("Busy")
			, m_width(width)
			, m_height(height)
		{
		}
		~BusySource() override { closeForDestruction(); }

		bool supportsPausing() const override { return true; }
		bool workerThreadRequiresOpenGl() const override { return false; }

		std::atomic<std::uint64_t> emitted{0};

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		bool pauseImpl() override { return true; }
		bool resumeImpl() override { return true; }
		WorkResult doWork() override
		{
			const std::uint64_t n = emitted.load();
			auto frame = std::make_shared<ImageStreamData>(this, std::shared_ptr<const SharedImage>(byteImage(static_cast<int>(n % 256), m_width, m_height)));
			frame->setTimestampDevice(n);
			frame->setTimestampArrival(std::chrono::system_clock::now());
			signalNewData.emitSignal(frame);
			++emitted;
			WorkResult result;
			result.keepWorking = true;
			result.nextCall = std::chrono::system_clock::now();
			return result;
		}

	private:
		int m_width;
		int m_height;
	};

	/// What the test per-frame algorithm does; one set of switches for all its instances.
	struct CopyHooks
	{
		static CopyHooks& get()
		{
			static CopyHooks hooks;
			return hooks;
		}
		void reset()
		{
			std::lock_guard<std::mutex> lock(mutex);
			gateOpen = true;
			reached = 0;
			throwing = false;
			calls = 0;
			sequentialModes.clear();
		}
		/// Makes `processImage` wait until `open` is called.
		void close()
		{
			std::lock_guard<std::mutex> lock(mutex);
			gateOpen = false;
		}
		void open()
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				gateOpen = true;
			}
			condition.notify_all();
		}
		/// Waits until `processImage` reached the closed gate `count` times in total.
		bool waitReached(int count)
		{
			std::unique_lock<std::mutex> lock(mutex);
			return condition.wait_for(lock, std::chrono::seconds(30), [&] { return reached >= count; });
		}
		void pass()
		{
			std::unique_lock<std::mutex> lock(mutex);
			++reached;
			condition.notify_all();
			condition.wait_for(lock, std::chrono::seconds(30), [&] { return gateOpen; });
		}

		std::mutex mutex;
		std::condition_variable condition;
		bool gateOpen = true;
		int reached = 0;
		std::atomic<bool> throwing{false};
		std::atomic<int> calls{0};
		std::vector<bool> sequentialModes;
	};

	/// A per-frame algorithm: each 8-bit image becomes a copy plus "offset"; other images give no
	/// result. It stops at the hooks' gate and throws when they say so.
	class CopyProcessor
		: public Algorithm
		, public SequentialImageProcessor
	{
	public:
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.size() != 1 || !dynamic_cast<SharedImageSet*>(data[0]))
				return false;
			if (out)
				*out = new CopyProcessor();
			return true;
		}
		void compute() override { setStatus(StatusSuccess); }

		Result processImage(SharedImage* image, const DataComponentList& components) override
		{
			CopyHooks& hooks = CopyHooks::get();
			++hooks.calls;
			hooks.pass();
			if (hooks.throwing.load())
				throw std::runtime_error("copy failed");
			if (!image || image->pixelType() != PixelTypes::UByte)
				return {};
			const MemImage* in = image->mem();
			std::shared_ptr<MemImage> out(MemImage::create(in->descriptor()));
			const auto* src = static_cast<const std::uint8_t*>(in->data());
			auto* dst = static_cast<std::uint8_t*>(out->data());
			const ImageDescriptor d = in->descriptor();
			const std::size_t count = static_cast<std::size_t>(d.width) * d.height * d.slices * d.channels;
			for (std::size_t i = 0; i < count; ++i)
				dst[i] = static_cast<std::uint8_t>(src[i] + m_offset.load());
			return {std::make_shared<SharedImage>(std::shared_ptr<Image>(out)), DataComponentList(components)};
		}
		void setSequentialMode(bool sequential) override
		{
			std::lock_guard<std::mutex> lock(CopyHooks::get().mutex);
			CopyHooks::get().sequentialModes.push_back(sequential);
		}

		Parameter<int> offset{"offset", 0, this};

		CopyProcessor()
		{
			offset.signalValueChanged.connect([this]() { m_offset.store(offset.value()); });
		}

	private:
		std::atomic<int> m_offset{0};
	};

	/// An algorithm that cannot run frame by frame.
	class PlainAlgorithm : public Algorithm
	{
	public:
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.size() != 1)
				return false;
			if (out)
				*out = new PlainAlgorithm();
			return true;
		}
		void compute() override { setStatus(StatusSuccess); }
	};

	/// The test algorithms: "Test.Copy" ("Testing;Copy") and "Test.Plain" ("Testing;Plain").
	class TestAlgorithmFactory : public AlgorithmFactory
	{
	public:
		TestAlgorithmFactory()
			: AlgorithmFactory("Test", true)
		{
			registerAlgorithm<CopyProcessor>("Copy", "Testing;Copy");
			registerAlgorithm<PlainAlgorithm>("Plain", "Testing;Plain");
		}
	};

	/// Keeps every frame emitted on a stream, with the emitting thread.
	class Collector
	{
	public:
		explicit Collector(Stream& stream)
		{
			m_connection = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					m_frames.push_back(frame);
					m_threads.push_back(std::this_thread::get_id());
				}
				m_condition.notify_all();
			});
		}
		~Collector() { m_connection->disconnect(); }

		std::vector<std::shared_ptr<const ImageStreamData>> frames() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_frames;
		}
		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_frames.size();
		}
		std::thread::id thread(std::size_t index) const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_threads.at(index);
		}
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30))
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_condition.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
		}

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_condition;
		std::vector<std::shared_ptr<const ImageStreamData>> m_frames;
		std::vector<std::thread::id> m_threads;
		std::shared_ptr<SignalConnection> m_connection;
	};
}
