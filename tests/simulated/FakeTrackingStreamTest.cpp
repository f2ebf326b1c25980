// The simulated tracking stream and its devices: the device formulas, their configuration
// blocks, instrument identity and announcements, the "Devices" format, and the frames of the
// worker (period, simulated time stamps, inactive instruments).
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/geometry/Math.h"
#include "simulated/FakeTrackingStream.h"
#include "stream/TrackingStreamData.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace FakeTrackingStreamTests
{
	using Device = FakeTrackingStream::Device;
	using SweepDevice = FakeTrackingStream::SweepDevice;
	using OscillatingDevice = FakeTrackingStream::OscillatingDevice;
	using ConstantDevice = FakeTrackingStream::ConstantDevice;

	// The arc cosine of -1 is pi, to the precision of a double.
	const double pi = std::acos(-1.0);

	/// A stream whose frames the test makes itself.
	class ProbeStream : public FakeTrackingStream
	{
	public:
		ProbeStream()
			: FakeTrackingStream("Fake Tracking Stream")
		{
		}
		// Closes while the object is still a `ProbeStream`; from a base destructor, virtual calls
		// would no longer reach this class.
		~ProbeStream() override { closeForDestruction(); }
		// Makes the worker's step callable from the test. Each call runs one frame on the calling
		// thread, so a test can open a stream without starting it and then decide exactly how many
		// frames there are.
		WorkResult work() { return doWork(); }
	};

	/// Collects the packets and announcements of a stream.
	struct Sink
	{
		// Connects to three signals. Packets can arrive from the worker thread, so each callback
		// takes `mutex`. The callbacks hold `this`, so a sink must not move while connected.
		explicit Sink(TrackingStream& stream)
		{
			connections.push_back(stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				std::lock_guard<std::mutex> lock(mutex);
				// A packet of another type would be stored as null, keeping its place in the
				// sequence.
				packets.push_back(std::dynamic_pointer_cast<const TrackingStreamData>(data));
			}));
			connections.push_back(stream.signalInstrumentsChanged.connect([this]() {
				std::lock_guard<std::mutex> lock(mutex);
				++instrumentsChanged;
			}));
			connections.push_back(stream.signalMainInstrumentChanged.connect([this](const std::string& id) {
				std::lock_guard<std::mutex> lock(mutex);
				mainChanges.push_back(id);
			}));
		}
		// Disconnects everything first, because the callbacks write into members that are about to
		// be destroyed.
		~Sink()
		{
			for (auto& c : connections)
				c->disconnect();
		}
		std::size_t count()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return packets.size();
		}
		// Returns null past the end instead of failing. Tests that dereference the result directly
		// have checked or waited for the count before.
		std::shared_ptr<const TrackingStreamData> packet(std::size_t i)
		{
			std::lock_guard<std::mutex> lock(mutex);
			return i < packets.size() ? packets[i] : nullptr;
		}

		std::mutex mutex;
		std::vector<std::shared_ptr<const TrackingStreamData>> packets;
		// Read by the tests without the lock, as is `mainChanges`. They do so on streams that are
		// never started, where the signals come from the test's own calls.
		int instrumentsChanged = 0;
		std::vector<std::string> mainChanges;
		std::vector<std::shared_ptr<SignalConnection>> connections;
	};

	Eigen::Vector3d translationOf(const Eigen::Matrix4d& m) { return m.block<3, 1>(0, 3); }

	// The axis-angle form needs a unit axis, so the axis is normalized here. A zero axis has no
	// direction and must not be passed; the pose test picks the identity for that case.
	Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double angle)
	{
		return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
	}

	// Keeps the order in which the block lists its keys, so comparing with a literal list checks
	// the writing order as well.
	std::vector<std::string> keysOf(const Properties& block)
	{
		std::vector<std::string> keys;
		for (const auto& p : block.params())
			keys.push_back(p.key);
		return keys;
	}

	// Keeps the stream's own order, which sorts IDs as text.
	std::vector<std::string> idsOf(const TrackingStream& stream)
	{
		std::vector<std::string> ids;
		for (const TrackingInstrument& i : stream.instruments())
			ids.push_back(i.id.ID());
		return ids;
	}

	// Reads one key in the requested type. A missing key is reported by name as a non-fatal
	// failure, so the other checks of the test still run.
	template <typename T>
	T read(const Properties& block, const std::string& key)
	{
		T value{};
		EXPECT_TRUE(block.param(key, value)) << key;
		return value;
	}
}
using namespace FakeTrackingStreamTests;

// Each row gives a device, a time and the pose and quality expected there. The rows cover the
// start, the peak of a sweep, zero axes, zero speed, and an axis that is not of unit length.
TEST(FakeTrackingDevices, PosesAndQualities)
{
	struct Case
	{
		const char* what;
		// A function and not a finished device: the rows are copied into the vector from an
		// initializer list, which a `unique_ptr` member would not allow.
		std::function<std::unique_ptr<Device>()> make;
		double t;
		Eigen::Vector3d position;
		Eigen::Vector3d rotationAxis;   // zero: identity
		double angle;
		double quality;
	};
	const Eigen::Vector3d x(1, 0, 0);
	const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
	// The default sweep has speed 0.1, so at t = 5pi the product is pi/2, the peak: amplitude 2
	// along y gives -2, with a turn of pi/8 about x. The translation axis keeps its length: (0, 0,
	// 3) with amplitude 2 reaches -6 at the peak. The rotation axis counts by direction only, so
	// (0, 0, 2) turns just as (0, 0, 1) does.
	const std::vector<Case> cases = {
		{"default oscillating at 0", [] { return OscillatingDevice::createDefault(); }, 0.0, {0, 25, 0}, zero, 0.0, 1.0},
		{"default oscillating at 5pi/2", [] { return OscillatingDevice::createDefault(); }, 5 * pi / 2, {5, 0, 0}, x, pi / 4, std::abs(std::cos(pi / 4))},
		{"default sweep at 0", [] { return SweepDevice::createDefault(); }, 0.0, {0, 0, 0}, zero, 0.0, 1.0},
		{"default sweep at 5pi", [] { return SweepDevice::createDefault(); }, 5 * pi, {0, -2, 0}, x, pi / 8, 1.0},
		{"sweep with a base angle at 0", [] { return std::make_unique<SweepDevice>(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, 1, 0), 2.0, pi / 8, pi / 3, 0.1); },
			0.0, {1, 2, 3}, {0, 0, 1}, pi / 3, 1.0},
		{"oscillating without axis", [] { return std::make_unique<OscillatingDevice>(Eigen::Vector3d(3, 4, 5), Eigen::Vector3d::Zero(), 1.0); }, 1.3, {0, 0, 0}, zero, 0.0, 1.0},
		{"oscillating without axis later", [] { return std::make_unique<OscillatingDevice>(Eigen::Vector3d(3, 4, 5), Eigen::Vector3d::Zero(), 2.0); }, 40.0, {0, 0, 0}, zero, 0.0, 1.0},
		{"sweep without rotation axis", [] { return std::make_unique<SweepDevice>(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 1, 0), 2.0, pi / 8, 0.3, 0.1); },
			5 * pi, {0, -2, 0}, zero, 0.0, 1.0},
		{"sweep with speed 0", [] { return std::make_unique<SweepDevice>(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 1, 0), 2.0, pi / 8, 0.0, 0.0); },
			7.0, {1, 1, 1}, zero, 0.0, 1.0},
		{"sweep along a long axis", [] { return std::make_unique<SweepDevice>(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 3), 2.0, 0.0, 0.0, 1.0); },
			pi / 2, {0, 0, -6}, zero, 0.0, 1.0},
		{"constant", [] {
			// The constructor takes just the center; quality is set through its field. At t = 12
			// the expected pose is still the center, with no rotation.
			auto d = std::make_unique<ConstantDevice>(Eigen::Vector3d(1, 2, 3));
			d->qualityValue = 0.4;
			return d;
		},
			12.0, {1, 2, 3}, zero, 0.0, 0.4},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::unique_ptr<Device> device = c.make();
		const Eigen::Matrix4d pose = device->matrix(c.t);
		EXPECT_LT((translationOf(pose) - c.position).norm(), 1e-9) << translationOf(pose).transpose();
		// A device without a rotation axis must not turn at all, even with a base angle set, as in
		// the row with 0.3.
		const Eigen::Matrix3d expected = c.rotationAxis.isZero() ? Eigen::Matrix3d::Identity() : rotationAbout(c.rotationAxis, c.angle);
		EXPECT_LT((pose.block<3, 3>(0, 0) - expected).norm(), 1e-9);
		// The bottom row of a rigid transform is fixed, not computed, so it is compared exactly.
		EXPECT_EQ(pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));
		EXPECT_NEAR(device->quality(c.t), c.quality, 1e-12);
	}
}

TEST(FakeTrackingDevices, OscillatingQualityFollowsTheSlowCosine)
{
	for (double minimum : {0.0, 0.25, 0.9})
	{
		for (double t : {0.0, 1.0, 5 * pi, 10 * pi, 17.3, 100.0})
		{
			// Speed varies here but does not appear in the expected value: quality runs on its own
			// clock of t/10, whatever the speed of the motion.
			for (double speed : {1.0, 3.0})
			{
				OscillatingDevice device(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 1, 1), speed);
				device.minimumQuality = minimum;
				// With a minimum of 0.25, t = 10pi gives |cos(pi)| = 1 and quality 1, while t =
				// 5pi gives cos(pi/2) = 0 and quality 0.25. The value therefore stays between the
				// minimum and 1.
				EXPECT_NEAR(device.quality(t), minimum + (1 - minimum) * std::abs(std::cos(t / 10)), 1e-12) << minimum << " " << t;
			}
		}
	}
	OscillatingDevice device(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0), 1.0);
	device.minimumQuality = 0.3;
	EXPECT_NEAR(device.quality(5 * pi), 0.3, 1e-12);   // the bottom of the cycle
}

TEST(FakeTrackingDevices, SpeedParameterStartsAtFiveThenTakesTheConstructorValue)
{
	int changes = 0;
	OscillatingDevice device(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0), 1.0);
	EXPECT_EQ(device.speed.value(), 1.0);
	ASSERT_TRUE(device.speed.defaultValue());
	// The parameter is created with 5 and then set to the constructor's argument, so its default
	// remains 5 whatever speed the device was built with.
	EXPECT_EQ(*device.speed.defaultValue(), 5.0);
	// No limits are attached, which fits the negative speeds accepted in a later test.
	EXPECT_TRUE(device.speed.attributes().empty());
	auto c = device.speed.signalValueChanged.connect([&] { ++changes; });
	// Setting the value it already has raises no signal.
	device.speed.setValue(1.0);
	EXPECT_EQ(changes, 0);
	c->disconnect();
	// A constant device does not move, and its speed starts at 0.
	EXPECT_EQ(ConstantDevice(Eigen::Vector3d::Zero()).speed.value(), 0.0);
}

TEST(FakeTrackingDevices, ConfigurationBlocks)
{
	// Keys in writing order, angles in degrees.
	Properties sweep;
	SweepDevice::createDefault()->configuration(&sweep);
	// The shared keys, speed and center, come first in all three device types, followed by the
	// keys of the type itself.
	EXPECT_EQ(keysOf(sweep), (std::vector<std::string>{"speed", "center", "rotationAxis", "translationAxis", "translationAmplitude", "angleAmplitude", "baseAngle"}));
	EXPECT_DOUBLE_EQ(read<double>(sweep, "angleAmplitude"), 22.5);
	EXPECT_EQ(read<double>(sweep, "baseAngle"), 0.0);
	EXPECT_DOUBLE_EQ(read<double>(sweep, "speed"), 0.1);
	Properties oscillating;
	OscillatingDevice::createDefault()->configuration(&oscillating);
	EXPECT_EQ(keysOf(oscillating), (std::vector<std::string>{"speed", "center", "axis", "minimumQuality"}));
	Properties constant;
	ConstantDevice::createDefault()->configuration(&constant);
	EXPECT_EQ(keysOf(constant), (std::vector<std::string>{"speed", "center", "quality"}));
	EXPECT_EQ(read<double>(constant, "quality"), 1.0);

	// Degrees in, radians held.
	auto device = SweepDevice::createDefault();
	Properties block;
	block.setParam("angleAmplitude", 90.0);
	block.setParam("baseAngle", -270.0);
	device->configure(&block);
	// 90 degrees become pi/2 and -270 become -1.5pi. The negative angle is kept as it is and not
	// folded into a positive range.
	EXPECT_DOUBLE_EQ(device->angleAmplitude, pi / 2);
	EXPECT_DOUBLE_EQ(device->baseAngle, -1.5 * pi);
	// The block named just the two angles, so center and speed must still have their earlier
	// values.
	EXPECT_EQ(device->center, Eigen::Vector3d::Zero());
	EXPECT_DOUBLE_EQ(device->speed.value(), 0.1);

	// A partial block changes only its keys; a null block nothing.
	auto oscillatingDevice = OscillatingDevice::createDefault();
	Properties centreOnly;
	centreOnly.setParam("center", Eigen::Vector3d(7, 8, 9));
	oscillatingDevice->configure(&centreOnly);
	// Both null calls have to return without touching the device; the checks below would show a
	// change.
	oscillatingDevice->configure(nullptr);
	oscillatingDevice->configuration(nullptr);
	EXPECT_EQ(oscillatingDevice->center, Eigen::Vector3d(7, 8, 9));
	EXPECT_EQ(oscillatingDevice->axis, Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(oscillatingDevice->speed.value(), 1.0);
	EXPECT_EQ(oscillatingDevice->minimumQuality, 0.0);
}

// Each row spoils one key and sets one good key beside it. The bad value must be refused with a
// single error naming its key, the good one must be applied, and everything else must stay as it
// was.
TEST(FakeTrackingDevices, ValuesOfTheWrongTypeOrNotFiniteAreRefused)
{
	struct Case
	{
		const char* key;
		std::function<void(Properties&)> set;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const std::vector<Case> cases = {
		{"speed", [](Properties& p) { p.setParam("speed", std::string("fast")); }},
		{"speed", [&](Properties& p) { p.setParam("speed", std::numeric_limits<double>::infinity()); }},
		{"center", [](Properties& p) { p.setParam("center", std::string("middle")); }},
		{"rotationAxis", [&](Properties& p) { p.setParam("rotationAxis", Eigen::Vector3d(nan, 0, 0)); }},
		{"translationAmplitude", [&](Properties& p) { p.setParam("translationAmplitude", nan); }},
		{"angleAmplitude", [](Properties& p) { p.setParam("angleAmplitude", std::string("wide")); }},
		{"baseAngle", [&](Properties& p) { p.setParam("baseAngle", -std::numeric_limits<double>::infinity()); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.key);
		// Every value differs from that of the default sweep, so a refused key that fell back to a
		// default would show up in the comparison.
		auto device = std::make_unique<SweepDevice>(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 0), 4.0, 0.5, 0.25, 2.0);
		Properties before;
		device->configuration(&before);
		Properties block;
		c.set(block);
		block.setParam("translationAxis", Eigen::Vector3d(0, 1, 0));   // a valid key next to it still applies
		Quellmar::Test::LogCapture log;
		device->configure(&block);
		EXPECT_TRUE(log.containsFragment(std::string("\"") + c.key + "\"")) << log.dump();
		// Exactly one error per block: the valid key must not cause another, and the bad one must
		// not be reported twice.
		EXPECT_EQ(log.atLeast(Log::Error).size(), 1u);
		Properties after;
		device->configuration(&after);
		EXPECT_EQ(read<Eigen::Vector3d>(after, "translationAxis"), Eigen::Vector3d(0, 1, 0));
		// Undoes the one permitted change in the written block, so that comparing the whole block
		// shows whether anything else has moved.
		after.setParam("translationAxis", Eigen::Vector3d(1, 0, 0));
		EXPECT_TRUE(after == before);
	}
	// Negative speeds and large angles are values, not faults.
	auto device = SweepDevice::createDefault();
	Properties block;
	block.setParam("speed", -3.0);
	block.setParam("angleAmplitude", 720.0);
	Quellmar::Test::LogCapture log;
	device->configure(&block);
	EXPECT_TRUE(log.atLeast(Log::Warning).empty());
	EXPECT_EQ(device->speed.value(), -3.0);
	// 720 degrees are two full turns, 4pi radians, and are not reduced to a single turn.
	EXPECT_DOUBLE_EQ(device->angleAmplitude, 4 * pi);
}

// Copies are taken after the fields and the speed have been changed, so a clone that merely
// repeated the defaults would fail.
TEST(FakeTrackingDevices, ClonesEvaluateAsTheirOriginals)
{
	std::vector<std::unique_ptr<Device>> devices;
	devices.push_back(std::make_unique<SweepDevice>(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 1, 1), Eigen::Vector3d(2, 0, 0), 3.0, 0.7, 0.2, 0.9));
	devices.push_back(std::make_unique<OscillatingDevice>(Eigen::Vector3d(-1, 0, 4), Eigen::Vector3d(0, 0, 1), 2.5));
	// The cast is valid because the element just added is an `OscillatingDevice`; the base type
	// does not offer this field.
	static_cast<OscillatingDevice&>(*devices.back()).minimumQuality = 0.35;
	devices.push_back(std::make_unique<ConstantDevice>(Eigen::Vector3d(5, 5, 5)));
	static_cast<ConstantDevice&>(*devices.back()).qualityValue = 0.6;
	for (const auto& device : devices)
	{
		Properties block;
		block.setParam("speed", 1.75);
		// The speed now differs from each constructor argument, so the copy has to take over the
		// current value.
		device->configure(&block);
		std::unique_ptr<Device> copy(device->clone());
		ASSERT_TRUE(copy);
		EXPECT_EQ(copy->deviceTypeName(), device->deviceTypeName());
		EXPECT_EQ(copy->speed.value(), 1.75);
		ASSERT_TRUE(copy->speed.defaultValue());
		// The default travels with the parameter and is not replaced by the current speed of 1.75.
		EXPECT_EQ(*copy->speed.defaultValue(), 5.0);
		for (double t : {0.0, 0.4, 3.0, 25.0})
		{
			// Exact equality is meant: the same formula on the same values gives the same bits.
			EXPECT_EQ(copy->matrix(t), device->matrix(t));
			EXPECT_EQ(copy->quality(t), device->quality(t));
		}
		// The copy's parameter belongs to the copy.
		Properties written;
		copy->configuration(&written);
		EXPECT_EQ(read<double>(written, "speed"), 1.75);
		// Changing the original after cloning shows that the two do not share a parameter.
		device.get()->speed.setValue(9.0);
		EXPECT_EQ(copy->speed.value(), 1.75);
	}
}

TEST(FakeTrackingStream, FrameRateParameterAndPeriod)
{
	ProbeStream stream;
	EXPECT_EQ(stream.fps.value(), 30.0);
	// The limits are held as text with six decimals, so they are compared as strings.
	EXPECT_EQ(stream.fps.attribute("min"), "1.000000");
	EXPECT_EQ(stream.fps.attribute("max"), "1000.000000");
	EXPECT_EQ(stream.instruments().size(), 0u);
	EXPECT_EQ(stream.kind(), Data::Kind::TrackingStream);
	EXPECT_FALSE(stream.supportsPausing());
	// 1,000,000 / 30 = 33,333.3; the fraction is cut off, not rounded.
	EXPECT_EQ(FakeTrackingStream::periodMicroseconds(30.0), 33333);
	EXPECT_EQ(FakeTrackingStream::periodMicroseconds(60.0), 16666);
	EXPECT_EQ(FakeTrackingStream::periodMicroseconds(1000.0), 1000);
	EXPECT_EQ(FakeTrackingStream::periodMicroseconds(1.0), 1000000);
	// Zero and not-a-number cannot be divided by, so both give the period of the lowest rate, one
	// second.
	EXPECT_EQ(FakeTrackingStream::periodMicroseconds(0.0), 1000000);
	EXPECT_EQ(FakeTrackingStream::periodMicroseconds(std::nan("")), 1000000);

	for (double rate : {30.0, 60.0})
	{
		stream.fps.setValue(rate);
		// The step reads the clock somewhere between `before` and `after`, so the next call must
		// fall between these two times plus one period. This holds however slow the machine is.
		const auto before = std::chrono::system_clock::now();
		// The stream has neither been opened nor given an instrument, yet the step must still ask
		// to be called again.
		const Stream::WorkResult result = stream.work();
		const auto after = std::chrono::system_clock::now();
		const auto period = std::chrono::microseconds(FakeTrackingStream::periodMicroseconds(rate));
		ASSERT_TRUE(result.nextCall);
		EXPECT_TRUE(result.keepWorking);
		EXPECT_GE(*result.nextCall, before + period);
		EXPECT_LE(*result.nextCall, after + period);
	}
}

TEST(FakeTrackingStream, RatesOutsideOneToThousandAreRefused)
{
	ProbeStream stream;
	// Set away from the default of 30, so falling back to the default could not pass for keeping
	// the old rate.
	stream.fps.setValue(60.0);
	struct Case
	{
		const char* what;
		std::function<void(Properties&)> set;
	};
	const std::vector<Case> cases = {
		{"zero", [](Properties& p) { p.setParam("fps", 0.0); }},
		{"below one", [](Properties& p) { p.setParam("fps", 0.5); }},
		{"negative", [](Properties& p) { p.setParam("fps", -30.0); }},
		{"not a number", [](Properties& p) { p.setParam("fps", std::nan("")); }},
		{"infinite", [](Properties& p) { p.setParam("fps", std::numeric_limits<double>::infinity()); }},
		{"above the maximum", [](Properties& p) { p.setParam("fps", 5000.0); }},
		{"text", [](Properties& p) { p.setParam("fps", std::string("fast")); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Properties block;
		c.set(block);
		Quellmar::Test::LogCapture log;
		stream.configure(&block);
		EXPECT_EQ(stream.fps.value(), 60.0);
		// The parameter and the rate the stream works with must agree after a refusal; neither may
		// hold the bad value.
		EXPECT_EQ(stream.acceptedFps(), 60.0);
		EXPECT_EQ(log.atLeast(Log::Error).size(), 1u) << log.dump();
		EXPECT_TRUE(log.containsFragment("\"fps\""));
	}
	// Set directly (as the panel does): refused the same way.
	Quellmar::Test::LogCapture log;
	stream.fps.setValue(0.0);
	// The parameter itself goes back to 60, so anything that shows it sees the rate really in use.
	EXPECT_EQ(stream.fps.value(), 60.0);
	EXPECT_EQ(log.atLeast(Log::Error).size(), 1u);
	// The lower limit belongs to the permitted range.
	stream.fps.setValue(1.0);
	EXPECT_EQ(stream.acceptedFps(), 1.0);
}

// Follows numbering, order and signals through a series of additions and removals. The expected
// signal counts build on one another, so a new step in the middle shifts those after it.
TEST(FakeTrackingStream, InstrumentIdsAndAnnouncements)
{
	ProbeStream stream;
	Sink sink(stream);
	EXPECT_EQ(stream.addDevice(OscillatingDevice::createDefault()), "faketrk-0");
	EXPECT_EQ(sink.instrumentsChanged, 1);
	// The first instrument takes the main role automatically, and this is announced with its ID.
	EXPECT_EQ(sink.mainChanges, std::vector<std::string>{"faketrk-0"});
	EXPECT_EQ(stream.mainInstrumentId(), "faketrk-0");
	EXPECT_EQ(stream.addDevice(SweepDevice::createDefault()), "faketrk-1");
	EXPECT_EQ(stream.addDevice(ConstantDevice::createDefault()), "faketrk-2");
	EXPECT_EQ(sink.instrumentsChanged, 3);
	// Later additions leave the main role where it is.
	EXPECT_EQ(sink.mainChanges.size(), 1u);
	// Adding instruments sends signals but no packet; packets come from the worker's step.
	EXPECT_EQ(sink.count(), 0u);

	const auto list = stream.instruments();
	ASSERT_EQ(list.size(), 3u);
	EXPECT_EQ(list[0].id.name(), "OscillatingDevice");
	EXPECT_EQ(list[1].id.name(), "SweepDevice");
	EXPECT_EQ(list[2].id.name(), "ConstantDevice");
	for (const auto& i : list)
	{
		EXPECT_TRUE(i.active);
		EXPECT_EQ(i.id.modelNumber(), "");
	}

	EXPECT_TRUE(stream.removeDevice("faketrk-1"));
	EXPECT_EQ(sink.instrumentsChanged, 4);
	// The lowest free number is used again: with 0 and 2 in use, the new device gets 1.
	EXPECT_EQ(stream.addDevice(ConstantDevice::createDefault()), "faketrk-1");

	{
		Quellmar::Test::LogCapture log;
		EXPECT_FALSE(stream.removeDevice("faketrk-7"));
		EXPECT_EQ(log.count(Log::Error, "ThreadSafeInstruments", "remove: Instrument with ID faketrk-7 not found"), 1);
		// An empty ID is treated like an unknown one, and the message then shows nothing between
		// its two spaces.
		EXPECT_FALSE(stream.removeDevice(""));
		EXPECT_EQ(log.count(Log::Error, "ThreadSafeInstruments", "remove: Instrument with ID  not found"), 1);
		// A null device is not added, and the empty string is the sign of that.
		EXPECT_EQ(stream.addDevice(nullptr), "");
	}
	EXPECT_EQ(idsOf(stream), (std::vector<std::string>{"faketrk-0", "faketrk-1", "faketrk-2"}));
	// Three additions, one removal and one more addition make five. The refused calls in the block
	// above announced nothing.
	EXPECT_EQ(sink.instrumentsChanged, 5);

	// Removing the main instrument moves the main role on.
	EXPECT_TRUE(stream.removeDevice("faketrk-0"));
	// The role goes to the first remaining instrument in ID order.
	EXPECT_EQ(stream.mainInstrumentId(), "faketrk-1");
	EXPECT_EQ(sink.mainChanges.back(), "faketrk-1");

	// Byte order: faketrk-10 sorts before faketrk-2, yet addDevice answers the new ID.
	for (int i = 0; i < 8; ++i)
		stream.addDevice(ConstantDevice::createDefault());
	// Before the loop 1 and 2 were in use, so its eight devices took 0 and 3 to 9. The first free
	// number is now 10.
	EXPECT_EQ(stream.addDevice(ConstantDevice::createDefault()), "faketrk-10");
	EXPECT_EQ(idsOf(stream).back(), "faketrk-9");

	const auto copies = stream.devicesCopy();
	// Eleven devices, numbers 0 to 10.
	ASSERT_EQ(copies.size(), 11u);
	ASSERT_TRUE(copies.at("faketrk-1"));
	// This ID first belonged to a sweep; after its removal it went to a constant device, and the
	// copy must show the new owner.
	EXPECT_EQ(copies.at("faketrk-1")->deviceTypeName(), "ConstantDevice");
}

// Covers reading and writing one device by its ID. Name and active state belong to the instrument,
// not to the device, yet they can be changed through the same block.
TEST(FakeTrackingStream, ConfigureDeviceAndConfigurationDevice)
{
	ProbeStream stream;
	const std::string id = stream.addDevice(SweepDevice::createDefault());

	Properties written;
	stream.configurationDevice(id, &written);
	EXPECT_EQ(written.name(), "SweepDevice");
	// The block for a single device ends with the name and has no "enabled", unlike the block
	// written for the whole stream, which has both.
	EXPECT_EQ(keysOf(written).back(), "name");
	EXPECT_FALSE(written.hasParam("enabled"));

	stream.setInstrumentName(id, "Probe");
	// Connected after the addition and the first rename, so its counter starts at zero for the
	// steps below.
	Sink sink(stream);
	Properties speedOnly;
	speedOnly.setParam("speed", 0.5);
	stream.configureDevice(id, &speedOnly);
	auto instrument = stream.queryInstrument(id);
	ASSERT_TRUE(instrument);
	EXPECT_EQ(instrument->id.name(), "Probe");
	EXPECT_TRUE(instrument->active);
	EXPECT_EQ(stream.devicesCopy().at(id)->speed.value(), 0.5);
	// A changed device value is not announced, since neither the list nor a name is affected.
	EXPECT_EQ(sink.instrumentsChanged, 0);

	// A rename is announced, so tables and boxes follow.
	Properties rename;
	rename.setParam("name", std::string("Needle"));
	rename.setParam("enabled", false);
	stream.configureDevice(id, &rename);
	EXPECT_EQ(stream.queryInstrument(id)->id.name(), "Needle");
	EXPECT_FALSE(stream.queryInstrument(id)->active);
	// Name and active state change in one block and lead to one announcement, not two.
	EXPECT_EQ(sink.instrumentsChanged, 1);

	// Unknown IDs change nothing and leave the block untouched.
	Properties untouched;
	stream.configurationDevice("faketrk-5", &untouched);
	EXPECT_TRUE(untouched.name().empty());
	EXPECT_TRUE(untouched.params().empty());
	// With an unknown ID the rename has no target, so no instrument is changed or created.
	stream.configureDevice("faketrk-5", &rename);
	stream.configureDevice(id, nullptr);
	stream.configurationDevice(id, nullptr);
	EXPECT_EQ(stream.instruments().size(), 1u);

	// Bad values name their key and keep the instrument as it was.
	Properties bad;
	bad.setParam("enabled", std::string("maybe"));
	bad.setParam("center", std::string("here"));
	Quellmar::Test::LogCapture log;
	stream.configureDevice(id, &bad);
	// Both faults are reported; the first bad key does not keep the second from being looked at.
	EXPECT_TRUE(log.containsFragment("\"enabled\""));
	EXPECT_TRUE(log.containsFragment("\"center\""));
	// At t = 0 the speed, changed to 0.5 above, has no influence on the pose. Comparing with a new
	// default device therefore checks that the center was kept.
	EXPECT_EQ(stream.devicesCopy().at(id)->matrix(0.0), SweepDevice::createDefault()->matrix(0.0));
	EXPECT_EQ(stream.queryInstrument(id)->id.name(), "Needle");
	// The unreadable "enabled" must not switch the instrument back on; it was turned off by the
	// rename block.
	EXPECT_FALSE(stream.queryInstrument(id)->active);
}

TEST(FakeTrackingStream, WrittenConfigurationOfTheDefaultDevices)
{
	ProbeStream oscillating;
	oscillating.addDevice(OscillatingDevice::createDefault());
	Properties p;
	oscillating.configuration(&p);
	// The stream writes one value of its own; the devices go into a nested block.
	EXPECT_EQ(keysOf(p), std::vector<std::string>{"fps"});
	EXPECT_EQ(read<double>(p, "fps"), 30.0);
	const Properties* devices = p.subProperties("Devices");
	// Must hold before the pointer is used on the next lines.
	ASSERT_TRUE(devices);
	ASSERT_EQ(devices->subPropertiesCount(), 1);
	const Properties* block = devices->subProperties().front();
	EXPECT_EQ(block->name(), "OscillatingDevice");
	// Device values come first, then the name and active state that belong to the instrument.
	EXPECT_EQ(keysOf(*block), (std::vector<std::string>{"speed", "center", "axis", "minimumQuality", "name", "enabled"}));
	EXPECT_EQ(read<double>(*block, "speed"), 1.0);
	EXPECT_EQ(read<Eigen::Vector3d>(*block, "center"), Eigen::Vector3d(0, 0, 0));
	EXPECT_EQ(read<Eigen::Vector3d>(*block, "axis"), Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(read<double>(*block, "minimumQuality"), 0.0);
	EXPECT_EQ(read<std::string>(*block, "name"), "OscillatingDevice");
	EXPECT_TRUE(read<bool>(*block, "enabled"));

	ProbeStream sweep;
	sweep.addDevice(SweepDevice::createDefault());
	Properties q;
	sweep.configuration(&q);
	const Properties* sweepBlock = q.subProperties("Devices")->subProperties().front();
	EXPECT_EQ(sweepBlock->name(), "SweepDevice");
	// The same two keys close the block here too, after the seven values of the sweep.
	EXPECT_EQ(keysOf(*sweepBlock), (std::vector<std::string>{"speed", "center", "rotationAxis", "translationAxis", "translationAmplitude", "angleAmplitude", "baseAngle", "name", "enabled"}));
	EXPECT_DOUBLE_EQ(read<double>(*sweepBlock, "speed"), 0.1);
	EXPECT_EQ(read<Eigen::Vector3d>(*sweepBlock, "center"), Eigen::Vector3d(0, 0, 0));
	EXPECT_EQ(read<Eigen::Vector3d>(*sweepBlock, "rotationAxis"), Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(read<Eigen::Vector3d>(*sweepBlock, "translationAxis"), Eigen::Vector3d(0, 1, 0));
	EXPECT_EQ(read<double>(*sweepBlock, "translationAmplitude"), 2.0);
	EXPECT_DOUBLE_EQ(read<double>(*sweepBlock, "angleAmplitude"), 22.5);
	EXPECT_EQ(read<double>(*sweepBlock, "baseAngle"), 0.0);
	EXPECT_EQ(read<std::string>(*sweepBlock, "name"), "SweepDevice");
	EXPECT_TRUE(read<bool>(*sweepBlock, "enabled"));
}

// Reading a "Devices" block replaces the present instruments instead of adding to them. The new
// ones are ordered by type and numbered from 0, so an ID from before the call may belong to
// another device afterwards.
TEST(FakeTrackingStream, ReadingDevicesRegroupsAndRenumbers)
{
	ProbeStream stream;
	// Must be gone afterwards; the new list holds two instruments, and neither is a constant
	// device.
	stream.addDevice(ConstantDevice::createDefault());
	Sink sink(stream);
	Properties p;
	Properties* devices = p.addSubProperties("Devices");
	Properties* sweep = devices->addSubProperties("SweepDevice");
	sweep->setParam("translationAmplitude", 7.0);
	sweep->setParam("enabled", false);
	// An unknown type is skipped and named in the log, but below error level, and the blocks after
	// it are still read.
	devices->addSubProperties("Tracker")->setParam("speed", 2.0);
	// No "enabled": active, whatever the block before said.
	devices->addSubProperties("OscillatingDevice")->setParam("name", std::string("Pointer"));
	Quellmar::Test::LogCapture log;
	stream.configure(&p);
	EXPECT_TRUE(log.containsFragment("\"Tracker\"")) << log.dump();
	EXPECT_EQ(log.atLeast(Log::Error).size(), 0u);

	const auto list = stream.instruments();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].id.ID(), "faketrk-0");
	// The oscillating device was written last yet is listed first: types are read group by group,
	// and numbers follow that order.
	EXPECT_EQ(list[0].id.name(), "Pointer");
	EXPECT_TRUE(list[0].active);
	EXPECT_EQ(list[1].id.ID(), "faketrk-1");
	EXPECT_EQ(list[1].id.name(), "SweepDevice");
	EXPECT_FALSE(list[1].active);
	EXPECT_EQ(stream.mainInstrumentId(), "faketrk-0");
	const auto copies = stream.devicesCopy();
	EXPECT_EQ(copies.at("faketrk-0")->deviceTypeName(), "OscillatingDevice");
	// The cast relies on number 1 being the sweep, which the name check above has shown.
	EXPECT_EQ(static_cast<const SweepDevice&>(*copies.at("faketrk-1")).translationAmplitude, 7.0);
	// At least one announcement is required; how many a replacement sends is left open.
	EXPECT_GE(sink.instrumentsChanged, 1);

	// An inactive block first, then one without "enabled": still active.
	Properties order;
	Properties* d2 = order.addSubProperties("Devices");
	d2->addSubProperties("ConstantDevice")->setParam("enabled", false);
	// A second block of the same name makes a second device and does not overwrite the first.
	d2->addSubProperties("ConstantDevice");
	stream.configure(&order);
	ASSERT_EQ(stream.instruments().size(), 2u);
	// Within one type the order of the blocks is kept, so the inactive device stays first.
	EXPECT_FALSE(stream.instruments()[0].active);
	EXPECT_TRUE(stream.instruments()[1].active);

	// Without "Devices" only the rate changes; an empty "Devices" removes everything.
	const int before = sink.instrumentsChanged;
	Properties rate;
	rate.setParam("fps", 50.0);
	stream.configure(&rate);
	EXPECT_EQ(stream.fps.value(), 50.0);
	EXPECT_EQ(stream.instruments().size(), 2u);
	// A block without "Devices" leaves the instruments alone and therefore announces nothing.
	EXPECT_EQ(sink.instrumentsChanged, before);
	Properties empty;
	empty.addSubProperties("Devices");
	const std::size_t mainChanges = sink.mainChanges.size();
	stream.configure(&empty);
	EXPECT_EQ(stream.instruments().size(), 0u);
	// Two instruments go at once with a single announcement.
	EXPECT_EQ(sink.instrumentsChanged, before + 1);
	EXPECT_EQ(sink.mainChanges.size(), mainChanges + 1);
	// The empty ID tells listeners that no main instrument is left.
	EXPECT_EQ(sink.mainChanges.back(), "");
	// Null blocks must simply be accepted by both calls.
	stream.configure(nullptr);
	stream.configuration(nullptr);
}

// Writes a stream with mixed types, a changed name and an inactive device, reads it into a second
// stream, and compares them by how the devices behave.
TEST(FakeTrackingStream, ConfigurationRoundTrip)
{
	ProbeStream source;
	source.fps.setValue(75.0);
	// Added in the reverse of the reading order as far as the constant device goes, so that
	// regrouping really changes the IDs.
	source.addDevice(ConstantDevice::createDefault());                         // faketrk-0
	source.addDevice(std::make_unique<SweepDevice>(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 1, 0), 3.5, 1.0, -0.5, 0.7));   // faketrk-1
	auto oscillating = OscillatingDevice::createDefault();
	oscillating->minimumQuality = 0.2;
	oscillating->center = Eigen::Vector3d(-4, 0, 9);
	source.addDevice(std::move(oscillating));                                   // faketrk-2
	source.setInstrumentName("faketrk-1", "Sweeper");
	source.setInstrumentActive("faketrk-0", false);
	Properties written;
	source.configuration(&written);

	ProbeStream target;
	target.configure(&written);
	EXPECT_EQ(target.fps.value(), 75.0);
	const auto list = target.instruments();
	ASSERT_EQ(list.size(), 3u);
	// Regrouped: oscillating, sweep, constant.
	EXPECT_EQ(list[0].id.name(), "OscillatingDevice");
	EXPECT_EQ(list[1].id.name(), "Sweeper");
	EXPECT_EQ(list[2].id.name(), "ConstantDevice");
	EXPECT_TRUE(list[0].active);
	EXPECT_TRUE(list[1].active);
	EXPECT_FALSE(list[2].active);
	const auto sourceDevices = source.devicesCopy();
	const auto targetDevices = target.devicesCopy();
	// Pairs each source ID with its new one. Oscillating devices come first, so number 2 becomes
	// 0; the constant one moves from 0 to 2; the sweep stays at 1.
	const std::vector<std::pair<std::string, std::string>> pairs = {{"faketrk-2", "faketrk-0"}, {"faketrk-1", "faketrk-1"}, {"faketrk-0", "faketrk-2"}};
	for (const auto& [from, to] : pairs)
	{
		for (double t : {0.0, 1.0, 9.5})
		{
			// Poses and qualities are compared with a small tolerance, because the sweep's angles
			// were turned into degrees and back.
			EXPECT_LT((sourceDevices.at(from)->matrix(t) - targetDevices.at(to)->matrix(t)).norm(), 1e-12) << from;
			EXPECT_NEAR(sourceDevices.at(from)->quality(t), targetDevices.at(to)->quality(t), 1e-12);
		}
	}
	Properties again;
	target.configuration(&again);
	ProbeStream third;
	third.configure(&again);
	Properties once_more;
	third.configuration(&once_more);
	// The first written block is in the old order and would not match. From the second on the
	// order is settled, so another trip must change nothing.
	EXPECT_TRUE(again == once_more);
}

// Frame times are counted from the frame period, not from the wall clock, so the exact stamps can
// be given in advance.
TEST(FakeTrackingStream, FramesCarrySimulatedTime)
{
	auto stream = std::make_unique<ProbeStream>();
	stream->addDevice(OscillatingDevice::createDefault());
	Sink sink(*stream);
	// Opened but not started: the frames come from the calls to `work()` below, and exactly five
	// are expected.
	ASSERT_TRUE(stream->openAsync().get());
	for (int i = 0; i < 5; ++i)
		stream->work();
	ASSERT_EQ(sink.count(), 5u);
	// Frame n is stamped n * 33,333 microseconds, cut to milliseconds: the fourth at 99,999 gives
	// 99, the fifth at 133,332 gives 133. Adding up rounded steps of 33 would give 132.
	const std::vector<std::uint64_t> expected = {0, 33, 66, 99, 133};
	for (std::size_t i = 0; i < expected.size(); ++i)
	{
		const auto packet = sink.packet(i);
		ASSERT_TRUE(packet);
		EXPECT_EQ(packet->timestampDevice(), expected[i]);
		ASSERT_EQ(packet->instruments().size(), 1u);
		// An active instrument carries the same stamp as its packet.
		EXPECT_EQ(packet->instruments()[0].timestamp, expected[i]);
		// The arrival time is separate from the simulated one and is set even on the first frame,
		// whose device stamp is 0.
		EXPECT_GT(packet->timestampArrival(), 0u);
	}
	// The first frame is the pose at t = 0.
	EXPECT_LT((translationOf(sink.packet(0)->instruments()[0].pose) - Eigen::Vector3d(0, 25, 0)).norm(), 1e-12);
	EXPECT_EQ(sink.packet(0)->instruments()[0].quality, 1.0);

	// Close and open restart the clock.
	ASSERT_TRUE(stream->closeAsync().get());
	ASSERT_TRUE(stream->openAsync().get());
	stream->work();
	// Index 5 is the sixth packet, the first after opening again.
	EXPECT_EQ(sink.packet(5)->timestampDevice(), 0u);
	ASSERT_TRUE(stream->closeAsync().get());
}

// Here the real worker makes the frames. Stopping pauses simulated time, while closing and opening
// sets it back to zero.
TEST(FakeTrackingStream, StopAndStartContinueTheClockOnTheWorker)
{
	auto stream = std::make_unique<ProbeStream>();
	// 200 frames a second make a period of exactly 5 ms, so neighbouring stamps always differ by 5
	// with no rounding.
	stream->fps.setValue(200.0);
	stream->addDevice(ConstantDevice::createDefault());
	Sink sink(*stream);
	ASSERT_TRUE(stream->openAsync().get());
	ASSERT_TRUE(stream->startAsync().get());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sink.count() >= 3; }, 10s));
	ASSERT_TRUE(stream->stopAsync().get());
	// Counted after the stop has completed and before the next start, so `stopped` is also the
	// index of the first packet after the restart.
	const std::size_t stopped = sink.count();
	const std::uint64_t last = sink.packet(stopped - 1)->timestampDevice();
	for (std::size_t i = 1; i < stopped; ++i)
		EXPECT_EQ(sink.packet(i)->timestampDevice() - sink.packet(i - 1)->timestampDevice(), 5u);
	ASSERT_TRUE(stream->startAsync().get());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sink.count() > stopped; }, 10s));
	// The time spent stopped is not added; the next frame is one period later.
	EXPECT_EQ(sink.packet(stopped)->timestampDevice(), last + 5);
	ASSERT_TRUE(stream->stopAsync().get());
	ASSERT_TRUE(stream->closeAsync().get());
	ASSERT_TRUE(stream->openAsync().get());
	ASSERT_TRUE(stream->startAsync().get());
	const std::size_t reopened = sink.count();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sink.count() > reopened; }, 10s));
	EXPECT_EQ(sink.packet(reopened)->timestampDevice(), 0u);
	// Closed while still running, without a stop beforehand.
	ASSERT_TRUE(stream->closeAsync().get());
}

// An inactive instrument stays in the packets with its last pose and stamp, while active ones go
// on.
TEST(FakeTrackingStream, InactiveInstrumentsKeepTheirPoseAndStamp)
{
	auto stream = std::make_unique<ProbeStream>();
	stream->addDevice(OscillatingDevice::createDefault());   // faketrk-0
	stream->addDevice(SweepDevice::createDefault());         // faketrk-1
	Sink sink(*stream);
	ASSERT_TRUE(stream->openAsync().get());
	stream->work();
	stream->work();
	// A copy of the state after two frames, at 0 and 33 ms. It has to be a copy, because the
	// comparison needs the values from before the following frames.
	const TrackingInstrument frozen = *stream->queryInstrument("faketrk-1");
	stream->setInstrumentActive("faketrk-1", false);
	stream->work();
	stream->work();
	ASSERT_EQ(sink.count(), 4u);
	// The fourth frame, two after the instrument was switched off.
	const auto packet = sink.packet(3);
	ASSERT_EQ(packet->instruments().size(), 2u);
	// The active instrument has moved on to 3 * 33,333 microseconds, cut to 99 ms, while the other
	// still shows 33.
	EXPECT_EQ(packet->instruments()[0].timestamp, 99u);
	EXPECT_EQ(packet->instruments()[1].timestamp, frozen.timestamp);
	// Exact equality, since the old pose is passed on and not computed again.
	EXPECT_EQ(packet->instruments()[1].pose, frozen.pose);
	EXPECT_EQ(frozen.timestamp, 33u);

	stream->setInstrumentActive("faketrk-0", false);
	const auto result = stream->work();
	EXPECT_EQ(sink.count(), 4u);   // nothing active: no packet, still scheduled
	// The worker must go on asking for its next call, so that frames resume once an instrument is
	// switched on again.
	EXPECT_TRUE(result.keepWorking);
	EXPECT_TRUE(result.nextCall);
	ASSERT_TRUE(stream->closeAsync().get());
}
