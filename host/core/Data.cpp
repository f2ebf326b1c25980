/*
 * Stores name, modality and matrix under one mutex and builds the world transformations on the
 * virtual `matrix` and `setMatrix`, so overriding those two also changes the default world
 * variants. Signals are emitted with the mutex released, which lets slots read the object again.
 */
#include "host/core/Data.h"

#include <Eigen/LU>

namespace Quellmar
{
	std::string Data::modalityString(Modality modality)
	{
		switch (modality)
		{
			case Modality::XRay: return "X-Ray";
			case Modality::CT: return "CT";
			case Modality::MRI: return "MRI";
			case Modality::Ultrasound: return "Ultrasound";
			case Modality::Video: return "Video";
			case Modality::NM: return "NM";
			case Modality::OCT: return "OCT";
			case Modality::Label: return "Label";
			case Modality::Distance: return "Distance";
			// Shares the empty result below with values outside the enumeration.
			case Modality::NA: break;
		}
		return std::string();
	}

	Data::Data(const std::string& name)
		: m_name(name)
		, m_components(this)
	{
	}

	Data::Data(const Data& other)
		: m_components(other.m_components)
	{
		{
			std::lock_guard<std::mutex> lock(other.m_mutex);
			m_name = other.m_name;
			m_modality = other.m_modality;
			m_matrix = other.m_matrix;
		}
		// The cloned list does not take over the source's parent, so the components learn their
		// new data object here.
		m_components.setParent(this);
	}

	Data& Data::operator=(const Data& other)
	{
		if (this == &other)
			return *this;
		// Going through locals means the two objects' mutexes are never held together, so opposite
		// assignments on two threads cannot deadlock.
		std::string name;
		Modality modality;
		Eigen::Matrix4d matrix;
		{
			std::lock_guard<std::mutex> lock(other.m_mutex);
			name = other.m_name;
			modality = other.m_modality;
			matrix = other.m_matrix;
		}
		setName(name);
		setModality(modality);
		// The qualified call bypasses a derived override, but still emits
		// `signalTransformationChanged` if the matrix differs.
		Data::setMatrix(matrix);
		m_components.assign(other.m_components);
		return *this;
	}

	Data::~Data() { announceDeletion(); }

	void Data::announceDeletion()
	{
		if (m_deletionAnnounced)
			return;
		// Set before emitting, so a nested call or the later base destructor does not announce a
		// second time.
		m_deletionAnnounced = true;
		signalDeleted.emitSignal(this);
	}

	std::string Data::name() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_name;
	}

	void Data::setName(const std::string& name)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_name = name;
	}

	Data::Modality Data::modality() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_modality;
	}

	void Data::setModality(Modality modality)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_modality = modality;
	}

	int Data::matrixConvention() const { return 0; }

	Eigen::Matrix4d Data::matrix() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_matrix;
	}

	void Data::setMatrix(const Eigen::Matrix4d& matrix)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// The comparison is exact: the smallest difference in one coefficient counts as a
			// change.
			if (m_matrix == matrix)
				return;
			m_matrix = matrix;
		}
		signalTransformationChanged.emitSignal(this);
	}

	Eigen::Matrix4d Data::matrixToWorld() const { return matrix(); }

	void Data::setMatrixToWorld(const Eigen::Matrix4d& matrix) { setMatrix(matrix); }

	// The matrix has to be invertible; this applies to `setMatrixFromWorld` as well.
	Eigen::Matrix4d Data::matrixFromWorld() const { return matrix().inverse(); }

	void Data::setMatrixFromWorld(const Eigen::Matrix4d& matrix) { setMatrix(matrix.inverse()); }

	bool Data::isAnnotationType() const { return false; }

	Geometry::AlignedBox Data::bounds() const { return Geometry::AlignedBox(); }

	std::string Data::describe() const { return std::string(); }
}
