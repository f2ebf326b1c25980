#pragma once

#include "host/core/DataComponentList.h"
#include "host/core/SignalImpl.h"
#include "host/core/AlignedBox.h"

#include <Eigen/Core>

#include <cstdint>
#include <mutex>
#include <string>

namespace Quellmar
{
	/// Base of every data object of the host: images, tracking sequences, meshes, streams, groups.
	///
	/// A data object has a name, a kind, a modality, a transformation to world coordinates and
	/// its own list of data components. It announces its destruction on `signalDeleted`, emitted
	/// from this destructor, that is after the parts of derived classes are gone: slots may use
	/// the pointer only to recognise the object.
	///
	/// Name and modality may be read and written from any thread, the matrix read from any thread
	/// (all three under the object's lock). The matrix is written on one thread at a time with the
	/// object's other signal uses, the GUI thread for data the host shows: `setMatrix` emits the
	/// unsynchronised `signalTransformationChanged`, whose slots (a tracking stream's properties
	/// panel) touch widgets, and which panels connect to and disconnect from on the GUI thread.
	/// Everything else follows the owner's threading.
	class Data
	{
	public:
		/// What a data object is. `Any` selects every kind where a kind is a filter.
		enum class Kind : std::int32_t
		{
			Any = 0,
			Image = 1,             ///< a 2D image set with one image
			Volume = 2,            ///< a 3D image set with one volume
			ImageSequence = 3,     ///< a 2D image set with several images
			VolumeSequence = 4,    ///< a 3D image set with several volumes
			ImageStream = 5,
			VolumeStream = 6,
			Mesh = 7,
			PointCloud = 8,
			TrackingStream = 9,
			TrackingSequence = 10,
			Group = 11,
			Annotation = 12,
			PolyDataStream = 13,
			Stream = 14,           ///< a stream without image, tracking or poly-data content
			Other = 15             ///< a kind the stream machinery does not handle
		};

		/// The imaging modality of the data.
		enum class Modality : std::int32_t
		{
			NA = 0,
			XRay = 1,
			CT = 2,
			MRI = 3,
			Ultrasound = 4,
			Video = 5,
			NM = 6,
			OCT = 7,
			Label = 8,
			Distance = 9
		};

		/// The display name of a modality ("X-Ray", "CT", "MRI", "Ultrasound", "Video", "NM",
		/// "OCT", "Label", "Distance"); empty for `NA` and unknown values.
		static std::string modalityString(Modality modality);

		explicit Data(const std::string& name = std::string());
		/// Emits `signalDeleted` with this object.
		virtual ~Data();

		std::string name() const;
		void setName(const std::string& name);

		virtual Kind kind() const = 0;

		virtual Modality modality() const;
		void setModality(Modality modality);

		/// The host's code of how `matrix` is to be read; 0 by default.
		virtual int matrixConvention() const;

		/// The transformation from data to world coordinates; identity by default.
		virtual Eigen::Matrix4d matrix() const;
		/// Sets the data-to-world transformation; emits `signalTransformationChanged` when it changed
		/// (on the calling thread: see the class's note on threads).
		virtual void setMatrix(const Eigen::Matrix4d& matrix);
		/// Same as `matrix`.
		virtual Eigen::Matrix4d matrixToWorld() const;
		virtual void setMatrixToWorld(const Eigen::Matrix4d& matrix);
		/// The inverse of `matrix`.
		virtual Eigen::Matrix4d matrixFromWorld() const;
		virtual void setMatrixFromWorld(const Eigen::Matrix4d& matrix);

		/// True for annotation-like data (drawn over other data); false by default.
		virtual bool isAnnotationType() const;
		/// The extent in data coordinates; an empty box by default.
		virtual Geometry::AlignedBox bounds() const;
		/// A short text describing the current state; empty by default.
		virtual std::string describe() const;

		DataComponentList& components() { return m_components; }
		const DataComponentList& components() const { return m_components; }

		/// Emitted once when the object is destroyed, with this object: from the destructor of
		/// `Data`, or earlier from a derived destructor that announces the deletion while its
		/// content is still intact (image sets, tracking sequences).
		SignalImpl<false, const Data*> signalDeleted;
		/// Emitted after the transformation changed, with this object.
		SignalImpl<false, const Data*> signalTransformationChanged;

	protected:
		/// Emits `signalDeleted` unless it was emitted already; for the start of a derived
		/// destructor, so that slots may stop reading the object before its parts go.
		void announceDeletion();

		/// Copies name, modality, matrix and components (cloned); no connections.
		Data(const Data& other);
		Data& operator=(const Data& other);

	private:
		mutable std::mutex m_mutex;    // guards name, modality and matrix
		std::string m_name;
		Modality m_modality = Modality::NA;
		Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
		DataComponentList m_components;
		bool m_deletionAnnounced = false;    // touched by the destroying thread only
	};
}
