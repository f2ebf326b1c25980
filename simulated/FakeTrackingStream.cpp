/*
 * Simulates tracked instruments whose poses and qualities are computed from a virtual clock. Each
 * instrument in the store carries a Device, and doWork asks every active one for its matrix and
 * quality at the current simulated time, emits the signals and advances the clock by one period.
 * Devices are added singly through addDevice or replaced as a whole by configure, and
 * configuration writes the blocks that configure reads. Store changes return flags, which are
 * passed on as signals once the change is complete. The worker takes the frame rate from
 * m_acceptedFps, which receives only checked values.
 */
#include "simulated/FakeTrackingStream.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/geometry/Math.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar
{
	template class ThreadSafeInstruments<FakeTrackingStream::Device>;

	namespace
	{
		const char* const kFakeTrackingStreamCategory = "FakeTrackingStream";
		const char* const g_idPrefix = "faketrk-";
		constexpr double g_minFps = 1.0;
		constexpr double g_maxFps = 1000.0;
		constexpr double g_pi = 3.14159265358979323846;

		/// Zero when the squared length is not greater than 0.
		bool isZero(const Eigen::Vector3d& v) { return !(v.squaredNorm() > 0.0); }

		// Angles are held in radians and appear in degrees in the configuration; these two helpers
		// convert at that border.
		double toDegrees(double radians) { return 180.0 * radians / g_pi; }
		double toRadians(double degrees) { return degrees * g_pi / 180.0; }

		/// The device kinds in the order a configuration is read.
		const char* const g_kindsInReadingOrder[] = {"OscillatingDevice", "SweepDevice", "ConstantDevice"};
	}

	// ---------------------------------------------------------------- Device

	FakeTrackingStream::Device::Device(const Eigen::Vector3d& centerValue, double speedValue)
		: speed("speed", 5.0, this)
		, center(centerValue)
	{
		speed.setValue(speedValue);
	}

	FakeTrackingStream::Device::~Device() = default;

	// Returns true only when out was written. A missing key is silent, while an unreadable or
	// non-finite value is logged; in both cases out keeps its old content, so callers may ignore
	// the result.
	bool FakeTrackingStream::Device::readValue(const Properties& properties, const std::string& key, double& out) const
	{
		if (!properties.hasParam(key))
			return false;
		// Read into a local first, so that a failed or non-finite read cannot disturb out.
		double value = 0.0;
		if (!properties.param(key, value))
		{
			QLM_LOG_ERROR(kFakeTrackingStreamCategory, deviceTypeName() + ": refusing \"" + key + "\": not a number; keeping " + std::to_string(out));
			return false;
		}
		if (!std::isfinite(value))
		{
			QLM_LOG_ERROR(kFakeTrackingStreamCategory, deviceTypeName() + ": refusing \"" + key + "\": not finite; keeping " + std::to_string(out));
			return false;
		}
		out = value;
		return true;
	}

	bool FakeTrackingStream::Device::readValue(const Properties& properties, const std::string& key, Eigen::Vector3d& out) const
	{
		if (!properties.hasParam(key))
			return false;
		Eigen::Vector3d value = Eigen::Vector3d::Zero();
		if (!properties.param(key, value))
		{
			QLM_LOG_ERROR(kFakeTrackingStreamCategory, deviceTypeName() + ": refusing \"" + key + "\": not a 3-vector; keeping the previous value");
			return false;
		}
		// One infinite or NaN component refuses the whole vector; it is never taken in part.
		if (!value.allFinite())
		{
			QLM_LOG_ERROR(kFakeTrackingStreamCategory, deviceTypeName() + ": refusing \"" + key + "\": not finite; keeping the previous value");
			return false;
		}
		out = value;
		return true;
	}

	void FakeTrackingStream::Device::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// The base would take any readable number; the speed is checked here instead.
		double value = speed.value();
		if (readValue(*properties, "speed", value))
			speed.setValue(value);
		readValue(*properties, "center", center);
		// The kind reads its own keys last, after the speed and centre common to the kinds.
		configureKind(*properties);
	}

	void FakeTrackingStream::Device::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		// The centre is a plain member and not a parameter, so it is written by hand under the key
		// that configure reads.
		properties->setParam("center", center);
		configurationOfKind(*properties);
	}

	// ---------------------------------------------------------------- SweepDevice

	FakeTrackingStream::SweepDevice::SweepDevice(const Eigen::Vector3d& centerValue, const Eigen::Vector3d& rotationAxisValue,
		const Eigen::Vector3d& translationAxisValue, double translationAmplitudeValue, double angleAmplitudeValue, double baseAngleValue,
		double speedValue)
		: Device(centerValue, speedValue)
		, rotationAxis(rotationAxisValue)
		, translationAxis(translationAxisValue)
		, translationAmplitude(translationAmplitudeValue)
		, angleAmplitude(angleAmplitudeValue)
		, baseAngle(baseAngleValue)
	{
	}

	std::unique_ptr<FakeTrackingStream::SweepDevice> FakeTrackingStream::SweepDevice::createDefault()
	{
		// Swings 2 units along y and pi / 8, or 22.5 degrees, about x. At speed 0.1 a full swing
		// takes 2 pi / 0.1, about 63 simulated seconds.
		return std::make_unique<SweepDevice>(Eigen::Vector3d::Zero(), Eigen::Vector3d(1.0, 0.0, 0.0), Eigen::Vector3d(0.0, 1.0, 0.0), 2.0,
			g_pi / 8.0, 0.0, 0.1);
	}

	// The caller owns the returned copy.
	FakeTrackingStream::SweepDevice* FakeTrackingStream::SweepDevice::clone() const { return new SweepDevice(*this); }

	double FakeTrackingStream::SweepDevice::quality(double) const { return 1.0; }

	// One sine drives shift and angle together, so both reach their extremes at the same moment.
	// With the default device at t = 15.7 the sine is about 1, which gives the position (0, -2, 0)
	// and a turn of 22.5 degrees.
	Eigen::Matrix4d FakeTrackingStream::SweepDevice::matrix(double t) const
	{
		const double s = std::sin(t * speed.value());
		// The translation axis is not normalised: an axis of length 2 doubles the amplitude.
		const Eigen::Vector3d p = center - s * translationAmplitude * translationAxis;
		// A zero axis gives no direction to turn about, so only the shift remains. An axis with a
		// NaN component takes this path too.
		if (isZero(rotationAxis))
			return Math::translationMatrix(p);
		// With the rotation on the right, the device turns about its own origin and is then moved
		// to p; the other order would swing it around the world origin.
		return Math::translationMatrix(p) * Math::rotationMatrix(rotationAxis, s * angleAmplitude + baseAngle);
	}

	std::string FakeTrackingStream::SweepDevice::deviceTypeName() const { return "SweepDevice"; }

	void FakeTrackingStream::SweepDevice::configureKind(const Properties& properties)
	{
		readValue(properties, "rotationAxis", rotationAxis);
		readValue(properties, "translationAxis", translationAxis);
		readValue(properties, "translationAmplitude", translationAmplitude);
		// Preloaded in degrees so that a refusal logs the kept angle in the unit of the
		// configuration. The member is converted back only after a successful read, which spares
		// it a rounding round trip.
		double degrees = toDegrees(angleAmplitude);
		if (readValue(properties, "angleAmplitude", degrees))
			angleAmplitude = toRadians(degrees);
		degrees = toDegrees(baseAngle);
		if (readValue(properties, "baseAngle", degrees))
			baseAngle = toRadians(degrees);
	}

	void FakeTrackingStream::SweepDevice::configurationOfKind(Properties& properties) const
	{
		properties.setParam("rotationAxis", rotationAxis);
		properties.setParam("translationAxis", translationAxis);
		properties.setParam("translationAmplitude", translationAmplitude);
		// Written in degrees to match configureKind: pi / 8 is stored as 22.5 and read back as pi
		// / 8.
		properties.setParam("angleAmplitude", toDegrees(angleAmplitude));
		properties.setParam("baseAngle", toDegrees(baseAngle));
	}

	// ---------------------------------------------------------------- OscillatingDevice

	FakeTrackingStream::OscillatingDevice::OscillatingDevice(const Eigen::Vector3d& centerValue, const Eigen::Vector3d& axisValue, double speedValue)
		: Device(centerValue, speedValue)
		, axis(axisValue)
	{
	}

	std::unique_ptr<FakeTrackingStream::OscillatingDevice> FakeTrackingStream::OscillatingDevice::createDefault()
	{
		return std::make_unique<OscillatingDevice>(Eigen::Vector3d::Zero(), Eigen::Vector3d(1.0, 0.0, 0.0), 1.0);
	}

	FakeTrackingStream::OscillatingDevice* FakeTrackingStream::OscillatingDevice::clone() const { return new OscillatingDevice(*this); }

	double FakeTrackingStream::OscillatingDevice::quality(double t) const
	{
		if (isZero(axis))
			return 1.0;
		// Moves between 1 and minimumQuality: 1 at t = 0, the minimum near t = 15.7 and 1 again
		// near 31.4. The device's speed has no part in it.
		return minimumQuality + (1.0 - minimumQuality) * std::abs(std::cos(t / 10.0));
	}

	Eigen::Matrix4d FakeTrackingStream::OscillatingDevice::matrix(double t) const
	{
		// Without an axis the device stands still at the identity pose, and quality is a constant
		// 1 to match.
		if (isZero(axis))
			return Eigen::Matrix4d::Identity();
		// The position runs on an ellipse around the centre, 5 units along x and 25 along y, once
		// per 2 pi of phase. The rotation uses a tenth of the phase and so needs ten rounds for
		// one full turn. At t = 0 the position is the centre plus (0, 25, 0).
		const double phase = t * speed.value();
		const Eigen::Matrix4d rotation = Math::rotationMatrix(axis, phase / 10.0);
		const Eigen::Vector3d p = center + Eigen::Vector3d(5.0 * std::sin(phase), 25.0 * std::cos(phase), 0.0);
		return Math::translationMatrix(p) * rotation;
	}

	std::string FakeTrackingStream::OscillatingDevice::deviceTypeName() const { return "OscillatingDevice"; }

	void FakeTrackingStream::OscillatingDevice::configureKind(const Properties& properties)
	{
		readValue(properties, "axis", axis);
		readValue(properties, "minimumQuality", minimumQuality);
	}

	void FakeTrackingStream::OscillatingDevice::configurationOfKind(Properties& properties) const
	{
		properties.setParam("axis", axis);
		properties.setParam("minimumQuality", minimumQuality);
	}

	// ---------------------------------------------------------------- ConstantDevice

	FakeTrackingStream::ConstantDevice::ConstantDevice(const Eigen::Vector3d& centerValue)
		: Device(centerValue, 0.0)
	{
	}

	std::unique_ptr<FakeTrackingStream::ConstantDevice> FakeTrackingStream::ConstantDevice::createDefault()
	{
		return std::make_unique<ConstantDevice>(Eigen::Vector3d::Zero());
	}

	FakeTrackingStream::ConstantDevice* FakeTrackingStream::ConstantDevice::clone() const { return new ConstantDevice(*this); }

	double FakeTrackingStream::ConstantDevice::quality(double) const { return qualityValue; }

	// Time and speed are ignored, so the pose changes only when the centre does.
	Eigen::Matrix4d FakeTrackingStream::ConstantDevice::matrix(double) const { return Math::translationMatrix(center); }

	std::string FakeTrackingStream::ConstantDevice::deviceTypeName() const { return "ConstantDevice"; }

	void FakeTrackingStream::ConstantDevice::configureKind(const Properties& properties)
	{
		readValue(properties, "quality", qualityValue);
	}

	void FakeTrackingStream::ConstantDevice::configurationOfKind(Properties& properties) const
	{
		properties.setParam("quality", qualityValue);
	}

	// ---------------------------------------------------------------- FakeTrackingStream

	std::unique_ptr<FakeTrackingStream::Device> FakeTrackingStream::createDefaultDevice(const std::string& deviceTypeName)
	{
		// These names must match each kind's deviceTypeName, the reading-order table and the check
		// in configure; a new kind has to be added in all of these places. An unknown name yields
		// null.
		if (deviceTypeName == "OscillatingDevice")
			return OscillatingDevice::createDefault();
		if (deviceTypeName == "SweepDevice")
			return SweepDevice::createDefault();
		if (deviceTypeName == "ConstantDevice")
			return ConstantDevice::createDefault();
		return nullptr;
	}

	FakeTrackingStream::FakeTrackingStream(const std::string& name)
		: TrackingStream(name)
		, fps("fps", 30.0, this)
	{
		// The attributes only describe the range; onFpsChanged enforces it.
		fps.setAttribute("min", std::to_string(g_minFps));
		fps.setAttribute("max", std::to_string(g_maxFps));
		auto store = std::make_unique<ThreadSafeInstruments<Device>>();
		// The raw pointer is taken before the store is moved into the base class. It gives typed
		// access to the devices and does not own the store.
		m_devices = store.get();
		replaceInstrumentStore(std::move(store));
		m_fpsConnection = fps.signalValueChanged.connect([this] { onFpsChanged(); });
	}

	FakeTrackingStream::~FakeTrackingStream()
	{
		// Closed first, while the device store and the accepted rate used by doWork still exist.
		closeForDestruction();
		if (m_fpsConnection)
			m_fpsConnection->disconnect();
	}

	std::int64_t FakeTrackingStream::periodMicroseconds(double framesPerSecond)
	{
		// Tested before the clamp, because NaN compares false with everything and would pass
		// through min and max. A non-finite rate counts as 1 frame per second.
		double rate = std::isfinite(framesPerSecond) ? framesPerSecond : g_minFps;
		rate = std::min(std::max(rate, g_minFps), g_maxFps);
		// The fraction is dropped: 30 frames per second give 33333 microseconds, 1000 give 1000,
		// and 0.5 is first raised to 1 and gives 1000000.
		return static_cast<std::int64_t>(1000000.0 / rate);
	}

	void FakeTrackingStream::onFpsChanged()
	{
		// Restoring the old rate below triggers this handler again, and the flag stops that second
		// pass.
		if (m_restoringFps)
			return;
		const double value = fps.value();
		if (std::isfinite(value) && value >= g_minFps && value <= g_maxFps)
		{
			m_acceptedFps.store(value);
			return;
		}
		// If 30 was accepted and the parameter is set to 2000, the parameter goes back to 30. The
		// worker never sees 2000, since it reads only m_acceptedFps.
		const double kept = m_acceptedFps.load();
		QLM_LOG_ERROR(kFakeTrackingStreamCategory, "Refusing \"fps\" " + std::to_string(value) + ": the frame rate must be between 1 and 1000; keeping " + std::to_string(kept));
		m_restoringFps = true;
		fps.setValue(kept);
		m_restoringFps = false;
	}

	bool FakeTrackingStream::openImpl()
	{
		// The clock restarts on opening and not on starting, so a stream that is stopped and
		// started again continues its motion where it left off.
		m_simulatedMicroseconds = 0;
		return true;
	}

	bool FakeTrackingStream::startImpl() { return true; }
	bool FakeTrackingStream::stopImpl() { return true; }
	bool FakeTrackingStream::closeImpl() { return true; }

	Stream::WorkResult FakeTrackingStream::doWork()
	{
		const std::chrono::microseconds period(periodMicroseconds(m_acceptedFps.load()));
		const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
		// Seconds of simulated time for the devices; milliseconds (fraction dropped) for the stamps.
		const double t = static_cast<double>(m_simulatedMicroseconds) * 1e-6;
		// After one frame at 30 frames per second the clock holds 33333, which gives t = 0.033333
		// and the stamp 33. The sum itself stays in whole microseconds, so the dropped fractions
		// do not add up.
		const auto stamp = static_cast<std::uint64_t>(m_simulatedMicroseconds / 1000);

		const auto flags = m_devices->modifyAll([t, stamp](const std::string&, TrackingInstrument& instrument, Device& device) {
			// An inactive instrument keeps its last pose, quality and stamp. The clock runs on
			// meanwhile, so once active again it jumps to the pose for the current time.
			if (!instrument.active)
				return;
			instrument.pose = device.matrix(t);
			instrument.quality = device.quality(t);
			instrument.timestamp = stamp;
		});
		// A slot may have stopped, closed or destroyed the stream.
		if (!emitProducerSignals(flags))
			return WorkResult();

		// The clock advances by the nominal period, whatever the real delay of this call.
		m_simulatedMicroseconds += period.count();
		WorkResult result;
		// Measured from the start of the call, so the time spent in devices and slots is not added
		// to the period.
		result.nextCall = now + period;
		result.keepWorking = true;
		return result;
	}

	std::string FakeTrackingStream::addDevice(std::unique_ptr<Device> device)
	{
		if (!device)
		{
			QLM_LOG_ERROR(kFakeTrackingStreamCategory, "addDevice: no device given");
			return std::string();
		}
		// Only the GUI thread adds and removes instruments, so the new ID is the one that was missing.
		std::set<std::string> before;
		for (const TrackingInstrument& instrument : m_devices->instruments())
			before.insert(instrument.id.ID());
		// Asked for before the call below, which moves the device away.
		const std::string typeName = device->deviceTypeName();
		const auto flags = m_devices->createWithPrefix(g_idPrefix, typeName, std::move(device), std::string(), true);
		std::string added;
		for (const TrackingInstrument& instrument : m_devices->instruments())
			if (before.count(instrument.id.ID()) == 0)
				added = instrument.id.ID();
		// Emitted only once the new ID is known, so a slot that adds or removes instruments cannot
		// alter the returned value.
		emitSignals(flags);
		return added;
	}

	bool FakeTrackingStream::removeDevice(const std::string& id)
	{
		const auto flags = m_devices->remove(id);
		emitSignals(flags);
		// True only when the store reports a changed set of instruments.
		return flags.testFlag(InstrumentModification::InstrumentsChanged);
	}

	void FakeTrackingStream::configureDevice(const std::string& id, const Properties* block)
	{
		// Each key is handled on its own: a refused one is logged and keeps its old value, while
		// the others still take effect. A null block changes nothing.
		const auto flags = m_devices->modify(id, [block](const std::string&, TrackingInstrument& instrument, Device& device) {
			if (!block)
				return;
			if (block->hasParam("enabled"))
			{
				bool enabled = instrument.active;
				if (block->param("enabled", enabled))
					instrument.active = enabled;
				else
					QLM_LOG_ERROR(kFakeTrackingStreamCategory, "Refusing \"enabled\" of instrument " + instrument.id.ID() + ": not a boolean");
			}
			device.configure(block);
			if (block->hasParam("name"))
			{
				std::string name;
				if (block->param("name", name))
					instrument.id.setName(name);
				else
					QLM_LOG_ERROR(kFakeTrackingStreamCategory, "Refusing \"name\" of instrument " + instrument.id.ID() + ": not a text");
			}
		});
		// A rename must reach the instrument tables and combo boxes.
		emitSignals(flags);
	}

	void FakeTrackingStream::configurationDevice(const std::string& id, Properties* block) const
	{
		if (!block)
			return;
		m_devices->modify(id, [block](const std::string&, TrackingInstrument& instrument, Device& device) {
			// The block is named after the device kind because configure finds devices by block
			// name; the instrument's own name goes into the "name" key.
			block->setName(device.deviceTypeName());
			device.configuration(block);
			block->setParam("name", instrument.id.name());
		});
	}

	std::map<std::string, std::unique_ptr<FakeTrackingStream::Device>> FakeTrackingStream::devicesCopy() const
	{
		return m_devices->getAllSpecials();
	}

	void FakeTrackingStream::configure(const Properties* properties)
	{
		if (!properties)
			return;
		if (properties->hasParam("fps"))
		{
			// A trial read that only reports an unreadable rate; the value is discarded, and the
			// base class call below applies the parameter.
			double value = 0.0;
			if (!properties->param("fps", value))
				QLM_LOG_ERROR(kFakeTrackingStreamCategory, "Refusing \"fps\": not a number; keeping " + std::to_string(m_acceptedFps.load()));
		}
		// Rates outside 1 ... 1000 are refused by the parameter's change handler.
		TrackingStream::configure(properties);

		const Properties* devices = properties->subProperties("Devices");
		// Without a "Devices" block the present instruments stay. With an empty one they are all
		// removed, since the store is cleared below.
		if (!devices)
			return;

		for (const Properties* block : devices->subProperties())
		{
			const std::string& kind = block->name();
			// An unknown block is only reported; the known ones beside it are still read.
			if (kind != "OscillatingDevice" && kind != "SweepDevice" && kind != "ConstantDevice")
				QLM_LOG_WARN(kFakeTrackingStreamCategory, "Ignoring the block \"" + kind + "\" in \"Devices\": not a device kind");
		}

		// The flags of clearing and of each creation are gathered and emitted once at the end, so
		// receivers are told after the new set is complete.
		auto flags = m_devices->clear();
		// Instruments are created kind by kind and not in the order of the blocks: a SweepDevice
		// block standing before an OscillatingDevice block still comes after it.
		for (const char* kind : g_kindsInReadingOrder)
		{
			for (const Properties* block : devices->subPropertiesAll(kind))
			{
				// Not null here, because createDefaultDevice knows every name in the table. Keys
				// missing from the block keep the kind's default values.
				std::unique_ptr<Device> device = createDefaultDevice(kind);
				device->configure(block);
				bool active = true;
				if (block->hasParam("enabled") && !block->param("enabled", active))
				{
					QLM_LOG_ERROR(kFakeTrackingStreamCategory, std::string("Refusing \"enabled\" of a ") + kind + " block: not a boolean; the instrument is active");
					// Set again because the failed read may have changed the variable.
					active = true;
				}
				// The kind serves as the instrument's name when the block has none or an
				// unreadable one.
				std::string name = device->deviceTypeName();
				if (block->hasParam("name") && !block->param("name", name))
				{
					QLM_LOG_ERROR(kFakeTrackingStreamCategory, std::string("Refusing \"name\" of a ") + kind + " block: not a text");
					name = device->deviceTypeName();
				}
				flags |= m_devices->createWithPrefix(g_idPrefix, name, std::move(device), std::string(), active);
			}
		}
		emitSignals(flags);
	}

	void FakeTrackingStream::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		TrackingStream::configuration(properties);
		Properties* devices = properties->subProperties("Devices", true);
		for (const TrackingInstrument& instrument : m_devices->instruments())
		{
			Properties* block = devices->addSubProperties(std::string());
			// Names and fills the block but leaves out the active state, which is added on the
			// next line so that configure can restore it.
			configurationDevice(instrument.id.ID(), block);
			block->setParam("enabled", instrument.active);
		}
	}
}
