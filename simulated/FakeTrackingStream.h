#pragma once

#include "host/core/Clonable.h"
#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "stream/ThreadSafeInstruments.h"
#include "stream/TrackingStream.h"

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Quellmar
{
	class Properties;
	class SignalConnection;

	/// A tracking stream that needs no hardware: every instrument is driven by a simulated device
	/// whose pose and quality are pure functions of the stream's simulated time (seconds since the
	/// stream was opened). On every frame of the worker thread the active instruments are moved and
	/// one packet is published; inactive instruments keep their last pose and time stamp, and with
	/// no active instrument nothing is published.
	///
	/// Time stamps are milliseconds of simulated time, which advances by the nominal period of the
	/// frame rate on every frame (0, 33, 66, 99, 133 ... ms at 30 fps), whatever the real delay of
	/// the worker. Opening restarts the simulated clock; stopping and starting continue it.
	///
	/// Instruments get the IDs "faketrk-<n>" with the smallest free number n; freed numbers are
	/// given out again. Their names default to the device kind.
	///
	/// Configuration: "fps" (double, 1 to 1000; other values are refused with an error and the old
	/// rate kept) and "Devices", a block with one sub-block per instrument named after its device
	/// kind ("SweepDevice", "OscillatingDevice", "ConstantDevice") that holds the device's keys,
	/// "name" and "enabled". Reading a "Devices" block replaces every instrument; the instruments
	/// come back grouped by kind (oscillating, sweep, constant) and numbered from 0. A sub-block
	/// without "enabled" gives an active instrument.
	///
	/// Threads: `doWork` and `openImpl` run on the worker thread; the device and configuration
	/// functions on the GUI thread. Devices are only touched under the instrument store's lock,
	/// and the tracking signals are emitted after it is released on the thread that made the change.
	/// A slot of the worker's announcements (its packets, instrument changes) may stop, close or
	/// destroy the stream and wait for it (docs/architecture.md, "Ending an owner from its own
	/// callback").
	class FakeTrackingStream : public TrackingStream
	{
	public:
		/// A simulated device: the pose and quality of one instrument as functions of the
		/// simulated time `t` in seconds, about its centre. Its keys are the instrument's
		/// configuration block: "speed" and "center", then the keys of its kind.
		class Device
			: public Clonable
			, public Configurable
		{
		public:
			Device(const Eigen::Vector3d& center, double speed);
			Device* clone() const override = 0;
			~Device() override;

			virtual double quality(double t) const = 0;
			virtual Eigen::Matrix4d matrix(double t) const = 0;
			/// "SweepDevice", "OscillatingDevice" or "ConstantDevice"; also the name of the
			/// device's configuration block.
			virtual std::string deviceTypeName() const = 0;

			/// Reads "speed", "center" and the keys of the kind; values of the wrong type or not
			/// finite are refused with an error naming the key and the device keeps its value. An
			/// absent key keeps the value.
			void configure(const Properties* properties) final;
			/// Writes "speed", "center" and the keys of the kind.
			void configuration(Properties* properties) const final;

			/// Multiplies `t` in the formulas (per second).
			Parameter<double> speed;
			Eigen::Vector3d center;

		protected:
			Device(const Device& other) = default;
			/// Reads a double / 3-vector of the block: false when absent or refused (refusals are
			/// logged with the key).
			bool readValue(const Properties& properties, const std::string& key, double& out) const;
			bool readValue(const Properties& properties, const std::string& key, Eigen::Vector3d& out) const;
			/// The keys of the kind, after the common ones.
			virtual void configureKind(const Properties& properties) = 0;
			virtual void configurationOfKind(Properties& properties) const = 0;
		};

		/// A sinusoidal translation along `translationAxis` (not normalised: its length scales the
		/// sweep) combined with a sinusoidal rotation about `rotationAxis` (zero: no rotation).
		/// Angles are held in radians and stored in degrees.
		class SweepDevice : public Device
		{
		public:
			SweepDevice(const Eigen::Vector3d& center, const Eigen::Vector3d& rotationAxis, const Eigen::Vector3d& translationAxis,
				double translationAmplitude, double angleAmplitude, double baseAngle, double speed);
			/// Centre (0, 0, 0), rotation about x, sweep along y with amplitude 2, angle amplitude
			/// π/8, base angle 0, speed 0.1.
			static std::unique_ptr<SweepDevice> createDefault();

			SweepDevice* clone() const override;
			double quality(double t) const override;
			Eigen::Matrix4d matrix(double t) const override;
			std::string deviceTypeName() const override;

			Eigen::Vector3d rotationAxis;
			Eigen::Vector3d translationAxis;
			double translationAmplitude;
			double angleAmplitude;   ///< radians
			double baseAngle;        ///< radians

		protected:
			void configureKind(const Properties& properties) override;
			void configurationOfKind(Properties& properties) const override;
		};

		/// An elliptic path in the x-y plane about `center` (half-axes 5 and 25) with a slow
		/// rotation about `axis` (zero: the identity pose) and a quality that falls from 1 to
		/// `minimumQuality` and back every 10π seconds.
		class OscillatingDevice : public Device
		{
		public:
			OscillatingDevice(const Eigen::Vector3d& center, const Eigen::Vector3d& axis, double speed);
			/// Centre (0, 0, 0), axis (1, 0, 0), speed 1, minimum quality 0.
			static std::unique_ptr<OscillatingDevice> createDefault();

			OscillatingDevice* clone() const override;
			double quality(double t) const override;
			Eigen::Matrix4d matrix(double t) const override;
			std::string deviceTypeName() const override;

			Eigen::Vector3d axis;
			double minimumQuality = 0.0;

		protected:
			void configureKind(const Properties& properties) override;
			void configurationOfKind(Properties& properties) const override;
		};

		/// A fixed position with a fixed quality; its speed is 0.
		class ConstantDevice : public Device
		{
		public:
			explicit ConstantDevice(const Eigen::Vector3d& center);
			/// Centre (0, 0, 0), quality 1.
			static std::unique_ptr<ConstantDevice> createDefault();

			ConstantDevice* clone() const override;
			double quality(double t) const override;
			Eigen::Matrix4d matrix(double t) const override;
			std::string deviceTypeName() const override;

			/// The fixed quality (key "quality").
			double qualityValue = 1.0;

		protected:
			void configureKind(const Properties& properties) override;
			void configurationOfKind(Properties& properties) const override;
		};

		/// A new device of that kind with the default values; null for another name.
		static std::unique_ptr<Device> createDefaultDevice(const std::string& deviceTypeName);

		explicit FakeTrackingStream(const std::string& name);
		~FakeTrackingStream() override;

		/// Frame rate in frames per second (key "fps"), 1 to 1000.
		Parameter<double> fps;

		/// Adds an active instrument driven by `device` (the store owns it from then on) and
		/// announces it. Returns the new instrument's ID; empty when no device was given.
		std::string addDevice(std::unique_ptr<Device> device);
		/// Removes the instrument and announces it; false (with the store's error) for an unknown ID.
		bool removeDevice(const std::string& id);
		/// Applies a device block to the instrument: "enabled" (its active flag), the device's keys,
		/// "name". Renames are announced. An unknown ID changes nothing.
		void configureDevice(const std::string& id, const Properties* block);
		/// Names the block after the device kind and writes the device's keys and "name" (not
		/// "enabled"). An unknown ID leaves the block untouched.
		void configurationDevice(const std::string& id, Properties* block) const;
		/// Clones of every device by instrument ID.
		std::map<std::string, std::unique_ptr<Device>> devicesCopy() const;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// The planned time between two frames: trunc(10^6 / fps) microseconds, for a rate
		/// clamped to 1 ... 1000 (a rate that is not finite counts as 1).
		static std::int64_t periodMicroseconds(double framesPerSecond);
		/// The frame rate the worker uses (the last accepted value of "fps").
		double acceptedFps() const { return m_acceptedFps.load(); }

	protected:
		bool openImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		bool closeImpl() override;
		WorkResult doWork() override;

		/// The instrument store with the devices as payload.
		ThreadSafeInstruments<Device>& deviceStore() const { return *m_devices; }

	private:
		/// Keeps the frame rate within 1 to 1000: a new value outside is refused and the old one restored.
		void onFpsChanged();

		ThreadSafeInstruments<Device>* m_devices = nullptr;
		/// Simulated time in whole microseconds (a sum of whole periods, so the millisecond stamps
		/// are exact); worker thread only.
		std::int64_t m_simulatedMicroseconds = 0;
		/// The last accepted frame rate, as the worker reads it.
		std::atomic<double> m_acceptedFps{30.0};
		bool m_restoringFps = false;
		std::shared_ptr<SignalConnection> m_fpsConnection;
	};

	extern template class ThreadSafeInstruments<FakeTrackingStream::Device>;
}
