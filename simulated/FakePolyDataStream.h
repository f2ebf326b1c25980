#pragma once

#include "host/core/Parameter.h"
#include "stream/PolyDataStream.h"

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Quellmar
{
	class Mesh;
	class PointCloud;
	class Properties;
	class SignalConnection;

	/// What a simulated poly-data stream emits (see `FakePolyDataStream::PolyDataType`).
	enum class FakePolyDataType
	{
		Mesh = 0,
		PointCloud = 1
	};

	template <typename E>
	struct ParameterEnumRange;

	/// A "polyDataType" parameter accepts the two types only.
	template <>
	struct ParameterEnumRange<FakePolyDataType>
	{
		static constexpr bool known = true;
		static constexpr long long minimum = 0;
		static constexpr long long maximum = 1;
	};

	/// A poly-data stream that needs no hardware: one sphere of radius 10, kept as a mesh and as
	/// a point cloud of the mesh's vertices, of which every frame emits a copy of one (as
	/// "polyDataType" says). Optionally the sphere swings along the x axis (one step per frame),
	/// carries red colours and carries normals; colours and normals change with the next motion
	/// step (or the next `setDataType`). Frames run on the worker thread at the integer rate
	/// "fps"; the device time stamp counts the virtual milliseconds of the frames so far.
	///
	/// The configuration carries the five parameters, applied through the setters, so a
	/// configuration block obeys the same rules as the setters (a rate below 1 is refused);
	/// `configure` without a block rebuilds the sphere. The parameters take effect however they
	/// are set (setter, `configure`, the parameter itself, the panel): their change handlers copy
	/// them for the worker; a rate below 1 set on the parameter is put back, with an error.
	///
	/// Threads: the setters, `configure` and `createPolyData` run on the caller's thread (the GUI);
	/// the worker reads the parameters through atomic copies, and sphere and normals are guarded
	/// by a mutex under which each frame copies them; the frame is emitted after the mutex is
	/// released, so a receiver of `signalNewData` may call the setters, and may stop, close or
	/// destroy the stream (docs/architecture.md, "Ending an owner from its own callback").
	class FakePolyDataStream : public PolyDataStream
	{
	public:
		using PolyDataType = FakePolyDataType;

		FakePolyDataStream();
		~FakePolyDataStream() override;

		/// Frames per second; a value below 1 is refused with a logged error (the old one stays).
		void setFPS(int fps);
		/// Whether the sphere swings (read by the worker at its next frame).
		void setMoving(bool on);
		void enableColors(bool on);
		void enableNormals(bool on);
		/// Chooses what is emitted, then applies the current colour and normal switches to the
		/// sphere (a motion step of no visible length).
		void setDataType(PolyDataType type);

		/// Builds the sphere anew at the origin, as the sphere maker makes it.
		void createPolyData();
		/// Motion step `n` (x += 20 sin(n pi / 5)) burnt into mesh and cloud, then colours and
		/// normals set or removed as the switches say.
		void updateMesh(unsigned n);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// A copy of the current sphere (for inspection; null when there is none).
		std::unique_ptr<Mesh> meshCopy() const;
		std::unique_ptr<PointCloud> pointCloudCopy() const;
		/// The stored vertex normals (one per point of the cloud).
		std::size_t vertexNormalCount() const;

		Parameter<bool> isMoving;
		Parameter<int> fps;
		Parameter<bool> applyColors;
		Parameter<bool> applyNormals;
		Parameter<PolyDataType> polyDataType;

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		WorkResult doWork() override;

	private:
		bool succeed();
		static void refuseFps(int value);
		/// The parameter's change handler: takes a rate of 1 or more, puts the last one back (with
		/// an error) otherwise.
		void onFpsChanged();
		/// Takes the chosen type and applies the switches to the sphere (a motion step of no
		/// visible length).
		void takeDataType();

		// The worker's view of the parameters, written by the setters.
		std::atomic<bool> m_isMoving{true};
		std::atomic<int> m_fps{1};
		std::atomic<bool> m_applyColors{false};
		std::atomic<bool> m_applyNormals{false};
		std::atomic<int> m_polyDataType{0};

		std::uint32_t m_motionCounter = 0;   ///< worker only
		double m_elapsedMs = 0.0;       ///< worker only
		mutable std::mutex m_dataMutex;
		std::unique_ptr<Mesh> m_mesh;
		std::unique_ptr<PointCloud> m_pointCloud;
		std::vector<Eigen::Vector3d> m_vertexNormals;
		/// The parameters' change handlers (copy the values into the worker's view).
		std::vector<std::shared_ptr<SignalConnection>> m_parameterConnections;
		/// Set while `onFpsChanged` puts the last accepted rate back.
		bool m_restoringFps = false;
	};
}
