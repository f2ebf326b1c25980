// Every playback (images, tracking, images with the tracking that follows them) played once under
// every request a user makes of it while its owner leaves its data, clears, trims or grows it: each
// record is one the data held (its time, its pose or pixels, its flags one sample's), the records
// of each run are the ones the request promises, every frame of the images with tracking has its
// packet, and the end of the pass is announced once (not again at the close).
#include "host/core/Properties.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackAlgorithm.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "OncePlayback.h"
#include "support/IndexLog.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace playback_table
{
	enum class Kind
	{
		Image,
		Tracking,
		Group
	};
	enum class Action
	{
		Start,
		StopStart,
		ControlsStopStart,
		PauseResume,
		PauseReset,
		ResumeReset,
		Speed
	};
	enum class Change
	{
		Unchanged,
		Cleared,
		Trimmed,
		Grown
	};

	constexpr int kRecords = 100;
	constexpr int kTrimmedTo = 60;
	constexpr double kStep = 0.005;
	/// The owner changes the data after this many records, the request comes this many later.
	constexpr std::size_t kChangeAt = 5;
	constexpr std::size_t kActAfter = 10;

	/// Image `n`: 4 x 2 bytes of value n (mod 256).
	std::shared_ptr<SharedImage> image(int n)
	{
		auto img = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 2));
		auto* bytes = static_cast<unsigned char*>(img->mem()->data());
		for (std::size_t i = 0; i < img->descriptor().byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(n % 256);
		img->setDirtyMem();
		return img;
	}

	/// Sample `n`: at n * step, x = n, quality 0.5, flags n.
	Eigen::Matrix4d pose(int n)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = n;
		return m;
	}

	/// The index a device time in milliseconds stands for.
	int indexOf(std::uint64_t device) { return static_cast<int>(std::lround(static_cast<double>(device) / (1000.0 * kStep))); }

	/// One playback of `kRecords` records played once, with every record checked as it comes.
	class Played
	{
	public:
		explicit Played(Kind kind)
			: m_kind(kind)
		{
			if (kind == Kind::Tracking)
			{
				m_ownSequence = std::make_unique<TrackingSequence>("played");
				m_ownSequence->setTrackerID(TrackerID("tool", "M-tool", "Tool"));
				m_sequence = m_ownSequence.get();
				addSamples(0, kRecords);
				m_algorithm = std::make_unique<PlaybackAlgorithm>(m_sequence);
			}
			else
			{
				if (kind == Kind::Group)
				{
					auto set = std::make_unique<TrackedSharedImageSet>();
					auto sequence = std::make_unique<TrackingSequence>("followed");
					sequence->setTrackerID(TrackerID("tool", "M-tool", "Tool"));
					m_sequence = sequence.get();
					set->addTracking(std::move(sequence));
					m_set = std::move(set);
					addSamples(0, kRecords);
				}
				else
					m_set = std::make_unique<SharedImageSet>();
				addImages(0, kRecords);
				m_algorithm = std::make_unique<PlaybackAlgorithm>(m_set.get());
			}
			Properties settings;
			settings.setParam("Delay Start", true);
			settings.setParam("Loop", false);
			m_algorithm->configure(&settings);
			m_algorithm->compute();
			OwningDataList output = m_algorithm->takeOutput();
			if (output.empty())
				return;
			auto data = output.extractFirst();
			if (auto* stream = dynamic_cast<Stream*>(data.get()))
			{
				data.release();
				m_stream.reset(stream);
			}
			if (!m_stream)
				return;
			m_stream->signalNewData.connect([this](std::shared_ptr<const StreamData> record) { take(*record, m_records); });
			m_stream->signalStreamEnded.connect([this] { ++m_ended; });
			if (kind == Kind::Group)
				if (PlaybackTrackingStream* tracking = m_algorithm->trackingStream())
					tracking->signalNewData.connect([this](std::shared_ptr<const StreamData> record) { take(*record, m_packets); });
		}
		/// The stream goes first, then the algorithm, then the data.
		~Played()
		{
			m_stream.reset();
			m_algorithm.reset();
		}

		bool ready() const { return m_stream != nullptr; }
		Stream& stream() { return *m_stream; }
		bool setSpeed(double factor)
		{
			if (auto* image = dynamic_cast<PlaybackImageStream*>(m_stream.get()))
				return image->setSpeedFactor(factor);
			if (auto* tracking = dynamic_cast<PlaybackTrackingStream*>(m_stream.get()))
				return tracking->setSpeedFactor(factor);
			return false;
		}

		/// What the owner does to the data while it plays (on the test's thread, as on the GUI's).
		void change(Change change)
		{
			switch (change)
			{
				case Change::Unchanged:
					break;
				case Change::Cleared:
					// The images go first and come back last: a frame always has its samples.
					if (m_set)
						m_set->clear();
					if (m_sequence)
						m_sequence->clear();
					std::this_thread::sleep_for(20ms);
					// The samples come back in one step: a sequence refilled sample by sample is, to
					// the playback, one trimmed below the sample due until it is full again (a pass
					// played once ends there, which is the trimmed rows' case).
					if (m_sequence)
					{
						TrackingSequence refill;
						for (int i = 0; i < kRecords; ++i)
							refill.add(pose(i), i * kStep, 0.5, i);
						m_sequence->append(refill);
					}
					if (m_set)
						addImages(0, kRecords);
					break;
				case Change::Trimmed:
					if (m_set)
						m_set->remove(kTrimmedTo, kRecords);
					if (m_sequence)
						m_sequence->remove(kTrimmedTo, kRecords);
					break;
				case Change::Grown:
					if (m_sequence)
						addSamples(kRecords, kRecords);
					if (m_set)
						addImages(kRecords, kRecords);
					break;
			}
		}

		std::vector<int> records() const { return m_records.indices(); }
		std::vector<int> packets() const { return m_packets.indices(); }
		std::size_t count() const { return m_records.count(); }
		/// Records from now on are counted as after the request.
		void mark() { m_records.mark(); }
		std::vector<bool> marks() const { return m_records.marks(); }
		int ended() const { return m_ended.load(); }
		/// The records that were no record of the data, described.
		std::string wrong() const
		{
			std::lock_guard<std::mutex> lock(m_wrongMutex);
			return m_wrong;
		}

	private:
		void addSamples(int first, int count)
		{
			for (int i = first; i < first + count; ++i)
				m_sequence->add(pose(i), i * kStep, 0.5, i);
		}
		void addImages(int first, int count)
		{
			for (int i = first; i < first + count; ++i)
			{
				m_set->add(image(i));
				m_set->setTimestamp(i * kStep, m_set->size() - 1);
			}
		}

		/// Checks a record against the data it must come from and logs its index.
		void take(const StreamData& record, Quellmar::Test::IndexLog& log)
		{
			const int index = indexOf(record.timestampDevice());
			std::ostringstream fault;
			if (index < 0 || index >= 2 * kRecords)
				fault << "a time no record had: " << record.timestampDevice() << " ms; ";
			if (const auto* frame = dynamic_cast<const ImageStreamData*>(&record))
			{
				const auto images = frame->images();
				if (images.empty() || !images.front()->mem() || *static_cast<const unsigned char*>(images.front()->mem()->data()) != index % 256)
					fault << "frame " << index << " with another frame's pixels; ";
			}
			if (const auto* packet = dynamic_cast<const TrackingStreamData*>(&record))
			{
				const auto instruments = packet->instruments();
				if (instruments.size() != 1)
					fault << "packet " << index << " with " << instruments.size() << " instruments; ";
				else
				{
					const TrackingInstrument& tool = instruments.front();
					// Followed, the pose is the one at the frame's time (whole milliseconds): within
					// a sample of its own.
					const double tolerance = m_kind == Kind::Group ? 0.25 : 1e-9;
					if (std::abs(tool.pose(0, 3) - index) > tolerance || tool.quality != 0.5 || (m_kind != Kind::Group && tool.flags != index))
						fault << "packet " << index << " with x " << tool.pose(0, 3) << ", quality " << tool.quality << ", flags " << tool.flags << "; ";
				}
			}
			const std::string text = fault.str();
			if (!text.empty())
			{
				std::lock_guard<std::mutex> lock(m_wrongMutex);
				if (m_wrong.size() < 2000)
					m_wrong += text;
			}
			log.add(index);
		}

		const Kind m_kind;
		std::unique_ptr<SharedImageSet> m_set;
		std::unique_ptr<TrackingSequence> m_ownSequence;
		TrackingSequence* m_sequence = nullptr;
		std::unique_ptr<PlaybackAlgorithm> m_algorithm;
		std::unique_ptr<Stream> m_stream;
		Quellmar::Test::IndexLog m_records;
		Quellmar::Test::IndexLog m_packets;
		std::atomic<int> m_ended{0};
		mutable std::mutex m_wrongMutex;
		std::string m_wrong;
	};

	/// Whether `records` go up by one from each to the next.
	bool consecutive(const std::vector<int>& records)
	{
		for (std::size_t i = 1; i < records.size(); ++i)
			if (records[i] != records[i - 1] + 1)
				return false;
		return true;
	}
	bool increasing(const std::vector<int>& records)
	{
		for (std::size_t i = 1; i < records.size(); ++i)
			if (records[i] <= records[i - 1])
				return false;
		return true;
	}
	std::string shown(const std::vector<int>& records)
	{
		std::ostringstream text;
		for (int r : records)
			text << r << ' ';
		return text.str();
	}

	struct Row
	{
		Kind kind;
		Action action;
		Change change;
	};

	std::string nameOf(const Row& row)
	{
		static const char* const kinds[] = {"Image", "Tracking", "Group"};
		static const char* const actions[] = {"Start", "StopStart", "ControlsStopStart", "PauseResume", "PauseReset", "ResumeReset", "Speed"};
		static const char* const changes[] = {"Unchanged", "Cleared", "Trimmed", "Grown"};
		return std::string(kinds[static_cast<int>(row.kind)]) + actions[static_cast<int>(row.action)] + changes[static_cast<int>(row.change)];
	}

	class PlaybackTable : public ::testing::TestWithParam<Row>
	{
	};

	TEST_P(PlaybackTable, EveryRecordWholeAndInItsPlace)
	{
		const Row row = GetParam();
		Played played(row.kind);
		ASSERT_TRUE(played.ready());
		Stream& s = played.stream();
		ASSERT_TRUE(s.startAsync().get());
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return played.count() >= kChangeAt; }));
		played.change(row.change);
		const std::size_t changed = played.count();
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return played.count() >= changed + kActAfter; }));
		switch (row.action)
		{
			case Action::Start:
				break;
			case Action::StopStart:
				ASSERT_TRUE(s.stopAsync().get());
				played.mark();
				ASSERT_TRUE(s.startAsync().get());
				break;
			case Action::ControlsStopStart:
			{
				// The stream controls' Stop, then their Start.
				auto stopped = s.stopAsync();
				ASSERT_TRUE(s.reset());
				played.mark();
				ASSERT_TRUE(stopped.get());
				ASSERT_TRUE(s.startAsync().get());
				break;
			}
			case Action::PauseResume:
				ASSERT_TRUE(s.pauseAsync().get());
				played.mark();
				ASSERT_TRUE(s.resumeAsync().get());
				break;
			case Action::PauseReset:
			{
				auto paused = s.pauseAsync();
				ASSERT_TRUE(s.reset());
				played.mark();
				ASSERT_TRUE(paused.get());
				ASSERT_TRUE(s.resumeAsync().get());
				break;
			}
			case Action::ResumeReset:
			{
				ASSERT_TRUE(s.pauseAsync().get());
				auto resumed = s.resumeAsync();
				ASSERT_TRUE(s.reset());
				played.mark();
				ASSERT_TRUE(resumed.get());
				break;
			}
			case Action::Speed:
				ASSERT_TRUE(played.setSpeed(2.0));
				played.mark();
				break;
		}
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return played.ended() >= 1 && s.currentState() == Stream::Open; }, 30s))
			<< "the pass ends; records " << shown(played.records());
		ASSERT_TRUE(s.closeAsync().get());
		EXPECT_EQ(played.ended(), 1) << "the end is announced once, at the end of the pass, not again at the close";
		EXPECT_EQ(played.wrong(), "") << "records the data never held";

		const std::vector<int> records = played.records();
		const std::vector<bool> marks = played.marks();
		std::vector<int> before;
		std::vector<int> after;
		for (std::size_t i = 0; i < records.size(); ++i)
			(row.action != Action::Start && marks[i] ? after : before).push_back(records[i]);
		if (row.action == Action::ControlsStopStart || row.action == Action::PauseReset || row.action == Action::ResumeReset)
		{
			// A reset is carried out before it answers: the first records of the run it begins may
			// come before its answer (the mark). They belong to that run; a record of the old place
			// after them still breaks it.
			const auto first = std::find(before.begin() + (before.empty() ? 0 : 1), before.end(), 0);
			after.insert(after.begin(), first, before.end());
			before.erase(first, before.end());
		}
		SCOPED_TRACE("before the request: " + shown(before) + "\nafter it: " + shown(after));
		ASSERT_FALSE(before.empty());
		EXPECT_EQ(before.front(), 0) << "the first record first";
		if (row.action != Action::Start)
		{
			ASSERT_FALSE(after.empty());
			switch (row.action)
			{
				case Action::ControlsStopStart:
				case Action::PauseReset:
				case Action::ResumeReset:
					EXPECT_EQ(after.front(), 0) << "the record after a reset is the first";
					break;
				case Action::StopStart:
					// A stop keeps the place: the start goes on from the record handed over last, or the next.
					EXPECT_TRUE(after.front() == before.back() || after.front() == before.back() + 1);
					break;
				default:
					if (row.change != Change::Cleared)
					{
						EXPECT_EQ(after.front(), before.back() + 1) << "the run goes on";
					}
					break;
			}
		}
		const int last = row.change == Change::Trimmed ? kTrimmedTo - 1 : kRecords - 1;
		const std::vector<int>& lastRun = row.action == Action::Start ? before : after;
		if (row.change == Change::Cleared)
		{
			EXPECT_TRUE(increasing(before)) << "each sample once, in order";
			EXPECT_TRUE(increasing(after)) << "each sample once, in order";
		}
		else
		{
			EXPECT_TRUE(consecutive(before)) << "every record in order";
			EXPECT_TRUE(consecutive(after)) << "every record in order";
			if (row.change == Change::Grown)
				EXPECT_TRUE(lastRun.back() == last || lastRun.back() == 2 * kRecords - 1) << "the pass ends at the last record";
			else
				EXPECT_EQ(lastRun.back(), last) << "the pass ends at the last record";
		}
		if (row.kind == Kind::Group)
		{
			EXPECT_EQ(shown(played.packets()), shown(records)) << "every frame has its packet, and no packet comes without its frame";
		}
	}

	std::vector<Row> allRows()
	{
		std::vector<Row> rows;
		for (Kind kind : {Kind::Image, Kind::Tracking, Kind::Group})
			for (Action action : {Action::Start, Action::StopStart, Action::ControlsStopStart, Action::PauseResume, Action::PauseReset, Action::ResumeReset, Action::Speed})
				for (Change change : {Change::Unchanged, Change::Cleared, Change::Trimmed, Change::Grown})
					rows.push_back(Row{kind, action, change});
		return rows;
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackTable, ::testing::ValuesIn(allRows()),
		[](const ::testing::TestParamInfo<Row>& info) { return nameOf(info.param); });
}

namespace playback_churn
{
	// A looped tracking playback of two sequences, the first at 1 kHz, while the owner clears and
	// refills both, trims their tails and adds them again, for two seconds: every packet carries
	// samples that exist, each whole (its pose, quality and flags one sample's, its device time
	// the first sample's own).
	TEST(PlaybackTrackingChurn, EveryPacketCarriesWholeSamplesThatExist)
	{
		constexpr int kSamples = 100;
		constexpr double kMs = 0.001;
		const auto fill = [](TrackingSequence& ts, int first, int count) {
			for (int i = first; i < first + count; ++i)
				ts.add(playback_table::pose(i), i * kMs, 0.5, i);
		};
		TrackingSequence a("a");
		a.setTrackerID(TrackerID("a", "", "a"));
		TrackingSequence b("b");
		b.setTrackerID(TrackerID("b", "", "b"));
		fill(a, 0, kSamples);
		fill(b, 0, kSamples);
		std::mutex mutex;
		std::string wrong;
		int wrongPackets = 0;
		std::atomic<int> packets{0};
		{
			PlaybackTrackingStream stream({&a, &b}, nullptr);
			stream.timer().setLooped(true);
			stream.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
				const auto* packet = dynamic_cast<const TrackingStreamData*>(data.get());
				if (!packet)
					return;
				++packets;
				const int index = static_cast<int>(packet->timestampDevice());
				for (const TrackingInstrument& tool : packet->instruments())
				{
					// The second sequence may repeat its last sample while it is shorter: its own flags
					// tell which; the first's are the packet's time.
					const bool first = tool.id.ID() == "a";
					const int sample = tool.flags;
					// The second one cleared before it gave a sample: its instrument is not tracked yet.
					const bool untracked = tool.quality == 0.0 && tool.pose == Eigen::Matrix4d::Identity() && tool.flags == 0;
					if (!(untracked && !first) && (tool.pose(0, 3) != sample || tool.quality != 0.5 || (first && sample != index)))
					{
						std::lock_guard<std::mutex> lock(mutex);
						++wrongPackets;
						if (wrong.size() < 2000)
							wrong += tool.id.ID() + " at " + std::to_string(index) + " ms: x " + std::to_string(tool.pose(0, 3)) + ", flags " +
								std::to_string(tool.flags) + ", quality " + std::to_string(tool.quality) + "; ";
					}
				}
			});
			ASSERT_TRUE(stream.startAsync().get());
			const auto end = std::chrono::steady_clock::now() + 2s;
			int round = 0;
			while (std::chrono::steady_clock::now() < end)
			{
				switch (round++ % 3)
				{
					case 0:
						a.clear();
						b.clear();
						fill(a, 0, kSamples);
						fill(b, 0, kSamples);
						break;
					case 1:
						a.remove(40, kSamples);
						b.remove(30, kSamples);
						break;
					case 2:
						fill(a, 40, kSamples - 40);
						fill(b, 30, kSamples - 30);
						break;
				}
				std::this_thread::sleep_for(1ms);
			}
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return packets.load() > 0; }));
			ASSERT_TRUE(stream.stopAsync().get());
			stream.signalNewData.disconnectAll();
		}
		std::lock_guard<std::mutex> lock(mutex);
		EXPECT_EQ(wrong, "") << wrongPackets << " instruments made up, in " << packets.load() << " packets";
	}
}

namespace playback_reset_while_pausing
{
	class PlaybackResetWhilePausing : public ::testing::TestWithParam<bool>
	{
	};

	// Looped, playing, then `auto f = pauseAsync(); reset();` round after round: the reset answers
	// true while the pause is under way, so the pause carries it out; no record of the old place
	// comes after the reset returned (one whose timer tick was under way is dropped), and the
	// resume plays from the first record.
	TEST_P(PlaybackResetWhilePausing, NoRecordOfTheOldPlaceAfterTheReset)
	{
		constexpr int kRounds = 100;
		Quellmar::Test::OncePlayback playback(GetParam(), 1000, 0.001);
		playback.timer().setLooped(true);
		Stream& s = playback.stream();
		Quellmar::Test::IndexLog log;
		s.signalNewData.connect([&](std::shared_ptr<const StreamData> data) { log.add(static_cast<int>(data->timestampDevice())); });
		ASSERT_TRUE(s.startAsync().get());
		int stale = 0;
		std::string first;
		for (int round = 0; round < kRounds; ++round)
		{
			const std::size_t before = log.count();
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return log.count() >= before + 5; })) << "round " << round;
			const std::size_t asked = log.count();
			auto paused = s.pauseAsync();
			ASSERT_TRUE(s.reset()) << "round " << round;
			const std::size_t atTheReset = log.count();
			ASSERT_TRUE(paused.get()) << "round " << round;
			ASSERT_TRUE(s.resumeAsync().get()) << "round " << round;
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return log.count() > atTheReset; }))
				<< "round " << round << ": nothing plays after the resume; " << Stream::stateToString(s.currentState()) << ", the clock "
				<< (playback.timer().isRunning() ? "running" : "stopped") << (playback.timer().isPaused() ? " and paused" : "") << ", index "
				<< playback.currentIndex();
			// The first record may come while the reset is under way (the clock went back before
			// the pause held it); after the reset's answer only the run from the first record.
			const std::vector<int> records = log.indices();
			std::size_t zero = asked;
			while (zero < records.size() && records[zero] != 0)
				++zero;
			const bool fromTheFirst = zero <= atTheReset && records[atTheReset] == static_cast<int>(atTheReset - zero);
			if (!fromTheFirst && stale++ == 0)
			{
				first = "round " + std::to_string(round) + ": record " + std::to_string(records[atTheReset]) + " after the reset; records from the pause on:";
				for (std::size_t i = asked; i < records.size() && i < atTheReset + 5; ++i)
					first += (i == atTheReset ? " | " : " ") + std::to_string(records[i]);
			}
		}
		ASSERT_TRUE(s.stopAsync().get());
		EXPECT_EQ(stale, 0) << "rounds of " << kRounds << " with a record of the old place after the reset; first: " << first;
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackResetWhilePausing, ::testing::Values(false, true),
		[](const ::testing::TestParamInfo<bool>& info) { return std::string(info.param ? "Tracking" : "Image"); });
}
