#pragma once

#include <Eigen/Core>

#include <limits>

namespace Quellmar::Geometry
{
	/// An axis-aligned box in 3D. A default-constructed box is empty: its lower corner is at
	/// +infinity and its upper corner at -infinity, so extending it by a point gives that point.
	class AlignedBox
	{
	public:
		AlignedBox()
			: m_lower(Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()))
			, m_upper(Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity()))
		{
		}
		AlignedBox(const Eigen::Vector3d& lower, const Eigen::Vector3d& upper)
			: m_lower(lower)
			, m_upper(upper)
		{
		}

		const Eigen::Vector3d& lower() const { return m_lower; }
		const Eigen::Vector3d& upper() const { return m_upper; }

		/// True when some axis has its lower bound above its upper bound (or a bound is not a number).
		bool isEmpty() const { return !(m_lower.array() <= m_upper.array()).all(); }

		Eigen::Vector3d center() const { return isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(0.5 * (m_lower + m_upper)); }
		Eigen::Vector3d extent() const { return isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(m_upper - m_lower); }

		bool contains(const Eigen::Vector3d& p) const { return (m_lower.array() <= p.array()).all() && (p.array() <= m_upper.array()).all(); }

		AlignedBox& extend(const Eigen::Vector3d& p)
		{
			m_lower = m_lower.cwiseMin(p);
			m_upper = m_upper.cwiseMax(p);
			return *this;
		}
		AlignedBox& extend(const AlignedBox& other)
		{
			if (!other.isEmpty())
			{
				m_lower = m_lower.cwiseMin(other.m_lower);
				m_upper = m_upper.cwiseMax(other.m_upper);
			}
			return *this;
		}

		void setEmpty() { *this = AlignedBox(); }

		bool operator==(const AlignedBox& other) const
		{
			return (isEmpty() && other.isEmpty()) || (m_lower == other.m_lower && m_upper == other.m_upper);
		}
		bool operator!=(const AlignedBox& other) const { return !(*this == other); }

	private:
		Eigen::Vector3d m_lower;
		Eigen::Vector3d m_upper;
	};
}
