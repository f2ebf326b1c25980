/*
 * Checks the two value types that describe a tracked instrument: the identifier with its text
 * form, and the record that joins an identifier to pose, quality, time, flags and an active state.
 * The tests cover the parsing of incomplete text, the member-by-member comparison with its NaN
 * behaviour, and the transport of both types through Qt values and the meta-type registry.
 */
#include "host/tracking/TrackerID.h"
#include "host/tracking/TrackingInstrument.h"

#include <QVariant>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quellmar;

TEST(TrackerID, ConstructionOrderIsIdModelName)
{
	const TrackerID empty;
	EXPECT_EQ(empty.ID(), "");
	EXPECT_EQ(empty.modelNumber(), "");
	EXPECT_EQ(empty.name(), "");

	TrackerID id("faketrk-0", "M-7", "instrument 0");
	EXPECT_EQ(id.ID(), "faketrk-0");
	EXPECT_EQ(id.modelNumber(), "M-7");
	EXPECT_EQ(id.name(), "instrument 0");
	id.setName("probe");
	EXPECT_EQ(id.name(), "probe");
	EXPECT_EQ(id.ID(), "faketrk-0");
}

TEST(TrackerID, ParsesTheInstrumentListEntryText)
{
	const TrackerID id("igtl-1", "model", "Probe");
	EXPECT_EQ(id.toIDModelNameString(), "igtl-1|model|Probe");
	EXPECT_EQ(TrackerID::fromIDModelNameString(id.toIDModelNameString()), id);

	// The number of parts decides their meaning: two parts are ID and name, with the model left
	// empty, while three are ID, model and name. A fourth part is dropped.
	const struct
	{
		const char* text;
		TrackerID expected;
	} cases[] = {
		{"a|b|c", TrackerID("a", "b", "c")},
		{"a", TrackerID("a", "", "")},
		{"a|c", TrackerID("a", "", "c")},
		{"a||", TrackerID("a", "", "")},
		{"a|b|c|d", TrackerID("a", "b", "c")},
		{"", TrackerID()},
	};
	for (const auto& c : cases)
		EXPECT_EQ(TrackerID::fromIDModelNameString(c.text), c.expected) << c.text;
}

TEST(TrackingInstrument, DiffersWhenAnyMemberDiffers)
{
	const TrackingInstrument base(TrackerID("i", "m", "n"), Eigen::Matrix4d::Identity(), 0.5, 100, 2, true);
	EXPECT_FALSE(base != base);

	// One copy for each of the six members, plus a seventh whose pose holds a NaN. Each copy
	// differs from base in one place, so a comparison that skipped a member would fail at that
	// index.
	std::vector<TrackingInstrument> changed(7, base);
	changed[0].id.setName("other");
	changed[1].pose(0, 3) = 1.0;
	changed[2].quality = 0.6;
	changed[3].timestamp = 101;
	changed[4].flags = 3;
	changed[5].active = false;
	changed[6].pose(3, 3) = std::nan("");
	for (std::size_t i = 0; i < changed.size(); ++i)
		EXPECT_TRUE(changed[i] != base) << i;

	// NaN never equals itself: a record holding one differs even from its own copy.
	EXPECT_TRUE(changed[6] != TrackingInstrument(changed[6]));
	// Compared with itself, so only the NaN can make it differ; a shortcut on equal addresses
	// would break this.
	TrackingInstrument nanQuality = base;
	nanQuality.quality = std::nan("");
	EXPECT_TRUE(nanQuality != nanQuality);
}

TEST(TrackingInstrument, NewRecordAndQtValueTransport)
{
	const TrackingInstrument fresh;
	EXPECT_TRUE(fresh.pose.isIdentity());
	EXPECT_EQ(fresh.quality, 0.0);
	EXPECT_EQ(fresh.timestamp, 0u);
	EXPECT_EQ(fresh.flags, 0);

	// A constant matrix instead of the identity, so a pose reset to its default on the way through
	// QVariant would be noticed.
	TrackingInstrument record(TrackerID("x", "", "y"), Eigen::Matrix4d::Constant(2.0), 1.0, 7, 0, true);
	const QVariant variant = QVariant::fromValue(record);
	EXPECT_FALSE(variant.value<TrackingInstrument>() != record);
	EXPECT_EQ(QVariant::fromValue(record.id).value<TrackerID>(), record.id);
}

TEST(TrackingInstrument, RegisteredForQueuedConnections)
{
	// Looked up by name, because a queued connection needs the type registered to copy its
	// arguments to the receiving thread.
	EXPECT_NE(QMetaType::type("Quellmar::TrackingInstrument"), QMetaType::UnknownType);
	EXPECT_NE(QMetaType::type("Quellmar::TrackerID"), QMetaType::UnknownType);
}
