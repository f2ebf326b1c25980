/*
 * Checks the algorithm that writes one modality to a list of image streams and its counterpart
 * that clears it to NA. The path runs from the compatibility check over a data list, through the
 * stream list the created algorithm holds, to configure() or setModality() and then compute(),
 * whose effect is read back from the streams and from status(). The streams belong to the tests,
 * and the algorithms point to them. That is why the last test deletes streams while algorithms
 * still list them.
 */
#include "processing/SetImageStreamModality.h"

#include "ExecutorTestSupport.h"

#include "host/core/Properties.h"
#include "support/LogCapture.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::LogCapture;

namespace ModalityTest
{
	using ExecutorTest::FrameSource;

	/// Whether each class answers yes, and what the created algorithm holds.
	template <typename A>
	void expectCompatible(const DataList& data, bool expected, const std::vector<ImageStream*>& streams)
	{
		// A null second argument asks for the answer alone; it has to agree with the call below
		// that also creates.
		EXPECT_EQ(A::createCompatible(data, nullptr), expected);
		// The address 0x1 is a marker and is not dereferenced. Starting from null could not tell a
		// slot left alone from one overwritten with null.
		Algorithm* untouched = reinterpret_cast<Algorithm*>(0x1);
		Algorithm** out = &untouched;
		const bool answer = A::createCompatible(data, out);
		EXPECT_EQ(answer, expected);
		if (!answer)
		{
			EXPECT_EQ(untouched, reinterpret_cast<Algorithm*>(0x1)) << "nothing is created";
			return;
		}
		// Ownership is taken before the assertions, because a failing ASSERT returns from the
		// function and would leak the algorithm.
		std::unique_ptr<Algorithm> created(untouched);
		auto* typed = dynamic_cast<A*>(created.get());
		ASSERT_TRUE(typed);
		EXPECT_EQ(typed->streams(), streams);
	}

	TEST(ImageStreamModality, CompatibilityOfBothAlgorithms)
	{
		FrameSource plain("plain");
		FrameSource ultrasound("ultrasound");
		ultrasound.setStreamModality(Data::Modality::Ultrasound);
		FrameSource video("video");
		video.setStreamModality(Data::Modality::Video);
		Quellmar::Test::TestTrackingStream tracking;
		struct Case
		{
			const char* what;
			DataList data;
			bool set;
			bool remove;
			std::vector<ImageStream*> streams;
		};
		// Set answers yes only where no stream has a modality yet; remove needs just one that has.
		// In the mixed row remove therefore takes both streams, the plain one included. One
		// tracking stream beside a plain image stream is enough for set to refuse.
		const Case cases[] = {
			{"one stream without modality", DataList{&plain}, true, false, {&plain}},
			{"one with modality 4 and one without", DataList{&ultrasound, &plain}, false, true, {&ultrasound, &plain}},
			{"two with modalities", DataList{&video, &ultrasound}, false, true, {&video, &ultrasound}},
			{"an image stream and a tracking stream", DataList{&plain, &tracking}, false, false, {}},
			{"a tracking stream", DataList{&tracking}, false, false, {}},
			{"an empty list", DataList{}, false, false, {}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			// The stream list is compared only after a yes, so one list per row serves both
			// classes: no row expects a yes from both.
			expectCompatible<SetImageStreamModalityAlgorithm>(c.data, c.set, c.streams);
			expectCompatible<RemoveImageStreamModalityAlgorithm>(c.data, c.remove, c.streams);
		}
	}

	TEST(ImageStreamModality, SetWritesTheConfiguredModalityAndRemoveClearsIt)
	{
		FrameSource first("first");
		FrameSource second("second");
		// The null entry stands between two real streams, so compute() has to pass over it, still
		// reach the second and report success.
		SetImageStreamModalityAlgorithm set(std::vector<ImageStream*>{&first, nullptr, &second});
		Properties block;
		block.setParam("modality", 4);
		set.configure(&block);
		EXPECT_EQ(set.modality(), Data::Modality::Ultrasound);
		set.compute();
		EXPECT_EQ(set.status(), Algorithm::StatusSuccess);
		EXPECT_EQ(first.modality(), Data::Modality::Ultrasound);
		EXPECT_EQ(second.modality(), Data::Modality::Ultrasound);

		// Without "modality" the block changes nothing; each run writes the modality again.
		Properties other;
		other.setParam("something", 1);
		set.configure(&other);
		set.configure(nullptr);
		// Clearing the first stream gives the next run something to write; otherwise it would
		// still hold Ultrasound from the run before.
		first.setStreamModality(Data::Modality::NA);
		set.compute();
		EXPECT_EQ(first.modality(), Data::Modality::Ultrasound);

		RemoveImageStreamModalityAlgorithm remove(std::vector<ImageStream*>{&first, &second});
		remove.compute();
		EXPECT_EQ(remove.status(), Algorithm::StatusSuccess);
		EXPECT_EQ(first.modality(), Data::Modality::NA);
		EXPECT_EQ(second.modality(), Data::Modality::NA);

		SetImageStreamModalityAlgorithm one(&first);
		one.setModality(Data::Modality::OCT);
		one.compute();
		EXPECT_EQ(first.modality(), Data::Modality::OCT);
	}

	TEST(ImageStreamModality, AModalityOutsideTheEnumerationIsRefused)
	{
		FrameSource stream;
		SetImageStreamModalityAlgorithm set(&stream);
		set.setModality(Data::Modality::Video);
		// The values -1 and 10 lie just outside the accepted range, whose ends 0 and 9 are tried
		// below. Video, set beforehand, has to survive each refusal.
		for (const int bad : {-1, 10, 1000})
		{
			// A new capture for each value keeps the count at one warning per refusal instead of
			// adding them up.
			LogCapture log(Log::Warning);
			Properties block;
			block.setParam("modality", bad);
			set.configure(&block);
			EXPECT_EQ(set.modality(), Data::Modality::Video) << bad;
			EXPECT_EQ(log.atLeast(Log::Warning).size(), 1u) << log.dump();
		}
		// Every modality value is accepted, also those the choice does not offer.
		for (const int good : {0, 2, 9})
		{
			Properties block;
			block.setParam("modality", good);
			set.configure(&block);
			EXPECT_EQ(static_cast<int>(set.modality()), good);
		}
	}

	TEST(ImageStreamModality, ConfigurationIsTheModalityEnumerationAlone)
	{
		FrameSource stream;
		SetImageStreamModalityAlgorithm set(&stream);
		set.setModality(Data::Modality::Ultrasound);
		Properties block;
		set.configuration(&block);
		ASSERT_EQ(block.paramNames(), std::vector<std::string>{"modality"});
		int value = -1;
		EXPECT_TRUE(block.param("modality", value));
		EXPECT_EQ(value, 4);
		// The call returns false when the parameter has no default, so the current value 4 must
		// not be stored as one too.
		EXPECT_FALSE(block.paramDefault("modality", value)) << "no default is written";
		EXPECT_EQ(static_cast<int>(block.paramType("modality")), 8);
		Properties expected;
		expected.setParam("modality", 0);
		// The expected attributes pass through a block of their own, so two stored forms are
		// compared and the spelling of this string does not matter.
		ASSERT_TRUE(expected.setParamAttributes("modality", "values: 'None, X-Ray, Ultrasound, Video, OCT, LABEL', keys: '0, 1, 4, 5, 7, 8'"));
		EXPECT_EQ(block.paramAttributes("modality"), expected.paramAttributes("modality"));
		EXPECT_EQ(block.subPropertiesCount(), 0);
		EXPECT_TRUE(block.attributes().empty());
		set.configuration(nullptr);

		// The remove algorithm has nothing to configure.
		RemoveImageStreamModalityAlgorithm remove(&stream);
		Properties none;
		remove.configuration(&none);
		EXPECT_TRUE(none.isEmpty());
	}

	TEST(ImageStreamModality, AnEmptyListFailsAndDeletedStreamsLeaveTheList)
	{
		SetImageStreamModalityAlgorithm emptySet(std::vector<ImageStream*>{});
		emptySet.compute();
		EXPECT_EQ(emptySet.status(), Algorithm::StatusFailed);
		RemoveImageStreamModalityAlgorithm emptyRemove(std::vector<ImageStream*>{});
		emptyRemove.compute();
		EXPECT_EQ(emptyRemove.status(), Algorithm::StatusFailed);

		FrameSource kept("kept");
		auto gone = std::make_unique<FrameSource>("gone");
		SetImageStreamModalityAlgorithm set(std::vector<ImageStream*>{gone.get(), &kept});
		RemoveImageStreamModalityAlgorithm remove(std::vector<ImageStream*>{&kept, gone.get()});
		// Both algorithms still list the stream when it is deleted, once as first entry and once
		// as last, so removal is checked at either end.
		gone.reset();
		EXPECT_EQ(set.streams(), std::vector<ImageStream*>{&kept});
		EXPECT_EQ(remove.streams(), std::vector<ImageStream*>{&kept});
		set.setModality(Data::Modality::XRay);
		set.compute();
		EXPECT_EQ(kept.modality(), Data::Modality::XRay);
		EXPECT_EQ(set.status(), Algorithm::StatusSuccess);

		// An algorithm whose every stream went has an empty list.
		auto only = std::make_unique<FrameSource>("only");
		SetImageStreamModalityAlgorithm orphan(only.get());
		only.reset();
		// The list held one stream at construction and is empty by now, so this run has to fail
		// just like one built on an empty list.
		orphan.compute();
		EXPECT_EQ(orphan.status(), Algorithm::StatusFailed);
	}
}
