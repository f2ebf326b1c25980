/*
 * Checks the display options for meshes and point clouds, and the composite that holds a list of
 * each, as configurable components. Values travel from parameters into a Properties block, through
 * text, and back by configure; equality then tells whether anything was lost. Other tests change
 * one option at a time, feed in partial or foreign blocks, and copy, assign or clone components.
 * Throughout, parameters must belong to the object that holds them, not to the one they were
 * copied from.
 */
#include "host/core/DataComponentList.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "stream/PolyDataStreamDisplayOptions.h"
#include "stream/PolyDataStreamMeshDisplayOptions.h"
#include "stream/PolyDataStreamPointCloudDisplayOptions.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Quellmar;

namespace
{
	// The names come back in the order they were written, so comparing the whole vector pins down
	// order as well as spelling.
	std::vector<std::string> keys(const Properties& block)
	{
		return block.paramNames();
	}

	std::vector<std::string> subBlockNames(const Properties& block)
	{
		// Repeated names are kept, since a composite writes one block per entry under the same
		// name.
		std::vector<std::string> names;
		for (const Properties* sub : block.subProperties())
			names.push_back(sub->name());
		return names;
	}

	/// Counts `signalValueChanged` emissions of every parameter of a component.
	struct EmissionCounter
	{
		// Each lambda captures this, so a counter must stay where it was built and must not be
		// copied or moved. It covers only the parameters that exist now, not ones added later.
		explicit EmissionCounter(const Configurable& component)
		{
			for (ParameterBase* p : component.parameters())
				connections.push_back(p->signalValueChanged.connect([this, p] { ++counts[p->name()]; }));
		}
		~EmissionCounter()
		{
			// Without disconnecting, a later change of the component would write into a counter
			// that no longer exists.
			for (auto& c : connections)
				c->disconnect();
		}
		// A parameter that has not fired has no entry, so comparing the whole map also shows that
		// nothing else fired.
		std::map<std::string, int> counts;
		std::vector<std::shared_ptr<SignalConnection>> connections;
	};

	/// The text round trip: configuration -> text -> block -> configure.
	template <typename T>
	T throughText(const T& source, std::string* text = nullptr)
	{
		// The block is written, turned into text and parsed again, so a value that survives in
		// memory but not in the text format is caught.
		Properties block("Component");
		source.configuration(&block);
		const std::string saved = PropertiesIO::saveToString(block);
		if (text)
			*text = saved;
		auto loaded = PropertiesIO::loadFromString(saved);
		EXPECT_TRUE(loaded);
		// Starts from defaults, and stays there if loading failed. A caller that compares against
		// changed options then fails as well.
		T result;
		if (loaded)
			result.configure(loaded.get());
		return result;
	}
}

TEST(PolyDataDisplayOptions, MeshOptionsDefaultsAndKeys)
{
	PolyDataStreamMeshDisplayOptions options;
	EXPECT_EQ(options.id(), "PolyDataStreamMeshDisplayOptions");
	EXPECT_TRUE(options.applyNormals.value());
	EXPECT_EQ(options.renderMode.value(), Geometry::Surface);
	EXPECT_TRUE(options.applyLighting.value());
	EXPECT_TRUE(options.visible.value());
	EXPECT_EQ(options.color.value(), Eigen::Vector3d(255, 0, 0));

	Properties block;
	options.configuration(&block);
	EXPECT_EQ(keys(block), (std::vector<std::string>{"applyNormals", "renderMode", "applyLighting", "visible", "Color"}));
	// Starts at -1 because the expected value, Surface, is 0: a parameter that was not written
	// can't pass for a correct one.
	int mode = -1;
	EXPECT_TRUE(block.param("renderMode", mode));   // written as an integer
	EXPECT_EQ(mode, 0);
	int modeDefault = -1;
	// The block carries the default next to the current value, and it is read through a separate
	// call.
	EXPECT_TRUE(block.paramDefault("renderMode", modeDefault));
	EXPECT_EQ(modeDefault, 0);
	Eigen::Vector3d colorDefault;
	EXPECT_TRUE(block.paramDefault("Color", colorDefault));
	EXPECT_EQ(colorDefault, Eigen::Vector3d(255, 0, 0));
	for (const auto& key : keys(block))
	{
		// These options are written as bare values, with neither a type nor attributes attached.
		EXPECT_EQ(block.paramType(key), PropertiesDetail::None) << key;
		EXPECT_TRUE(block.paramAttributes(key).empty()) << key;
	}
}

TEST(PolyDataDisplayOptions, PointCloudOptionsDefaultsAndKeys)
{
	PolyDataStreamPointCloudDisplayOptions options;
	EXPECT_EQ(options.id(), "PolyDataStreamPointCloudDisplayOptions");
	EXPECT_EQ(options.pointSize.value(), 1.0);
	EXPECT_TRUE(options.visible.value());
	EXPECT_EQ(options.color.value(), Eigen::Vector3d(255, 0, 0));

	Properties block;
	options.configuration(&block);
	EXPECT_EQ(keys(block), (std::vector<std::string>{"pointSize", "visible", "Color"}));
	double size = 0;
	EXPECT_TRUE(block.paramDefault("pointSize", size));
	EXPECT_EQ(size, 1.0);
}

TEST(PolyDataDisplayOptions, CompositeStartsEmpty)
{
	PolyDataStreamDisplayOptions options;
	EXPECT_EQ(options.id(), "PolyDataStreamDisplayOptions");
	EXPECT_TRUE(options.meshOptions.empty());
	EXPECT_TRUE(options.pointCloudOptions.empty());
	// The composite has no parameters of its own; all it writes are the blocks of its entries, so
	// with empty lists the block stays empty.
	EXPECT_TRUE(options.parameters().empty());
	Properties block;
	options.configuration(&block);
	EXPECT_TRUE(block.isEmpty());
}

TEST(PolyDataDisplayOptions, MeshEquality)
{
	const PolyDataStreamMeshDisplayOptions base;
	// Each case changes exactly one option, so a comparison that forgets a field fails under that
	// field's name. Colour has three cases, one per channel: {254, 0, 0} differs from the default
	// {255, 0, 0} in red alone.
	struct Case
	{
		const char* what;
		std::function<void(PolyDataStreamMeshDisplayOptions&)> change;
	};
	const Case cases[] = {
		{"applyNormals", [](auto& o) { o.applyNormals.setValue(false); }},
		{"renderMode", [](auto& o) { o.renderMode.setValue(Geometry::Wireframe); }},
		{"applyLighting", [](auto& o) { o.applyLighting.setValue(false); }},
		{"visible", [](auto& o) { o.visible.setValue(false); }},
		{"red", [](auto& o) { o.color.setValue({254, 0, 0}); }},
		{"green", [](auto& o) { o.color.setValue({255, 1, 0}); }},
		{"blue", [](auto& o) { o.color.setValue({255, 0, 1}); }},
	};
	for (const Case& c : cases)
	{
		PolyDataStreamMeshDisplayOptions changed;
		// Equal before the change, so the difference found afterwards can only come from that
		// change.
		EXPECT_TRUE(changed == base);
		c.change(changed);
		EXPECT_FALSE(changed == base) << c.what;
		EXPECT_TRUE(changed != base) << c.what;
		// Asks the other way round and through equals, so that both entry points and both
		// directions must agree.
		EXPECT_FALSE(base.equals(changed)) << c.what;
	}
	PolyDataStreamMeshDisplayOptions nan;
	nan.color.setValue({std::numeric_limits<double>::quiet_NaN(), 0, 0});
	// NaN is unequal even to itself, so an object holding one differs from itself. A shortcut that
	// compares addresses first would break this.
	EXPECT_FALSE(nan == nan);
}

TEST(PolyDataDisplayOptions, PointCloudEquality)
{
	const PolyDataStreamPointCloudDisplayOptions base;
	PolyDataStreamPointCloudDisplayOptions size;
	size.pointSize.setValue(2.0);
	EXPECT_FALSE(size == base);
	PolyDataStreamPointCloudDisplayOptions hidden;
	hidden.visible.setValue(false);
	EXPECT_FALSE(hidden == base);
	PolyDataStreamPointCloudDisplayOptions blue;
	blue.color.setValue({0, 0, 255});
	EXPECT_FALSE(blue == base);
	EXPECT_TRUE(PolyDataStreamPointCloudDisplayOptions() == base);
	EXPECT_TRUE(base.equals(PolyDataStreamPointCloudDisplayOptions()));
}

TEST(PolyDataDisplayOptions, CompositeEquality)
{
	PolyDataStreamDisplayOptions two, three;
	two.meshOptions.resize(2);
	three.meshOptions.resize(3);
	EXPECT_FALSE(two == three);
	// Shrinks three entries to two; with equal lengths and default contents the composites match
	// again.
	three.meshOptions.pop_back();
	EXPECT_TRUE(two == three);
	// Changes the last entry, so a comparison that looks only at the first one is caught.
	three.meshOptions[1].visible.setValue(false);
	EXPECT_FALSE(two == three);
	// Undoes the difference in the meshes, so the next inequality is due to the point cloud list
	// alone.
	three.meshOptions[1].visible.setValue(true);
	two.pointCloudOptions.resize(1);
	EXPECT_FALSE(two == three);
	three.pointCloudOptions.resize(1);
	EXPECT_TRUE(two == three);
	three.pointCloudOptions[0].pointSize.setValue(4);
	EXPECT_FALSE(two.equals(three));
}

TEST(PolyDataDisplayOptions, CompositeConfigurationLayout)
{
	PolyDataStreamDisplayOptions options;
	options.meshOptions.resize(2);
	options.pointCloudOptions.resize(1);
	options.meshOptions[1].visible.setValue(false);
	Properties block;
	options.configuration(&block);
	// One block per entry, all meshes first and then the point clouds, each in list order. The
	// indexes used below rely on this: 1 is the second mesh, 2 the point cloud.
	EXPECT_EQ(subBlockNames(block), (std::vector<std::string>{"PolyDataStreamMeshDisplayOptions", "PolyDataStreamMeshDisplayOptions",
															   "PolyDataStreamPointCloudDisplayOptions"}));
	EXPECT_TRUE(block.paramNames().empty());
	const auto subs = block.subProperties();
	bool visible = true;
	EXPECT_TRUE(subs[1]->param("visible", visible));
	EXPECT_FALSE(visible);
	EXPECT_EQ(keys(*subs[2]), (std::vector<std::string>{"pointSize", "visible", "Color"}));
	options.configuration(nullptr);   // nothing to write into
}

TEST(PolyDataDisplayOptions, RoundTripThroughText)
{
	PolyDataStreamDisplayOptions options;
	// Each entry is changed in a different way, so swapped, merged or skipped entries show up
	// after the round trip.
	options.meshOptions.resize(3);
	options.meshOptions[0].applyNormals.setValue(false);
	options.meshOptions[0].renderMode.setValue(Geometry::Intersection);
	// Fractions such as 0.5 and 1e-3 are compared exactly later, so the text must keep enough
	// digits to restore the same double.
	options.meshOptions[1].color.setValue({0.5, 128, 1e-3});
	options.meshOptions[2].applyLighting.setValue(false);
	options.pointCloudOptions.resize(2);
	options.pointCloudOptions[0].pointSize.setValue(3.25);
	options.pointCloudOptions[1].visible.setValue(false);
	options.pointCloudOptions[1].color.setValue({0, 255, 0});

	std::string text;
	const PolyDataStreamDisplayOptions restored = throughText(options, &text);
	EXPECT_NE(text.find("\"PolyDataStreamMeshDisplayOptions\""), std::string::npos) << text;
	EXPECT_NE(text.find("\"Color\""), std::string::npos) << text;
	EXPECT_NE(text.find("\"applyNormals\""), std::string::npos) << text;
	EXPECT_TRUE(restored == options);
	ASSERT_EQ(restored.meshOptions.size(), 3u);
	ASSERT_EQ(restored.pointCloudOptions.size(), 2u);
	EXPECT_FALSE(restored.meshOptions[0].applyNormals.value());
	EXPECT_EQ(restored.meshOptions[0].renderMode.value(), Geometry::Intersection);
	EXPECT_EQ(restored.meshOptions[1].color.value(), Eigen::Vector3d(0.5, 128, 1e-3));
	EXPECT_EQ(restored.pointCloudOptions[0].pointSize.value(), 3.25);
	EXPECT_EQ(restored.pointCloudOptions[1].color.value(), Eigen::Vector3d(0, 255, 0));
	// defaults stay defaults
	EXPECT_EQ(restored.meshOptions[2].color.value(), Eigen::Vector3d(255, 0, 0));
	// Entry 0 had applyNormals switched off; entry 1 must not pick that up.
	EXPECT_TRUE(restored.meshOptions[1].applyNormals.value());
	// the restored entries are registered with themselves, not with the temporaries they came from
	for (const auto& m : restored.meshOptions)
		for (ParameterBase* p : m.parameters())
			EXPECT_EQ(p->parent(), &m);

	// the per-item components round-trip on their own too
	EXPECT_TRUE(throughText(options.meshOptions[0]) == options.meshOptions[0]);
	EXPECT_TRUE(throughText(options.pointCloudOptions[1]) == options.pointCloudOptions[1]);
}

TEST(PolyDataDisplayOptions, ConfigureFromHandWrittenBlock)
{
	Properties block;
	block.setParam("visible", false);   // a value in the block itself is ignored
	// The kinds are mixed on purpose, with a foreign block in between. Blocks are sorted into the
	// two lists by name, and the order within one kind is kept.
	block.addSubProperties("PolyDataStreamPointCloudDisplayOptions")->setParam("pointSize", 5.0);
	block.addSubProperties("PolyDataStreamMeshDisplayOptions")->setParam("visible", false);
	block.addSubProperties("SomethingElse")->setParam("visible", false);
	block.addSubProperties("PolyDataStreamMeshDisplayOptions")->setParam("renderMode", 2);
	// A block without values still counts as an entry, one with all defaults.
	block.addSubProperties("PolyDataStreamMeshDisplayOptions");

	PolyDataStreamDisplayOptions options;
	// Four entries exist beforehand and one block is given. The result must be one entry, since
	// configuring replaces the list and doesn't append to it.
	options.pointCloudOptions.resize(4);
	options.configure(&block);
	// Three of the five blocks carry the mesh name; the unknown one adds nothing to either list.
	ASSERT_EQ(options.meshOptions.size(), 3u);
	ASSERT_EQ(options.pointCloudOptions.size(), 1u);
	EXPECT_EQ(options.pointCloudOptions[0].pointSize.value(), 5.0);

	// only "visible" given: every other option keeps its default
	PolyDataStreamMeshDisplayOptions expected;
	expected.visible.setValue(false);
	EXPECT_TRUE(options.meshOptions[0] == expected);
	EXPECT_TRUE(options.meshOptions[0].applyNormals.value());
	EXPECT_EQ(options.meshOptions[1].renderMode.value(), Geometry::Wireframe);
	EXPECT_TRUE(options.meshOptions[2] == PolyDataStreamMeshDisplayOptions());

	// no block: nothing changes; an empty block empties both lists
	options.configure(nullptr);
	EXPECT_EQ(options.meshOptions.size(), 3u);
	Properties empty;
	options.configure(&empty);
	EXPECT_TRUE(options.meshOptions.empty());
	EXPECT_TRUE(options.pointCloudOptions.empty());
}

TEST(PolyDataDisplayOptions, RenderModeOutOfRangeKeepsValue)
{
	Quellmar::Test::LogCapture cap;
	Properties block;
	block.setParam("renderMode", 7);
	PolyDataStreamMeshDisplayOptions options;
	// A value other than the default is set first. If the bad number 7 reset the mode to Surface,
	// the check below would notice, whereas starting from Surface would hide it.
	options.renderMode.setValue(Geometry::SurfaceAndWireframe);
	options.configure(&block);
	EXPECT_EQ(options.renderMode.value(), Geometry::SurfaceAndWireframe);
	// The refused value is reported exactly once, at Warning level or above.
	EXPECT_EQ(cap.atLeast(Log::Warning).size(), 1u) << cap.dump();
}

TEST(PolyDataDisplayOptions, CopyAssignCloneAndSignals)
{
	PolyDataStreamMeshDisplayOptions source;
	source.renderMode.setValue(Geometry::Wireframe);
	source.color.setValue({1, 2, 3});

	PolyDataStreamMeshDisplayOptions copy(source);
	EXPECT_TRUE(copy == source);
	// Checks the count first, so that the loop over the parents can't pass by having nothing to
	// visit.
	ASSERT_EQ(copy.parameters().size(), 5u);
	for (ParameterBase* p : copy.parameters())
		EXPECT_EQ(p->parent(), &copy);
	// Changing the copy must leave the source alone, which shows that the two share no parameter
	// storage.
	copy.visible.setValue(false);
	EXPECT_TRUE(source.visible.value());

	// assignment from an equal component still announces every parameter
	PolyDataStreamMeshDisplayOptions target(source);
	{
		EmissionCounter counter(target);
		EXPECT_TRUE(target.assign(source));
		// Each of the five signals fires once although no value differs, so listeners can't take a
		// signal as proof of a change.
		EXPECT_EQ(counter.counts, (std::map<std::string, int>{{"applyNormals", 1}, {"renderMode", 1}, {"applyLighting", 1}, {"visible", 1}, {"Color", 1}}));
	}

	// assign/equals refuse another class
	PolyDataStreamPointCloudDisplayOptions cloud;
	EXPECT_FALSE(target.assign(cloud));
	EXPECT_FALSE(target.equals(cloud));

	std::unique_ptr<DataComponentBase> clone = copy.clone();
	// The clone comes back as a base pointer; the cast shows that it kept its full class.
	auto* typed = dynamic_cast<PolyDataStreamMeshDisplayOptions*>(clone.get());
	ASSERT_NE(typed, nullptr);
	EXPECT_TRUE(*typed == copy);
	EXPECT_EQ(typed->parameters()[0]->parent(), typed);

	// the composite copies and assigns entry by entry
	PolyDataStreamDisplayOptions composite;
	composite.meshOptions.resize(2);
	composite.meshOptions[1].visible.setValue(false);
	composite.pointCloudOptions.resize(1);
	PolyDataStreamDisplayOptions other;
	other.meshOptions.resize(1);
	// The target starts with one mesh and no point cloud, so assigning has to grow both lists.
	EXPECT_TRUE(other.assign(composite));
	EXPECT_TRUE(other == composite);
	PolyDataStreamDisplayOptions same;
	// The list has room and already holds as many entries as the source. Entry 0 therefore stays
	// in place during the assignment, and the counter connected to it keeps watching a live
	// object.
	same.meshOptions.reserve(4);
	same.meshOptions.resize(2);
	{
		EmissionCounter counter(same.meshOptions[0]);
		same = composite;
		EXPECT_EQ(counter.counts["visible"], 1);   // existing entries are assigned pairwise
	}
	EXPECT_TRUE(same == composite);
	auto compositeClone = composite.clone();
	EXPECT_TRUE(compositeClone->equals(composite));
	// Casting to a reference throws std::bad_cast if the clone has another class, so no null check
	// is needed.
	for (const auto& m : dynamic_cast<PolyDataStreamDisplayOptions&>(*compositeClone).meshOptions)
		EXPECT_EQ(m.parameters()[0]->parent(), &m);
}

TEST(PolyDataDisplayOptions, LivesInComponentList)
{
	DataComponentList list;
	auto& options = list.getOrCreate<PolyDataStreamDisplayOptions>();
	EXPECT_EQ(&list.getOrCreate<PolyDataStreamDisplayOptions>(), &options);
	EXPECT_EQ(list.size(), 1u);
	auto replacement = std::make_unique<PolyDataStreamDisplayOptions>();
	replacement->meshOptions.resize(1);
	replacement->meshOptions[0].visible.setValue(false);
	// A component of this type is already in the list, so add moves no new object in. It passes
	// the content on to the existing one and returns that, which keeps the earlier reference
	// valid.
	EXPECT_EQ(list.add(std::move(replacement)), &options);
	ASSERT_EQ(options.meshOptions.size(), 1u);
	EXPECT_FALSE(options.meshOptions[0].visible.value());

	DataComponentList copy(list);
	auto* copied = copy.get<PolyDataStreamDisplayOptions>();
	ASSERT_NE(copied, nullptr);
	// Copying the list duplicates its components: another address, but equal content.
	EXPECT_NE(copied, &options);
	EXPECT_TRUE(*copied == options);
}
