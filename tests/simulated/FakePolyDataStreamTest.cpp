// The simulated poly-data stream driven frame by frame (no worker, no real-time waits), and its
// IO algorithm.
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "simulated/CreateStreamIoFakePolyData.h"
#include "simulated/FakePolyDataDataController.h"
#include "simulated/FakePolyDataStream.h"
#include "stream/PolyDataStreamData.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include "ui_FakePolyDataDataController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using namespace Quellmar;

namespace FakePolyDataStreamTests
{
	/// A simulated poly-data stream whose frames the test makes, keeping every packet.
	class DrivenPolyDataStream : public FakePolyDataStream
	{
	public:
		// Records packets from the moment of construction, so packets[0] is the first frame made.
		// A packet of another type would be stored as null, since the cast fails.
		DrivenPolyDataStream()
		{
			signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				packets.push_back(std::dynamic_pointer_cast<const PolyDataStreamData>(data));
			});
		}
		// Closing happens in this destructor's body, while the packets vector and the connected
		// lambda's target still exist. Left to the base class, it would run after the vector is
		// gone.
		~DrivenPolyDataStream() override { closeForDestruction(); }
		// Makes one frame on the calling thread. That keeps the tests free of a worker and lets
		// them count frames exactly.
		WorkResult work() { return doWork(); }
		// Null until the first frame has been made.
		std::shared_ptr<const PolyDataStreamData> last() const { return packets.empty() ? nullptr : packets.back(); }

		std::vector<std::shared_ptr<const PolyDataStreamData>> packets;
	};

	// The centre of the bounding box stands for the sphere's position, so a shift of the whole
	// sphere reads directly as its x offset.
	double centreX(const Mesh& mesh) { return mesh.bounds().center().x(); }
	double centreX(const PointCloud& cloud) { return cloud.bounds().center().x(); }

	/// The x offsets after motion steps 1 to 10 (they repeat every 10 steps).
	const double kOffsets[10] = {11.756, 30.777, 49.798, 61.554, 61.554, 49.798, 30.777, 11.756, 0.0, 0.0};
}
using namespace FakePolyDataStreamTests;

// These defaults are what the other tests rely on: each of them changes a value away from the ones
// listed here and looks for the difference.
TEST(FakePolyDataStream, StartsAsAMeshAtRestWithTheParametersInOrder)
{
	auto stream = std::make_unique<DrivenPolyDataStream>();
	EXPECT_EQ(stream->name(), "Fake PolyData Stream");
	EXPECT_EQ(stream->kind(), Data::Kind::PolyDataStream);
	EXPECT_FALSE(stream->supportsPausing());
	EXPECT_TRUE(stream->isMoving.value());
	EXPECT_EQ(stream->fps.value(), 1);
	EXPECT_FALSE(stream->applyColors.value());
	EXPECT_FALSE(stream->applyNormals.value());
	EXPECT_EQ(stream->polyDataType.value(), FakePolyDataStream::PolyDataType::Mesh);

	Properties p;
	stream->configuration(&p);
	const std::vector<std::string> keys = p.paramNames();
	const std::vector<std::string> expected = {"isMoving", "fps", "applyColors", "applyNormals", "polyDataType"};
	// Compares whole vectors, so a changed order fails just like a missing or additional
	// parameter.
	EXPECT_EQ(keys, expected);

	// The sphere: radius 10 at the origin, no colours, no normals; one stored normal per point.
	const auto mesh = stream->meshCopy();
	const auto cloud = stream->pointCloudCopy();
	ASSERT_TRUE(mesh && cloud);
	EXPECT_GT(mesh->numberOfVertices(), 100);
	EXPECT_EQ(cloud->size(), mesh->numberOfVertices());
	// The stream keeps its normals apart from the cloud. The count matches the points already,
	// although the cloud itself reports no normals until they are applied.
	EXPECT_EQ(stream->vertexNormalCount(), static_cast<std::size_t>(cloud->size()));
	// Twice the radius of 10.
	EXPECT_NEAR(mesh->bounds().extent().x(), 20.0, 1e-6);
	EXPECT_NEAR(centreX(*mesh), 0.0, 1e-9);
	EXPECT_FALSE(mesh->hasVertexColors());
	// Holds for a new stream. After createPolyData is called again, the mesh does carry normals
	// until the next motion step.
	EXPECT_FALSE(mesh->hasVertexNormals());
	EXPECT_FALSE(cloud->hasColors());
	EXPECT_FALSE(cloud->hasNormals());
}

TEST(FakePolyDataStream, FramesCarryTheVirtualTimeAndTheSphereSwingsAlongX)
{
	auto stream = std::make_unique<DrivenPolyDataStream>();
	// The two clock readings bracket the call. Whatever moment work() took as its now, the next
	// call must lie one period after it, between before + 1000 ms and after + 1000 ms.
	const auto before = std::chrono::system_clock::now();
	const Stream::WorkResult first = stream->work();
	const auto after = std::chrono::system_clock::now();
	EXPECT_TRUE(first.keepWorking);
	ASSERT_TRUE(first.nextCall);
	EXPECT_GE(*first.nextCall, before + std::chrono::milliseconds(1000));
	EXPECT_LE(*first.nextCall, after + std::chrono::milliseconds(1000));

	ASSERT_EQ(stream->packets.size(), 1u);
	const auto packet = stream->last();
	ASSERT_TRUE(packet);
	EXPECT_EQ(packet->stream(), stream.get());
	// The device stamp is virtual: it starts at 0 and grows by one period per frame, independent
	// of the real clock. The arrival stamp below is wall time in milliseconds since the epoch.
	EXPECT_EQ(packet->timestampDevice(), 0u);
	const auto nowMs = static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count());
	EXPECT_LE(packet->timestampArrival(), nowMs);
	// Allows the arrival stamp to be up to 5 s old, which leaves room for a slow machine but still
	// rules out a virtual or zero stamp.
	EXPECT_GT(packet->timestampArrival() + 5000, nowMs);
	EXPECT_TRUE(packet->name().empty());
	EXPECT_TRUE(packet->pointClouds().empty());
	ASSERT_EQ(packet->meshes().size(), 1u);
	EXPECT_NEAR(centreX(*packet->meshes()[0]), 0.0, 1e-9);   // at rest: the first step comes after it

	// Offsets 11.756, 30.777, ... repeating every 10 steps; stamps 1000 ms apart.
	for (int frame = 1; frame <= 20; ++frame)
	{
		// Twenty frames cover the ten-step cycle twice, so drift that builds up from one cycle to
		// the next would show.
		SCOPED_TRACE(frame);
		stream->work();
		const auto p = stream->last();
		ASSERT_EQ(p->meshes().size(), 1u);
		EXPECT_EQ(p->timestampDevice(), 1000u * static_cast<unsigned>(frame));
		// Frame 0 was sent at rest, so frame n has n steps behind it and reads entry (n - 1) % 10;
		// frame 13 reads entry 2, 49.798. The table equals running sums of 20·sin(36°·k): 11.756,
		// then + 19.021 = 30.777, and so on back to 0.
		EXPECT_NEAR(centreX(*p->meshes()[0]), kOffsets[(frame - 1) % 10], 1e-3);
	}
	// An emitted mesh is a copy: the stream moving on does not change it.
	EXPECT_NEAR(centreX(*stream->packets[1]->meshes()[0]), 11.756, 1e-3);
	// Mesh and cloud move together.
	EXPECT_NEAR(centreX(*stream->pointCloudCopy()), centreX(*stream->meshCopy()), 1e-9);
}

// The period is 1000 / fps in whole milliseconds, rounded down: 3 gives 333, 30 gives 33, and 2000
// gives 0, which asks for the next call at once.
TEST(FakePolyDataStream, ThePeriodIsTheIntegerMillisecondsOfTheRate)
{
	const struct
	{
		int fps;
		int period;
	} cases[] = {{1, 1000}, {3, 333}, {30, 33}, {1000, 1}, {2000, 0}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.fps);
		auto stream = std::make_unique<DrivenPolyDataStream>();
		stream->setFPS(c.fps);
		EXPECT_EQ(stream->fps.value(), c.fps);
		const auto before = std::chrono::system_clock::now();
		const Stream::WorkResult result = stream->work();
		const auto after = std::chrono::system_clock::now();
		EXPECT_GE(*result.nextCall, before + std::chrono::milliseconds(c.period));
		EXPECT_LE(*result.nextCall, after + std::chrono::milliseconds(c.period));
		stream->work();
		stream->work();
		// The third frame has two periods behind it: 666 for 3 fps, 66 for 30 fps. The lost
		// fraction is not made up later. At 2000 fps the stamp stays at 0.
		EXPECT_EQ(stream->last()->timestampDevice(), 2u * static_cast<unsigned>(c.period));
	}
}

TEST(FakePolyDataStream, ARateBelowOneIsRefusedAndTheOldOneKept)
{
	auto stream = std::make_unique<DrivenPolyDataStream>();
	stream->setFPS(4);
	int changes = 0;
	// Counts change signals, to show that setFPS turns a bad rate away before it reaches the
	// parameter instead of setting it and restoring it.
	auto connection = stream->fps.signalValueChanged.connect([&changes] { ++changes; });
	for (int bad : {0, -1, -1000})
	{
		SCOPED_TRACE(bad);
		Quellmar::Test::LogCapture log;
		stream->setFPS(bad);
		EXPECT_EQ(stream->fps.value(), 4);
		EXPECT_EQ(log.atLeast(Log::Error).size(), 1u) << log.dump();
	}
	EXPECT_EQ(changes, 0);
	const auto before = std::chrono::system_clock::now();
	const Stream::WorkResult result = stream->work();
	// A rate of 4 means 250 ms, so the schedule also still follows the old rate.
	EXPECT_GE(*result.nextCall, before + std::chrono::milliseconds(250));
	// The slot refers to the local counter, which is destroyed before the stream, so the link is
	// cut while both still exist.
	connection->disconnect();
}

namespace FakePolyDataStreamTests
{
	/// The ways a parameter is set: its setter, the parameter itself (a settings form, a
	/// script), a configuration block, or the stream's panel.
	enum class SetBy
	{
		Setter,
		Parameter,
		Configure,
		Panel
	};

	/// A parameter given a value other than its default, and what the frames show of it.
	struct ParameterEffect
	{
		// Names the case in failure traces, and also decides in the test loop whether the second
		// frame must hold a mesh.
		const char* parameter;
		std::function<void(FakePolyDataStream&)> bySetter;
		std::function<void(FakePolyDataStream&)> byParameter;
		// Fills a block and leaves the stream alone; the test passes the block to configure
		// afterwards.
		std::function<void(Properties&)> inBlock;
		/// Null when the panel has no control for it.
		std::function<void(Ui_FakePolyDataDataController&)> byPanel;
		/// Checks the first two frames (and the schedule the second asked for).
		std::function<void(const DrivenPolyDataStream&, const Stream::WorkResult&, std::chrono::system_clock::time_point)> check;
	};

	// One entry per parameter, each moving it away from its default. A way of setting that stored
	// the value without acting on it would fail the entry's check.
	std::vector<ParameterEffect> parameterEffects()
	{
		using Clock = std::chrono::system_clock;
		return {
			{"fps", [](FakePolyDataStream& s) { s.setFPS(100); }, [](FakePolyDataStream& s) { s.fps.setValue(100); },
				[](Properties& p) { p.setParam("fps", 100); }, [](Ui_FakePolyDataDataController& ui) { ui.sb_fps->setValue(100); },
				[](const DrivenPolyDataStream& s, const Stream::WorkResult& second, Clock::time_point before) {
					// 10 ms apart in the device's time, and the next call 10 ms on (1 Hz: 1000 ms).
					EXPECT_EQ(s.packets[1]->timestampDevice(), 10u);
					// Guards the dereferences below. A failed ASSERT returns from this lambda
					// only, not from the test that called it.
					ASSERT_TRUE(second.nextCall);
					EXPECT_GE(*second.nextCall, before + std::chrono::milliseconds(10));
					// The 500 ms limit is loose enough for a slow run yet well under the 1000 ms
					// that the default rate would give.
					EXPECT_LT(*second.nextCall, before + std::chrono::milliseconds(500));
				}},
			{"isMoving", [](FakePolyDataStream& s) { s.setMoving(false); }, [](FakePolyDataStream& s) { s.isMoving.setValue(false); },
				[](Properties& p) { p.setParam("isMoving", false); }, nullptr,
				[](const DrivenPolyDataStream& s, const Stream::WorkResult&, Clock::time_point) {
					// Moving, the second frame's sphere would be at x = 11.756.
					EXPECT_NEAR(centreX(*s.packets[1]->meshes()[0]), 0.0, 1e-9);
				}},
			{"applyColors", [](FakePolyDataStream& s) { s.enableColors(true); }, [](FakePolyDataStream& s) { s.applyColors.setValue(true); },
				[](Properties& p) { p.setParam("applyColors", true); },
				[](Ui_FakePolyDataDataController& ui) {
					// The box starts checked, and checking it again would signal nothing. Clearing
					// it first makes the second call a real change that the stream has to follow.
					ui.checkBox_colors->setChecked(false);
					ui.checkBox_colors->setChecked(true);
				},
				[](const DrivenPolyDataStream& s, const Stream::WorkResult&, Clock::time_point) {
					// Looks at the second frame, because a frame is sent before its motion step
					// and colours are applied in that step.
					EXPECT_TRUE(s.packets[1]->meshes()[0]->hasVertexColors());
				}},
			{"applyNormals", [](FakePolyDataStream& s) { s.enableNormals(true); }, [](FakePolyDataStream& s) { s.applyNormals.setValue(true); },
				[](Properties& p) { p.setParam("applyNormals", true); },
				[](Ui_FakePolyDataDataController& ui) {
					ui.checkBox_normals->setChecked(false);
					ui.checkBox_normals->setChecked(true);
				},
				[](const DrivenPolyDataStream& s, const Stream::WorkResult&, Clock::time_point) {
					EXPECT_TRUE(s.packets[1]->meshes()[0]->hasVertexNormals());
				}},
			{"polyDataType", [](FakePolyDataStream& s) { s.setDataType(FakePolyDataStream::PolyDataType::PointCloud); },
				[](FakePolyDataStream& s) { s.polyDataType.setValue(FakePolyDataStream::PolyDataType::PointCloud); },
				[](Properties& p) { p.setParam("polyDataType", 1); }, [](Ui_FakePolyDataDataController& ui) { ui.cb_dataType->setCurrentIndex(1); },
				[](const DrivenPolyDataStream& s, const Stream::WorkResult&, Clock::time_point) {
					// Both frames are checked: unlike colours and normals, the type has to hold
					// from the first frame on.
					for (const auto& packet : s.packets)
					{
						EXPECT_TRUE(packet->meshes().empty());
						EXPECT_EQ(packet->pointClouds().size(), 1u);
					}
				}},
		};
	}
}

// Runs every parameter through every way of setting it. Five parameters times four ways, less the
// panel for isMoving, makes 19 combinations.
TEST(FakePolyDataStream, EveryParameterTakesEffectHoweverItIsSet)
{
	Quellmar::Test::guiApp();
	const std::vector<std::pair<const char*, SetBy>> ways = {
		{"setter", SetBy::Setter}, {"parameter", SetBy::Parameter}, {"configure", SetBy::Configure}, {"panel", SetBy::Panel}};
	for (const ParameterEffect& effect : parameterEffects())
		for (const auto& [wayName, way] : ways)
		{
			if (way == SetBy::Panel && !effect.byPanel)
				continue;
			SCOPED_TRACE(std::string(effect.parameter) + " set by " + wayName);
			Quellmar::Test::LogCapture log;
			// A new stream for each combination, so no earlier setting can hide one that has no
			// effect.
			auto stream = std::make_unique<DrivenPolyDataStream>();
			switch (way)
			{
				case SetBy::Setter:
					effect.bySetter(*stream);
					break;
				case SetBy::Parameter:
					effect.byParameter(*stream);
					break;
				case SetBy::Configure:
				{
					// Holds a single parameter. Together with the log check at the end, this shows
					// that a partial block is accepted without a warning.
					Properties block;
					effect.inBlock(block);
					stream->configure(&block);
					break;
				}
				case SetBy::Panel:
				{
					FakePolyDataDataController panel(stream.get());
					// init pushes the form's own values first, a rate of 1 among them, so the edit
					// that follows is the last word.
					panel.init();
					effect.byPanel(*panel.form());
					// The panel is destroyed at the end of this block, before a frame is made.
					// What it set has to live on in the stream.
					break;
				}
			}
			stream->work();
			// Taken after the first frame, so that the schedule returned by the second can be
			// measured from here.
			const auto before = std::chrono::system_clock::now();
			const Stream::WorkResult second = stream->work();
			ASSERT_EQ(stream->packets.size(), 2u);
			// The mesh-based checks read meshes()[0] without looking, so the mesh must be there.
			// The polyDataType case sends clouds instead.
			if (std::string(effect.parameter) != "polyDataType")
			{
				ASSERT_EQ(stream->packets[1]->meshes().size(), 1u);
			}
			effect.check(*stream, second, before);
			EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
		}
}

TEST(FakePolyDataStream, ARateBelowOneSetOnTheParameterIsPutBackWithAnError)
{
	auto stream = std::make_unique<DrivenPolyDataStream>();
	// A good rate that is not the default: falling back to 1 instead of the previous value would
	// be noticed.
	stream->fps.setValue(4);
	for (int bad : {0, -1})
	{
		SCOPED_TRACE(bad);
		Quellmar::Test::LogCapture log;
		// This goes round setFPS, so the stream itself must undo the value. Exactly one error may
		// appear, meaning that putting 4 back must not report a second one.
		stream->fps.setValue(bad);
		EXPECT_EQ(stream->fps.value(), 4);
		EXPECT_EQ(log.atLeast(Log::Error).size(), 1u) << log.dump();
	}
	stream->work();
	stream->work();
	EXPECT_EQ(stream->last()->timestampDevice(), 250u) << "the frames keep the rate of 4";
}

TEST(FakePolyDataStream, ColoursAndNormalsFollowTheNextMotionStep)
{
	auto stream = std::make_unique<DrivenPolyDataStream>();
	stream->enableColors(true);
	stream->enableNormals(true);
	stream->work();   // emitted before the step: still plain
	const auto plain = stream->last()->meshes()[0];
	EXPECT_FALSE(plain->hasVertexColors());
	EXPECT_FALSE(plain->hasVertexNormals());
	stream->work();
	const auto dressed = stream->last()->meshes()[0];
	// An ASSERT, because the loop below would pass without checking anything if the list were
	// empty.
	ASSERT_TRUE(dressed->hasVertexColors());
	EXPECT_TRUE(dressed->hasVertexNormals());
	for (const Eigen::Vector4f& c : dressed->vertexColors())
		ASSERT_EQ(c, Eigen::Vector4f(1.0f, 0.0f, 0.0f, 1.0f));

	// The cloud: every point red, the stored normals.
	stream->setDataType(FakePolyDataStream::PolyDataType::PointCloud);
	// One frame is enough here: choosing the type applies colours and normals at once, without
	// waiting for a motion step.
	stream->work();
	const auto packet = stream->last();
	EXPECT_TRUE(packet->meshes().empty());
	ASSERT_EQ(packet->pointClouds().size(), 1u);
	const auto cloud = packet->pointClouds()[0];
	// Requires one colour per point. The cloud holds RGB in doubles, while the mesh above holds
	// RGBA in floats.
	ASSERT_EQ(cloud->colors().size(), static_cast<std::size_t>(cloud->size()));
	for (const Eigen::Vector3d& c : cloud->colors())
		ASSERT_EQ(c, Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(cloud->normals().size(), static_cast<std::size_t>(cloud->size()));

	// Switching off empties the lists at the next step.
	stream->enableColors(false);
	stream->enableNormals(false);
	// The setters only change the flags; the geometry keeps its colours until a step rewrites it.
	EXPECT_TRUE(stream->pointCloudCopy()->hasColors());
	stream->work();
	// Two frames are needed. The first is sent before its step and is still coloured, the second
	// is sent after the lists were emptied.
	stream->work();
	EXPECT_FALSE(stream->last()->pointClouds()[0]->hasColors());
	EXPECT_FALSE(stream->last()->pointClouds()[0]->hasNormals());
}

TEST(FakePolyDataStream, AStillSphereTakesColoursOnlyWithTheNextTypeChoice)
{
	auto stream = std::make_unique<DrivenPolyDataStream>();
	// Without motion there is no step, and so no point at which frames would pick up the colour
	// flag. Three frames in a row stay plain.
	stream->setMoving(false);
	stream->enableColors(true);
	for (int i = 0; i < 3; ++i)
		stream->work();
	const auto still = stream->last()->meshes()[0];
	EXPECT_FALSE(still->hasVertexColors());
	EXPECT_NEAR(centreX(*still), 0.0, 1e-9);
	// The type is Mesh already. Choosing it again still applies the flags, so setDataType must not
	// return early when the type is unchanged.
	stream->setDataType(FakePolyDataStream::PolyDataType::Mesh);
	stream->work();
	const auto coloured = stream->last()->meshes()[0];
	EXPECT_TRUE(coloured->hasVertexColors());
	EXPECT_NEAR(centreX(*coloured), 0.0, 1e-9);   // step 10 moves by about -5e-15
}

TEST(FakePolyDataStream, RebuildingKeepsOneNormalPerPointAndRecentres)
{
	auto stream = std::make_unique<DrivenPolyDataStream>();
	stream->enableColors(true);
	for (int i = 0; i < 4; ++i)
		stream->work();
	// Four frames mean four steps, an offset of 61.554. The sphere is clearly away from the origin
	// before it is rebuilt.
	EXPECT_GT(centreX(*stream->meshCopy()), 40.0);
	// Repeated on purpose: if a rebuild appended its normals instead of replacing them, the count
	// would grow to a multiple of the number of points.
	for (int i = 0; i < 3; ++i)
		stream->createPolyData();
	const auto cloud = stream->pointCloudCopy();
	EXPECT_EQ(stream->vertexNormalCount(), static_cast<std::size_t>(cloud->size()));
	EXPECT_NEAR(centreX(*cloud), 0.0, 1e-9);
	EXPECT_NEAR(centreX(*stream->meshCopy()), 0.0, 1e-9);
	// Colours are still enabled, but a rebuild does not apply them; that is left to the next step
	// or type choice.
	EXPECT_FALSE(cloud->hasColors());
	// Built as the sphere maker builds it (with its normals) until the next step.
	EXPECT_TRUE(stream->meshCopy()->hasVertexNormals());
}

TEST(FakePolyDataStream, TheConfigurationCarriesTheParametersThroughTheSetters)
{
	auto stream = std::make_unique<DrivenPolyDataStream>();
	Properties p;
	// With motion off no step can apply the colours. They reach the first frame only because
	// configure handles polyDataType after applyColors; the other order would leave the cloud
	// plain.
	p.setParam("isMoving", false);
	p.setParam("fps", 25);
	p.setParam("applyColors", true);
	p.setParam("applyNormals", true);
	p.setParam("polyDataType", 1);
	stream->configure(&p);
	EXPECT_FALSE(stream->isMoving.value());
	EXPECT_EQ(stream->fps.value(), 25);
	EXPECT_EQ(stream->polyDataType.value(), FakePolyDataStream::PolyDataType::PointCloud);
	stream->work();
	ASSERT_EQ(stream->last()->pointClouds().size(), 1u);
	EXPECT_TRUE(stream->last()->pointClouds()[0]->hasColors());   // the type choice applied them
	Properties saved;
	stream->configuration(&saved);
	// The starting values differ from the expected 25, 1 and false, so a read that left its target
	// untouched would be caught.
	int fps = 0;
	int type = 0;
	bool moving = true;
	EXPECT_TRUE(saved.param("fps", fps));
	EXPECT_TRUE(saved.param("polyDataType", type));
	EXPECT_TRUE(saved.param("isMoving", moving));
	EXPECT_EQ(fps, 25);
	// The type is stored as a number, with 1 for PointCloud, the same value the block above passed
	// in.
	EXPECT_EQ(type, 1);
	EXPECT_FALSE(moving);

	// Bad values are refused with an error, the rest of the block is taken.
	Quellmar::Test::LogCapture log;
	Properties bad;
	bad.setParam("fps", 0);
	// 7 matches no type. It has to be refused and not cast to the enum, and applyColors after it
	// must still be read.
	bad.setParam("polyDataType", 7);
	bad.setParam("applyColors", false);
	stream->configure(&bad);
	EXPECT_EQ(stream->fps.value(), 25);
	EXPECT_EQ(stream->polyDataType.value(), FakePolyDataStream::PolyDataType::PointCloud);
	EXPECT_FALSE(stream->applyColors.value());
	// One error for the rate and one for the type; the valid applyColors adds none.
	EXPECT_EQ(log.atLeast(Log::Error).size(), 2u) << log.dump();

	// No block: the sphere is rebuilt.
	stream->setMoving(true);
	stream->work();
	stream->work();
	// Makes sure the sphere has left the origin, otherwise the recentring checked below would
	// prove nothing.
	EXPECT_GT(centreX(*stream->pointCloudCopy()), 20.0);
	// A null block is a valid call here: it rebuilds the sphere at the origin.
	stream->configure(nullptr);
	EXPECT_NEAR(centreX(*stream->pointCloudCopy()), 0.0, 1e-9);
}

TEST(CreateStreamIoFakePolyDataGui, RegisteredAfterTheFakeImageStreamWithoutAController)
{
	Quellmar::Test::guiApp();
	StreamAlgorithmFactory factory;
	const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor("IO;Streaming;Fake PolyData Stream", false);
	ASSERT_NE(descriptor, nullptr);
	EXPECT_EQ(descriptor->id, "Stream.CreateStreamIoFakePolyData");
	EXPECT_TRUE(descriptor->io);
	EXPECT_FALSE(static_cast<bool>(descriptor->attributes));
	EXPECT_EQ(factory.algorithmId<CreateStreamIoFakePolyData>(), "Stream.CreateStreamIoFakePolyData");
	const auto all = factory.algorithmDescriptors();
	// Gives the place of an id in the descriptor list, so the checks below compare order without
	// fixing absolute positions.
	const auto position = [&](const std::string& id) {
		return std::find_if(all.begin(), all.end(), [&](const auto* d) { return d->id == id; }) - all.begin();
	};
	EXPECT_LT(position("Stream.CreateStreamIoFakeImage"), position("Stream.CreateStreamIoFakePolyData"));
	EXPECT_LT(position("Stream.CreateStreamIoFakePolyData"), position("Stream.CreateRemoteVideoStream"));
	// The algorithm makes its stream from nothing, so it fits an empty selection and refuses one
	// that already holds data.
	EXPECT_TRUE(descriptor->compatible(DataList()));
	FakePolyDataStream other;
	EXPECT_FALSE(descriptor->compatible(DataList{&other}));

	StreamAlgorithmControllerFactory controllers;
	CreateStreamIoFakePolyData algorithm;
	// Null is the expected answer: this algorithm has no controller registered for it.
	EXPECT_EQ(controllers.create(&algorithm), nullptr);
}

TEST(CreateStreamIoFakePolyData, ComputeGivesARunningStreamConfiguredByTheStoredBlock)
{
	CreateStreamIoFakePolyData algorithm;
	Properties p;
	p.setParam("fps", 200);
	p.setParam("polyDataType", 1);
	// Configured before a stream exists. The algorithm has to keep the block and pass it to the
	// stream that compute creates.
	algorithm.configure(&p);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	// A borrowed pointer: the stream belongs to the algorithm until takeOutput hands it over
	// below.
	auto* stream = dynamic_cast<FakePolyDataStream*>(algorithm.stream());
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(stream->name(), "Fake PolyData Stream");
	EXPECT_EQ(stream->currentState(), Stream::Running);
	EXPECT_EQ(stream->fps.value(), 200);

	// Packets arrive on the worker: point clouds with growing device stamps.
	auto received = std::make_shared<std::vector<unsigned long long>>();
	auto mutex = std::make_shared<std::mutex>();
	auto clouds = std::make_shared<int>(0);
	auto connection = stream->signalNewData.connect([received, mutex, clouds](std::shared_ptr<const StreamData> data) {
		const auto* packet = dynamic_cast<const PolyDataStreamData*>(data.get());
		std::lock_guard<std::mutex> lock(*mutex);
		received->push_back(data->timestampDevice());
		if (packet && packet->pointClouds().size() == 1 && packet->meshes().empty())
			++*clouds;
	});
	EXPECT_TRUE(Quellmar::Test::waitFor([&] {
		std::lock_guard<std::mutex> lock(*mutex);
		return received->size() >= 3;
	}));
	// Stops further packets before the results are read. The lock below is still taken, as a slot
	// call may be under way on the worker.
	connection->disconnect();
	{
		std::lock_guard<std::mutex> lock(*mutex);
		EXPECT_EQ(*clouds, static_cast<int>(received->size()));
		// The rate of 200 gives 1000 / 200 = 5 ms. Being virtual time, the gap is exact however
		// late the worker runs. Gaps are compared and not absolute stamps, since frames may have
		// passed before the connection was made.
		for (std::size_t i = 1; i < received->size(); ++i)
			EXPECT_EQ((*received)[i] - (*received)[i - 1], 5u);
	}
	Properties current;
	algorithm.configuration(&current);
	int fps = 0;
	EXPECT_TRUE(current.param("fps", fps));
	EXPECT_EQ(fps, 200);

	// Ownership moves to this list, which is why the second takeOutput comes back empty while the
	// stream pointer remains valid.
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	EXPECT_TRUE(algorithm.takeOutput().empty());
	// Waits for the asynchronous close to finish and report success, before the output list
	// destroys the stream at the end of the test.
	EXPECT_TRUE(stream->closeAsync().get());
}
