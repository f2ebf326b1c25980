#include "stream/ImageStream.h"

#include "support/PassiveStream.h"

#include <gtest/gtest.h>

#include <memory>

// A stream whose transitions run on the caller's thread (no worker), destroyed by a slot of the
// state change that ends its transition: the transition's own bookkeeping after that slot touches
// nothing of the freed stream (the address sanitizer sees it), and the request is answered.
using namespace Quellmar;

namespace destroyed_in_state_slot
{
	TEST(StreamDestroyedInItsStateSlot, TheTransitionThatAnnouncedTheStateTouchesNothingAfterwards)
	{
		for (Stream::State destroyAt : {Stream::Running, Stream::Open})
		{
			SCOPED_TRACE(Stream::stateToString(destroyAt));
			auto* stream = new Quellmar::Test::PassiveStream<ImageStream>("Destroyed in its state slot");
			ASSERT_TRUE(stream->openAsync().get());
			if (destroyAt == Stream::Open)
			{
				ASSERT_TRUE(stream->startAsync().get());
			}
			bool destroyed = false;
			stream->signalStateChanged.connect([&](Stream::StateChange change) {
				if (change.newState == destroyAt && !destroyed)
				{
					destroyed = true;
					delete stream;
				}
			});
			const bool answered = destroyAt == Stream::Running ? stream->startAsync().get() : stream->stopAsync().get();
			EXPECT_TRUE(answered);
			EXPECT_TRUE(destroyed);
		}
	}
}
