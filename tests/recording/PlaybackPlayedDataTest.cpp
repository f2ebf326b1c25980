// The data a playback plays, changed by its owner (the test's thread, as the GUI thread of a user
// who annotates, trims or clears a recording) while the playback's timer plays it: display options
// added to it and edited, its frame geometry replaced, components added to its images or samples,
// images and samples removed, added and cleared. Nothing the timer's thread reads may be touched by
// the owner meanwhile (the sanitizer builds see a race or a use after free), every record pairs an
// image or sample with its own components, and a pass played once ends also when its data was
// cleared under it.
#include "host/core/DataComponent.h"
#include "host/core/SignalConnection.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace Quellmar;

namespace PlaybackPlayedDataTests
{
	/// A component that holds a number, under the id `Id`.
	template <const char* Id>
	class Numbered : public DataComponent<Numbered<Id>>
	{
	public:
		explicit Numbered(int v = 0) : value(v) {}
		std::string id() const override { return Id; }
		bool operator==(const Numbered& other) const { return value == other.value; }
		int value;
	};

	constexpr char kGeometryId[] = "FrameGeometryMetadata";
	constexpr char kMarkerId[] = "PlayedDataMarker";
	/// The frame geometry component as a tracked ultrasound device attaches it to a set.
	using Geometry = Numbered<kGeometryId>;
	/// What a recorder keeps per image or sample: here the number of the image or sample.
	using Marker = Numbered<kMarkerId>;

	/// What a view adds to the data it shows and the user edits in place: a text long enough to
	/// live on the heap.
	class ViewOptions : public DataComponent<ViewOptions>
	{
	public:
		std::string id() const override { return "PlayedDataViewOptions"; }
		bool operator==(const ViewOptions& other) const { return text == other.text; }
		std::string text = "shown in the view of the played recording";
	};

	/// Image `n`: 4 x 2 bytes of value n.
	std::shared_ptr<SharedImage> image(int n)
	{
		auto img = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 2, 1));
		auto* bytes = static_cast<unsigned char*>(img->mem()->data());
		for (std::size_t i = 0; i < img->descriptor().byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(n);
		img->setDirtyMem();
		return img;
	}

	/// Appends image `n` at time `t`, marked with its number when `marked`.
	void addImage(SharedImageSet& set, int n, double t, bool marked)
	{
		set.add(image(n));
		set.setTimestamp(t, set.size() - 1);
		if (marked)
			set.components(set.size() - 1).add(std::make_unique<Marker>(n));
	}

	/// Appends sample `n` (a translation by n) at time `t`, marked with its number when `marked`.
	void addSample(TrackingSequence& sequence, int n, double t, bool marked)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = n;
		sequence.add(pose, t, 1.0, 0);
		if (marked)
			sequence.ElementwiseDataComponentData::components(sequence.size() - 1).add(std::make_unique<Marker>(n));
	}

	/// Checks every record on the thread that emits it: its marker, when it has one, is that of
	/// its own image or sample, and its frame geometry is the set's as the playback was made.
	struct Records
	{
		std::atomic<int> count{0};
		std::atomic<int> mismatches{0};
		std::atomic<int> ends{0};
		std::shared_ptr<SignalConnection> data;
		std::shared_ptr<SignalConnection> end;

		void attach(Stream& stream, int geometry)
		{
			data = stream.signalNewData.connect([this, geometry](std::shared_ptr<const StreamData> record) {
				int number = -1;
				if (const auto* frame = dynamic_cast<const ImageStreamData*>(record.get()))
				{
					const auto images = frame->images();
					if (!images.empty() && images.front()->mem())
						number = *static_cast<const unsigned char*>(images.front()->mem()->data());
				}
				if (const auto* packet = dynamic_cast<const TrackingStreamData*>(record.get()))
					if (!packet->instruments().empty())
						number = static_cast<int>(std::lround(packet->instruments().front().pose(0, 3)));
				const auto markers = record->components().getAll<Marker>();
				const auto geometries = record->components().getAll<Geometry>();
				if (markers.size() > 1 || (markers.size() == 1 && markers.front()->value != number) || geometries.size() > 1
					|| (geometries.size() == 1 && geometries.front()->value != geometry))
					++mismatches;
				++count;
			});
			end = stream.signalStreamEnded.connect([this] { ++ends; });
		}
		void detach()
		{
			data->disconnect();
			end->disconnect();
		}
		/// Waits until the stream has emitted `more` records after those counted now.
		bool waitForMore(int more)
		{
			const int from = count.load();
			return Quellmar::Test::waitFor([&] { return count.load() >= from + more; }, std::chrono::seconds(20));
		}
	};

	/// What the owner does to the set's or the sequence's own component list, as a view and its
	/// user do: options added, edited in place, removed again.
	void annotate(DataComponentList& own, int round)
	{
		ViewOptions& options = own.getOrCreate<ViewOptions>();
		options.text = std::string(40 + round % 7, 'a' + round % 26);
		if (round % 3 == 2)
			own.remove(&options);
	}

	TEST(PlaybackPlayedData, TheOwnerChangesTheImageSetWhileItPlays)
	{
		constexpr int kImages = 12;
		auto set = std::make_unique<SharedImageSet>();
		for (int n = 0; n < kImages; ++n)
			addImage(*set, n, 0.002 * n, true);
		set->Data::components().add(std::make_unique<Geometry>(7));
		auto stream = std::make_unique<PlaybackImageStream>(*set);
		Records records;
		records.attach(*stream, 7);
		ASSERT_TRUE(stream->start());
		ASSERT_TRUE(records.waitForMore(3));

		int next = kImages;
		for (int round = 0; round < 30; ++round)
		{
			annotate(set->Data::components(), round);
			// The frame geometry replaced by a new one.
			if (DataComponentBase* geometry = set->Data::components().getById("FrameGeometryMetadata"))
				set->Data::components().remove(geometry);
			set->Data::components().add(std::make_unique<Geometry>(100 + round));
			// Components added to an image, also to one the set does not hold yet.
			set->components(round % kImages).add(std::make_unique<ViewOptions>());
			set->components(set->size() + round % 4);
			// Trimmed at the front, grown at the back, now and then cleared and filled again.
			set->remove(0);
			addImage(*set, next % 256, 0.002 * next, true);
			++next;
			if (round % 10 == 9)
			{
				set->clear();
				for (int n = 0; n < kImages; ++n)
					addImage(*set, n, 0.002 * n, false);
			}
			ASSERT_TRUE(records.waitForMore(2)) << "round " << round;
		}
		EXPECT_EQ(records.mismatches.load(), 0);
		ASSERT_TRUE(stream->closeAsync().get());
		records.detach();
	}

	TEST(PlaybackPlayedData, TheOwnerChangesTheTrackingSequenceWhileItPlays)
	{
		constexpr int kSamples = 20;
		auto sequence = std::make_unique<TrackingSequence>("played");
		sequence->setTrackerID(TrackerID("tool", "M", "Tool"));
		for (int n = 0; n < kSamples; ++n)
			addSample(*sequence, n, 0.002 * n, true);
		auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{sequence.get()}, nullptr);
		Records records;
		records.attach(*stream, -1);
		ASSERT_TRUE(stream->start());
		ASSERT_TRUE(records.waitForMore(3));

		int next = kSamples;
		for (int round = 0; round < 30; ++round)
		{
			annotate(sequence->Data::components(), round);
			sequence->ElementwiseDataComponentData::components(round % kSamples).add(std::make_unique<ViewOptions>());
			sequence->remove(0);
			addSample(*sequence, next, 0.002 * next, true);
			++next;
			if (round % 10 == 9)
			{
				sequence->clear();
				sequence->elementwiseComponents().clear();
				for (int n = 0; n < kSamples; ++n)
					addSample(*sequence, n, 0.002 * n, false);
			}
			ASSERT_TRUE(records.waitForMore(2)) << "round " << round;
		}
		EXPECT_EQ(records.mismatches.load(), 0);
		ASSERT_TRUE(stream->closeAsync().get());
		records.detach();
	}

	TEST(PlaybackPlayedData, ASequenceClearedWhileItPlaysSendsNoPoseItDoesNotHave)
	{
		// Two tools whose every pose is moved along y: no pose of either is the identity.
		std::vector<std::unique_ptr<TrackingSequence>> sequences;
		for (const char* tool : {"first", "second"})
		{
			auto sequence = std::make_unique<TrackingSequence>(tool);
			sequence->setTrackerID(TrackerID(tool, "M", tool));
			for (int n = 0; n < 20; ++n)
			{
				Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
				pose(1, 3) = 100 + n;
				sequence->add(pose, 0.002 * n, 0.5, 0);
			}
			sequences.push_back(std::move(sequence));
		}
		auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{sequences[0].get(), sequences[1].get()}, nullptr);
		std::atomic<bool> cleared{false};
		std::atomic<int> afterClear{0};
		std::atomic<int> madeUp{0};
		auto connection = stream->signalNewData.connect([&](std::shared_ptr<const StreamData> record) {
			const auto* packet = dynamic_cast<const TrackingStreamData*>(record.get());
			if (!packet || !cleared.load())
				return;
			// The first packet after the clear may have been made while it ran.
			if (afterClear.fetch_add(1) == 0)
				return;
			// Quality 0 is an instrument with no sample yet (the clear came before its first).
			for (const TrackingInstrument& instrument : packet->instruments())
				if (instrument.quality == 1.0 || (instrument.quality > 0.0 && instrument.pose(1, 3) < 100.0))
					++madeUp;
		});
		ASSERT_TRUE(stream->start());
		sequences[1]->clear();
		cleared = true;
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return afterClear.load() >= 12; }, std::chrono::seconds(20)));
		EXPECT_EQ(madeUp.load(), 0) << "a cleared sequence's instrument was sent at a pose or quality it never had";
		ASSERT_TRUE(stream->closeAsync().get());
		connection->disconnect();
	}

	/// A playback that plays its data once, and what clears that data.
	struct PlayedOnce
	{
		std::string name;
		std::function<std::unique_ptr<Data>()> data;
		std::function<std::unique_ptr<Stream>(Data&)> stream;
		std::function<void(Data&)> clear;
	};

	inline void PrintTo(const PlayedOnce& row, std::ostream* os) { *os << row.name; }

	class PlayedOnceCleared : public ::testing::TestWithParam<PlayedOnce>
	{
	};

	TEST_P(PlayedOnceCleared, ItsPassEndsAsItWouldHaveEnded)
	{
		std::unique_ptr<Data> data = GetParam().data();
		std::unique_ptr<Stream> stream = GetParam().stream(*data);
		Records records;
		records.attach(*stream, -1);
		ASSERT_TRUE(stream->start());
		ASSERT_TRUE(records.waitForMore(2));
		GetParam().clear(*data);
		// A pass of 40 frames 20 ms apart: over within a second; its end is announced once.
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return records.ends.load() == 1; }, std::chrono::seconds(10)))
			<< "the playback of cleared data never ended its pass";
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return stream->currentState() == Stream::Open; }, std::chrono::seconds(10)));
		ASSERT_TRUE(stream->closeAsync().get());
		records.detach();
	}

	INSTANTIATE_TEST_SUITE_P(ImageAndTracking, PlayedOnceCleared,
		::testing::Values(
			PlayedOnce{"ImageSet",
				[] {
					auto set = std::make_unique<SharedImageSet>();
					for (int n = 0; n < 40; ++n)
						addImage(*set, n, 0.02 * n, true);
					return std::unique_ptr<Data>(std::move(set));
				},
				[](Data& data) {
					auto stream = std::make_unique<PlaybackImageStream>(static_cast<SharedImageSet&>(data));
					stream->timer().setLooped(false);
					return std::unique_ptr<Stream>(std::move(stream));
				},
				[](Data& data) { static_cast<SharedImageSet&>(data).clear(); }},
			PlayedOnce{"TrackingSequence",
				[] {
					auto sequence = std::make_unique<TrackingSequence>("played once");
					sequence->setTrackerID(TrackerID("tool", "M", "Tool"));
					for (int n = 0; n < 40; ++n)
						addSample(*sequence, n, 0.02 * n, true);
					return std::unique_ptr<Data>(std::move(sequence));
				},
				[](Data& data) {
					auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{static_cast<TrackingSequence*>(&data)}, nullptr);
					stream->timer().setLooped(false);
					return std::unique_ptr<Stream>(std::move(stream));
				},
				[](Data& data) { static_cast<TrackingSequence&>(data).clear(); }}),
		[](const ::testing::TestParamInfo<PlayedOnce>& info) { return info.param.name; });
}
