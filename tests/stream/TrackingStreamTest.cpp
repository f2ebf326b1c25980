/*
 * Checks what a tracking stream announces, how it stamps its packets and how it treats instruments
 * inside and outside its store. Changing the store directly only returns flags; the signals go out
 * when those flags are passed to `emitSignals`, whereas the stream's own setters for name and main
 * instrument do both steps. A recorder attached to the three signals turns emissions into a list
 * of strings that can be compared, and tests attach it after their setup when the setup's events
 * would disturb. The last test runs a producer thread against the reading and selecting thread.
 */
#include "stream/TrackingStream.h"

#include "support/LogCapture.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::Test
{
	namespace
	{
		using Modification = Flags<InstrumentModification>;

		/// Records the emissions of the three signals of a tracking stream in their order.
		class EmissionRecorder
		{
		public:
			// The slots keep a pointer to this recorder, so it has to be destroyed before the
			// stream it listens to; the tests get this by declaring it after the stream.
			explicit EmissionRecorder(TrackingStream& stream)
			{
				m_connections.push_back(stream.signalInstrumentsChanged.connect([this] { add("instruments"); }));
				m_connections.push_back(stream.signalMainInstrumentChanged.connect([this](const std::string& id) { add("main:" + id); }));
				// The event and its packet are stored under one lock, so a reader finds both or
				// neither. `add` would lock the same mutex a second time, which is why it is not
				// used here.
				m_connections.push_back(stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
					std::lock_guard<std::mutex> lock(m_mutex);
					m_events.push_back("data");
					m_packets.push_back(std::dynamic_pointer_cast<const TrackingStreamData>(data));
				}));
			}
			~EmissionRecorder()
			{
				// Without this, a later emission of the stream would call into a recorder that no
				// longer exists.
				for (auto& c : m_connections)
					if (c)
						c->disconnect();
			}
			// Returns a copy made under the lock, so the caller can compare it while further
			// events come in.
			std::vector<std::string> events() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_events;
			}
			std::vector<std::shared_ptr<const TrackingStreamData>> packets() const
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				return m_packets;
			}
			void clear()
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_events.clear();
				m_packets.clear();
			}

		private:
			void add(const std::string& event)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_events.push_back(event);
			}
			mutable std::mutex m_mutex;
			std::vector<std::string> m_events;
			std::vector<std::shared_ptr<const TrackingStreamData>> m_packets;
			std::vector<std::shared_ptr<SignalConnection>> m_connections;
		};

		TrackingInstrument device(const std::string& id, std::uint64_t timestamp, bool active = true)
		{
			return TrackingInstrument(TrackerID(id, "", id), Eigen::Matrix4d::Identity(), 0.0, timestamp, 0, active);
		}
	}

	TEST(TrackingStream, KindAndEmptyState)
	{
		TestTrackingStream stream;
		EXPECT_EQ(stream.kind(), Data::Kind::TrackingStream);
		EXPECT_TRUE(stream.instruments().empty());
		EXPECT_TRUE(stream.activeInstruments().empty());
		EXPECT_EQ(stream.numInstruments(false), 0);
		EXPECT_EQ(stream.numInstruments(true), 0);
		EXPECT_EQ(stream.mainInstrumentId(), "");
		EXPECT_EQ(stream.mainInstrumentName(), "");
		// Index 0 is also the answer when there is no main instrument; only the empty ID tells the
		// two cases apart.
		EXPECT_EQ(stream.mainInstrumentIndex(), 0u);
		EXPECT_FALSE(stream.queryInstrument("a"));
		EXPECT_TRUE(stream.supportsMainInstrumentSelection());
		EXPECT_TRUE(stream.supportsInstrumentRenaming());
	}

	TEST(TrackingStream, EmitSignalsInFixedOrder)
	{
		TestTrackingStream stream;
		EmissionRecorder recorder(stream);

		// Slots see the store already changed and may call back into the stream.
		std::string seenInSlot;
		auto connection = stream.signalMainInstrumentChanged.connect([&](const std::string&) {
			seenInSlot = stream.mainInstrumentName() + "/" + std::to_string(stream.numInstruments(false));
		});

		const Modification created = stream.store().create(TrackerID("tool", "", "Pointer"), true);
		const Modification updated = stream.store().update("tool", Eigen::Matrix4d::Identity(), 1.0, 5, 0);
		// Both changes are in the store before anything is emitted. Merging their flags gives one
		// emission for each signal, and the first instrument created has become the main one.
		stream.emitSignals(created | updated);
		EXPECT_EQ(recorder.events(), (std::vector<std::string>{"instruments", "main:tool", "data"}));
		EXPECT_EQ(seenInSlot, "Pointer/1");
		ASSERT_EQ(recorder.packets().size(), 1u);
		ASSERT_TRUE(recorder.packets()[0]);
		EXPECT_EQ(recorder.packets()[0]->instruments().size(), 1u);
		EXPECT_EQ(recorder.packets()[0]->stream(), &stream);

		// Each flag on its own triggers just its own signal, and no flags trigger nothing. The ID
		// sent with the main instrument signal is read from the stream, since the flag carries
		// none.
		const std::vector<std::pair<int, std::vector<std::string>>> cases = {
			{0, {}},
			{static_cast<int>(InstrumentModification::InstrumentsChanged), {"instruments"}},
			{static_cast<int>(InstrumentModification::MainInstrumentChanged), {"main:tool"}},
			{static_cast<int>(InstrumentModification::DataChanged), {"data"}},
		};
		for (const auto& c : cases)
		{
			recorder.clear();
			stream.emitSignals(Modification(c.first));
			EXPECT_EQ(recorder.events(), c.second) << c.first;
		}
		// The slot refers to `seenInSlot`, which is destroyed before the stream, so it is
		// disconnected while both still exist.
		connection->disconnect();
	}

	TEST(TrackingStream, PacketTimeStamps)
	{
		TestTrackingStream stream;
		auto& store = stream.store();
		{
			// The clock is read before and after the call, so the arrival time must lie between
			// the two readings whatever the machine's speed; all three are milliseconds since the
			// epoch.
			const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
			auto empty = stream.createTrackingStreamData();
			const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
			EXPECT_EQ(empty->timestampDevice(), 0u);
			EXPECT_GE(empty->timestampArrival(), static_cast<unsigned long long>(before));
			EXPECT_LE(empty->timestampArrival(), static_cast<unsigned long long>(after));
		}

		store.create(TrackerID("a", "", ""), true);
		store.create(TrackerID("b", "", ""), true);
		store.update("a", Eigen::Matrix4d::Identity(), 1.0, 100, 0);
		store.update("b", Eigen::Matrix4d::Identity(), 1.0, 200, 0);

		EXPECT_EQ(stream.createTrackingStreamData()->timestampDevice(), 100u);   // main "a" is first
		stream.setMainInstrumentById("b");
		EXPECT_EQ(stream.createTrackingStreamData()->timestampDevice(), 200u);   // active main
		stream.setInstrumentActive("b", false);
		EXPECT_EQ(stream.createTrackingStreamData()->timestampDevice(), 100u);   // inactive main: the first
		// With "b" active again and "a" inactive, the active main instrument decides once more:
		// 200, although "a" still comes first with 100.
		stream.setInstrumentActive("b", true);
		stream.setInstrumentActive("a", false);
		EXPECT_EQ(stream.createTrackingStreamData()->timestampDevice(), 200u);

		// The packets on signalNewData follow the same rule.
		EmissionRecorder recorder(stream);
		// `update` returns the flags of what it changed, and passing them on sends one packet. The
		// main instrument "b" now has time 300, so that is the packet's time too.
		stream.emitSignals(store.update("b", Eigen::Matrix4d::Identity(), 1.0, 300, 0));
		ASSERT_EQ(recorder.packets().size(), 1u);
		EXPECT_EQ(recorder.packets()[0]->timestampDevice(), 300u);
		EXPECT_EQ(recorder.packets()[0]->instrument("b")->timestamp, 300u);
	}

	TEST(TrackingStream, InstrumentsKeptOutsideTheStore)
	{
		LogCapture log;
		TestTrackingStream stream;
		// The list is kept outside the store, which stays empty. The counts and the active list
		// therefore report nothing, while `instruments()` and the packets use this list.
		stream.deviceList = std::vector<TrackingInstrument>{device("x", 7), device("y", 8, false)};
		EXPECT_EQ(stream.instruments().size(), 2u);
		EXPECT_EQ(stream.numInstruments(false), 0);
		EXPECT_EQ(stream.numInstruments(true), 0);
		EXPECT_TRUE(stream.activeInstruments().empty());

		auto packet = stream.createTrackingStreamData();
		ASSERT_EQ(packet->instruments().size(), 2u);
		EXPECT_EQ(packet->instruments()[1].id.ID(), "y");
		EXPECT_EQ(packet->timestampDevice(), 7u);
		// The packet holds 2 instruments while the stream counts 0. A count of 0 is exempt from
		// the mismatch warning, so nothing may be logged.
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
		// The 28 characters cover the instrument part, the separator and the first letter of the
		// base text. Unlike `numInstruments`, the description counts the outside list: 2 in total,
		// 1 active.
		EXPECT_EQ(stream.describe().substr(0, 28), "2 instruments (1 active) | C");

		// Once the store holds instruments, they take precedence.
		stream.store().create(TrackerID("s", "", ""), true);
		EXPECT_EQ(stream.instruments().size(), 1u);
	}

	TEST(TrackingStream, Describe)
	{
		TestTrackingStream stream;
		// The qualified call skips the override and gives the text without the instrument part,
		// which the expected strings are built on.
		const std::string base = stream.Stream::describe();
		EXPECT_EQ(stream.describe(), " | " + base);

		stream.store().create(TrackerID("a", "", ""), true);
		// The active count is left out while every instrument is active; it appears as soon as one
		// is not, as in 1 of 3 below.
		EXPECT_EQ(stream.describe(), "1 instruments | " + base);

		stream.store().create(TrackerID("b", "", ""), false);
		stream.store().create(TrackerID("c", "", ""), false);
		EXPECT_EQ(stream.describe(), "3 instruments (1 active) | " + base);

		stream.setInstrumentActive("a", false);
		EXPECT_EQ(stream.describe(), "3 instruments (0 active) | " + base);

		// `get()` waits until opening has finished, so that the description is not read halfway
		// through.
		ASSERT_TRUE(stream.openAsync().get());
		EXPECT_EQ(stream.describe(), "3 instruments (0 active) | " + stream.Stream::describe());
		// Opening must have changed the base text; otherwise the comparison above would also pass
		// with an outdated one.
		EXPECT_NE(stream.Stream::describe(), base);
	}

	TEST(TrackingStream, SelectionAndRenaming)
	{
		LogCapture log;
		TestTrackingStream stream;
		// The instruments are announced before the recorder is attached, so its list starts with
		// the first selection.
		stream.emitSignals(stream.store().create(TrackerID("a", "", "Alpha"), true));
		stream.emitSignals(stream.store().create(TrackerID("b", "", "Beta"), true));
		EmissionRecorder recorder(stream);

		stream.setMainInstrument(1);
		EXPECT_EQ(recorder.events(), (std::vector<std::string>{"main:b"}));
		EXPECT_EQ(stream.mainInstrumentIndex(), 1u);
		EXPECT_EQ(stream.mainInstrumentName(), "Beta");
		recorder.clear();

		stream.setMainInstrumentById("a");
		// Selecting the current main instrument again changes nothing and so must not be announced
		// a second time.
		stream.setMainInstrumentById("a");
		EXPECT_EQ(recorder.events(), (std::vector<std::string>{"main:a"}));
		recorder.clear();

		stream.setInstrumentName("b", "Bravo");
		EXPECT_EQ(recorder.events(), (std::vector<std::string>{"instruments"}));
		EXPECT_EQ(stream.queryInstrument("b")->id.name(), "Bravo");
		recorder.clear();

		// Errors of the store are passed on as they are.
		stream.setMainInstrument(5);
		stream.setMainInstrumentById("nope");
		stream.setInstrumentName("nope", "X");
		EXPECT_TRUE(recorder.events().empty());
		EXPECT_EQ(log.count(Log::Error, "ThreadSafeInstruments", "Index 5 exceeds size of instruments"), 1) << log.dump();
		EXPECT_EQ(log.count(Log::Error, "ThreadSafeInstruments", "setMainById: Instrument with ID nope not found"), 1);

		// Active flags are not announced.
		stream.setInstrumentActive("b", false);
		EXPECT_FALSE(stream.isInstrumentActive("b"));
		ASSERT_EQ(stream.activeInstruments().size(), 1u);
		EXPECT_EQ(stream.activeInstruments()[0].id.ID(), "a");
		EXPECT_EQ(stream.numInstruments(true), 1);
		EXPECT_EQ(stream.numInstruments(false), 2);
		EXPECT_TRUE(recorder.events().empty());
	}

	TEST(TrackingStream, UnsupportedSelectionAndRenaming)
	{
		LogCapture log;
		TestTrackingStream stream;
		stream.store().create(TrackerID("a", "", "Alpha"), true);
		stream.store().create(TrackerID("b", "", "Beta"), true);
		stream.selection = false;
		stream.renaming = false;
		EmissionRecorder recorder(stream);

		// By index, the refusal is silent: the log must still be empty afterwards. By ID, the same
		// refusal is logged as an error.
		stream.setMainInstrument(1);
		EXPECT_TRUE(log.entries().empty()) << log.dump();
		stream.setMainInstrumentById("b");
		EXPECT_EQ(log.count(Log::Error, "TrackingStream", "Cannot select main instrument. Tracking stream does not support main instrument selection."), 1)
			<< log.dump();
		stream.setInstrumentName("a", "Other");
		EXPECT_EQ(log.count(Log::Error, "TrackingStream", "Cannot set instrument name. Tracking stream does not support instrument renaming."), 1)
			<< log.dump();
		EXPECT_EQ(stream.mainInstrumentId(), "a");
		EXPECT_EQ(stream.queryInstrument("a")->id.name(), "Alpha");
		EXPECT_TRUE(recorder.events().empty());
	}

	TEST(TrackingStream, ThrowingModificationIsStillAnnounced)
	{
		LogCapture log;
		TestTrackingStream stream;
		stream.store().create(TrackerID("a", "", ""), true);
		EmissionRecorder recorder(stream);
		// The callback writes the time before it throws. `modifyAll` catches the exception, logs
		// it and still reports changed data, so the packet sent afterwards carries 12.
		stream.emitSignals(stream.store().modifyAll([](const std::string&, TrackingInstrument& r) {
			r.timestamp = 12;
			throw std::runtime_error("sensor fault");
		}));
		EXPECT_EQ(recorder.events(), (std::vector<std::string>{"data"}));
		ASSERT_EQ(recorder.packets().size(), 1u);
		EXPECT_EQ(recorder.packets()[0]->timestampDevice(), 12u);
		EXPECT_TRUE(log.containsFragment("sensor fault")) << log.dump();
	}

	TEST(TrackingStream, ReplacedStoreIsUsed)
	{
		class PayloadStream : public TestTrackingStream
		{
		public:
			struct Device
			{
				int value = 0;
			};
			PayloadStream()
			{
				auto store = std::make_unique<ThreadSafeInstruments<Device>>();
				// The typed pointer has to be taken before the store is moved into the stream. It
				// owns nothing and is valid only while the stream keeps this store.
				typed = store.get();
				replaceInstrumentStore(std::move(store));
			}
			// Called here as well as in the base class, because overrides of this class can no
			// longer be reached once its destructor has finished.
			~PayloadStream() override { closeForDestruction(); }
			ThreadSafeInstruments<Device>* typed = nullptr;
		};
		PayloadStream stream;
		// The ID is made from the prefix and a number, "dev0" for the first. Reading it back
		// through the stream shows that the stream works on the replaced store.
		stream.emitSignals(stream.typed->createWithPrefix("dev", "Simulated", std::make_unique<PayloadStream::Device>(), "", true));
		EXPECT_EQ(stream.mainInstrumentId(), "dev0");
		EXPECT_EQ(stream.instruments().size(), 1u);
	}

	// A producer thread updates poses, creates and removes instruments and emits packets while
	// this thread renames, selects, activates and reads instruments. Meant for the tsan build too.
	TEST(TrackingStream, ProducerAndGuiThreadsShareTheStream)
	{
		LogCapture log;   // count warnings of packets made while instruments come and go are expected
		TestTrackingStream stream;
		auto& store = stream.store();
		// These three are never removed, so no packet can be empty and at least three instruments
		// remain at the end.
		stream.emitSignals(store.create(TrackerID("t0", "", "Tool 0"), true));
		stream.emitSignals(store.create(TrackerID("t1", "", "Tool 1"), true));
		stream.emitSignals(store.create(TrackerID("t2", "", "Tool 2"), true));

		// Atomic because slots run on the emitting thread while this thread reads the results.
		std::atomic<int> packets{0};
		std::atomic<bool> badPacket{false};
		std::atomic<int> mainChanges{0};
		auto dataConnection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
			auto packet = std::dynamic_pointer_cast<const TrackingStreamData>(data);
			if (!packet || packet->instruments().empty() || packet->trackingStream() != &stream)
				badPacket = true;
			else
			{
				// Every packet is stamped with one of its own instruments' time.
				bool found = false;
				for (const auto& instrument : packet->instruments())
					found = found || instrument.timestamp == packet->timestampDevice();
				if (!found)
					badPacket = true;
			}
			++packets;
		});
		auto mainConnection = stream.signalMainInstrumentChanged.connect([&](const std::string& id) {
			if (!id.empty())
				stream.queryInstrument(id);   // calling back into the stream from a slot is allowed
			++mainChanges;
		});

		const int rounds = 400;
		// The two threads share the stream for real: every 40 rounds the producer lets the GUI
		// loop make a pass first (a busy machine could otherwise run all rounds before its first).
		std::atomic<int> guiPasses{0};
		std::atomic<bool> producerDone{false};
		std::thread producer([&] {
			for (int i = 1; i <= rounds; ++i)
			{
				if (i % 40 == 1)
				{
					// Waits for the pass count to move on, at rounds 1, 41 and so on up to 361.
					// The limit of 30 seconds keeps a stuck loop from blocking the test for good.
					const int seen = guiPasses.load();
					const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
					while (guiPasses.load() == seen && std::chrono::steady_clock::now() < deadline)
						std::this_thread::sleep_for(std::chrono::milliseconds(1));
				}
				Modification flags = store.prepareUpdate(static_cast<std::uint64_t>(i));
				flags |= store.modifyAll([i](const std::string&, TrackingInstrument& r) {
					r.pose(0, 3) = i;
					r.quality = 1.0;
					r.timestamp = static_cast<std::uint64_t>(i);
				});
				// An extra instrument made in round 50 goes again in round 75, as 75 - 25 = 50.
				// Round 25 is skipped because no "extra0" was ever made, and "extra400" stays to
				// the end.
				if (i % 50 == 0)
					flags |= store.create(TrackerID("extra" + std::to_string(i), "", ""), true);
				if (i % 50 == 25 && i > 50)
					flags |= store.remove("extra" + std::to_string(i - 25));
				// Set in every round so that each one sends exactly one packet, which the final
				// count relies on.
				flags |= InstrumentModification::DataChanged;
				stream.emitSignals(flags);
			}
			producerDone = true;
		});

		int reads = 0;
		for (int i = 0; !producerDone.load(); ++i)
		{
			// Each pass selects two different instruments, in pass 0 index 0 and then "t1", so the
			// main instrument keeps changing while the producer emits.
			stream.setInstrumentName("t" + std::to_string(i % 3), "Tool " + std::to_string(i));
			stream.setInstrumentActive("t1", i % 2 == 0);
			stream.setMainInstrument(static_cast<unsigned int>(i % 3));
			stream.setMainInstrumentById("t" + std::to_string((i + 1) % 3));
			reads += static_cast<int>(stream.instruments().size());
			reads += stream.numInstruments(true);
			reads += static_cast<int>(stream.describe().size());
			reads += static_cast<int>(stream.mainInstrumentName().size());
			if (auto packet = stream.createTrackingStreamData())
				reads += static_cast<int>(packet->instruments().size());
			++guiPasses;
		}
		// After the join no emission can be running, so the results are final and the slots can be
		// disconnected.
		producer.join();

		// Renaming, selecting and activating send no data, so the packets come from the producer
		// alone: one for each of the 400 rounds.
		EXPECT_EQ(packets.load(), rounds);
		EXPECT_FALSE(badPacket.load());
		EXPECT_GE(guiPasses.load(), rounds / 40) << "the GUI loop ran between the producer's rounds";
		EXPECT_GT(mainChanges.load(), 0);
		EXPECT_GT(reads, 0);
		EXPECT_GE(stream.numInstruments(false), 3);
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
		// The slots refer to local variables that are destroyed before the stream.
		dataConnection->disconnect();
		mainConnection->disconnect();
	}
}
