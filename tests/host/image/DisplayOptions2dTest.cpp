/*
 * Checks the 2D display options as observable settings that can be stored, copied and merged.
 * ChangeRecorder listens to `signalChanged` and keeps the pointers it carries, so a test sees both
 * how often a change was announced and by which object. The copying tests share one rule: the
 * option values travel from object to object, while the parent and the signal connections stay
 * with the object that has them. A take-over or a merge counts as one change, however many values
 * differ.
 */
#include "host/image/DisplayOptions2d.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/image/SharedImageSet.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Quellmar;

namespace
{
	/// Records the objects `signalChanged` carried.
	struct ChangeRecorder
	{
		// The callback captures `this`, so a recorder must stay where it was constructed and not
		// be copied or moved.
		explicit ChangeRecorder(DisplayOptions2d& options)
			: connection(options.signalChanged.connect([this](DisplayOptions2d* o) { carried.push_back(o); }))
		{
		}
		// Without the disconnect, options that outlive the recorder would call back into a
		// destroyed vector.
		~ChangeRecorder() { connection->disconnect(); }

		std::shared_ptr<SignalConnection> connection;
		std::vector<DisplayOptions2d*> carried;
	};
}

TEST(DisplayOptions2d, DefaultsIdAndStoredBlock)
{
	DisplayOptions2d options;
	EXPECT_EQ(options.id(), "DisplayOptions2d");
	EXPECT_TRUE(options.visible.value());
	EXPECT_DOUBLE_EQ(options.opacity.value(), 1.0);
	EXPECT_DOUBLE_EQ(options.window.value(), 1.0);
	EXPECT_DOUBLE_EQ(options.level.value(), 0.5);
	EXPECT_TRUE(options.interpolation.value());
	EXPECT_EQ(options.parentData(), nullptr);

	// Both values differ from their defaults, so the restored object can only equal this one if it
	// really read the block.
	options.window = 0.25;
	options.visible = false;
	Properties block;
	options.configuration(&block);
	EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"visible", "opacity", "window", "level", "interpolation"}));

	// Stored image sets get their options back through the component factory.
	std::unique_ptr<DataComponentBase> created = DataComponentFactory::get().createComponent("DisplayOptions2d");
	auto* restored = dynamic_cast<DisplayOptions2d*>(created.get());
	ASSERT_TRUE(restored);
	restored->configure(&block);
	EXPECT_EQ(*restored, options);
}

TEST(DisplayOptions2d, EveryChangeIsAnnouncedWithTheOptions)
{
	DisplayOptions2d options;
	ChangeRecorder recorder(options);
	options.level = 0.7;
	options.level = 0.7;   // unchanged: nothing to announce
	// Assignment and `setValue` announce alike, which makes two records out of three calls.
	options.opacity.setValue(0.5);
	ASSERT_EQ(recorder.carried.size(), 2u);
	EXPECT_EQ(recorder.carried[0], &options);
	EXPECT_EQ(recorder.carried[1], &options);
}

TEST(DisplayOptions2d, TakingOverSettingsAnnouncesOnceAndKeepsTheParent)
{
	SharedImageSet parentA;
	SharedImageSet parentB;
	DisplayOptions2d source(&parentA);
	DisplayOptions2d target(&parentB);
	ChangeRecorder sourceRecorder(source);
	ChangeRecorder targetRecorder(target);
	// All five values leave their defaults, so an option missed by the take-over would show in the
	// comparison.
	source.visible = false;
	source.opacity = 0.3;
	source.window = 0.6;
	source.level = 0.2;
	source.interpolation = false;
	// Drops the records of the setup above, so that the later check speaks for the take-over
	// alone.
	sourceRecorder.carried.clear();

	target.takeSettingsFrom(source);
	EXPECT_EQ(target, source);
	EXPECT_EQ(target.parentData(), &parentB);
	ASSERT_EQ(targetRecorder.carried.size(), 1u) << "five options, one announcement";
	EXPECT_EQ(targetRecorder.carried[0], &target);
	EXPECT_TRUE(sourceRecorder.carried.empty());

	// Nothing changes: nothing is announced.
	target.takeSettingsFrom(source);
	// Taking over from itself is allowed and counts as no change.
	target.takeSettingsFrom(target);
	EXPECT_EQ(targetRecorder.carried.size(), 1u);

	// Assignment is the same take-over.
	DisplayOptions2d other;
	// The defaults in `other` differ from the values held, hence the second announcement. `other`
	// has no parent, yet the target keeps its own.
	target = other;
	EXPECT_EQ(target, other);
	EXPECT_EQ(target.parentData(), &parentB);
	EXPECT_EQ(targetRecorder.carried.size(), 2u);
}

TEST(DisplayOptions2d, CopiesHaveNoConnectionsButAnnounceTheirOwnChanges)
{
	SharedImageSet parent;
	DisplayOptions2d original(&parent);
	original.window = 0.4;
	ChangeRecorder originalRecorder(original);

	std::unique_ptr<DataComponentBase> clone = original.clone();
	auto* copy = dynamic_cast<DisplayOptions2d*>(clone.get());
	ASSERT_TRUE(copy);
	EXPECT_EQ(*copy, original);
	// A clone belongs to no data object until a component list takes it.
	EXPECT_EQ(copy->parentData(), nullptr);
	ChangeRecorder copyRecorder(*copy);
	copy->window = 0.9;
	EXPECT_DOUBLE_EQ(original.window.value(), 0.4);
	EXPECT_TRUE(originalRecorder.carried.empty());
	ASSERT_EQ(copyRecorder.carried.size(), 1u);
	EXPECT_EQ(copyRecorder.carried[0], copy);

	// A data object's list hands over its parent; adding again merges into the present one.
	SharedImageSet owner;
	DisplayOptions2d& present = owner.components().getOrCreate<DisplayOptions2d>();
	EXPECT_EQ(present.parentData(), &owner);
	ChangeRecorder presentRecorder(present);
	// The list keeps the object it already has and returns that one, so earlier references stay
	// valid and callers must go on with the returned pointer. Only the values move over: window
	// goes from 1.0 to 0.9, announced once.
	DisplayOptions2d* merged = owner.components().add(std::make_unique<DisplayOptions2d>(*copy));
	EXPECT_EQ(merged, &present);
	EXPECT_DOUBLE_EQ(present.window.value(), 0.9);
	EXPECT_EQ(presentRecorder.carried.size(), 1u);
	EXPECT_EQ(owner.components().size(), 1u);
}
