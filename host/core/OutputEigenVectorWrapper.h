#pragma once

#include "host/core/NotCopyable.h"

#include <Eigen/Core>

#include <cstddef>
#include <functional>
#include <vector>

namespace Quellmar::Utils
{
	namespace EigenVectorWrapperImpl
	{
		/// The buffer a producer fills: a vector of fixed-size Eigen vectors. Not copyable.
		template <typename T, int N, int M = 1>
		class EigenVectorWrapperBase : public std::vector<Eigen::Matrix<T, N, M>>, public NotCopyable
		{
		public:
			using Element = Eigen::Matrix<T, N, M>;
			using Buffer = std::vector<Element>;

			EigenVectorWrapperBase() = default;

			/// The buffer as a plain vector.
			Buffer& buffer() { return *this; }
			const Buffer& buffer() const { return *this; }
		};

		/// An output wrapper: the producer fills the buffer, and when the wrapper is destroyed
		/// `m_destructorFunc` hands the content on (by default it does nothing).
		///
		/// Destruction calls `m_destructorFunc` with the wrapper, then destroys the function,
		/// then releases the buffer.
		template <typename T, int N, int M = 1>
		class EigenVectorWrapperOutputBase : public EigenVectorWrapperBase<T, N, M>
		{
		public:
			using Element = typename EigenVectorWrapperBase<T, N, M>::Element;
			using DestructorFunc = std::function<void(EigenVectorWrapperOutputBase*)>;

			EigenVectorWrapperOutputBase() = default;

			virtual ~EigenVectorWrapperOutputBase()
			{
				if (m_destructorFunc)
					m_destructorFunc(this);
			}

			/// Makes the destruction copy the buffer into `target`: the target is resized to the
			/// buffer's element count and every component converted to `S`. The target must
			/// outlive the wrapper.
			template <typename S>
			void initFunc(std::vector<Eigen::Matrix<S, N, M>>& target)
			{
				m_destructorFunc = [&target](EigenVectorWrapperOutputBase* wrapper) {
					const auto& source = wrapper->buffer();
					target.resize(source.size());
					for (std::size_t i = 0; i < source.size(); ++i)
						target[i] = source[i].template cast<S>();
				};
			}

		protected:
			DestructorFunc m_destructorFunc = [](EigenVectorWrapperOutputBase*) {};
		};

		/// Whether the caller wants an optional output at all; producers skip unwanted outputs.
		class EigenVectorWrapperOptionalBase
		{
		public:
			explicit EigenVectorWrapperOptionalBase(bool wanted = false)
				: m_wanted(wanted)
			{
			}

			bool wanted() const { return m_wanted; }
			void setWanted(bool wanted) { m_wanted = wanted; }

		protected:
			bool m_wanted;
		};
	}

	/// A required output. Constructed with a target, it copies the collected elements into it,
	/// converted to the target's scalar type, when destroyed:
	///
	///     std::vector<Eigen::Vector3f> positions;
	///     {
	///         Utils::OutputEigenVectorWrapper<double, 3> out(positions);
	///         mesh.requestRenderingBuffers(false, out, ...);
	///     }   // positions now holds the vertices in single precision
	template <typename T, int N, int M = 1>
	class OutputEigenVectorWrapper : public EigenVectorWrapperImpl::EigenVectorWrapperOutputBase<T, N, M>
	{
	public:
		/// Collects into the buffer only; destruction writes nothing anywhere.
		OutputEigenVectorWrapper() = default;

		template <typename S>
		explicit OutputEigenVectorWrapper(std::vector<Eigen::Matrix<S, N, M>>& target)
		{
			this->initFunc(target);
		}
	};

	/// An optional output: default-constructed it is not wanted and writes nothing anywhere;
	/// constructed with a target it is wanted and copies into the target when destroyed.
	template <typename T, int N, int M = 1>
	class OptionalOutputEigenVectorWrapper
		: public EigenVectorWrapperImpl::EigenVectorWrapperOutputBase<T, N, M>
		, public EigenVectorWrapperImpl::EigenVectorWrapperOptionalBase
	{
	public:
		OptionalOutputEigenVectorWrapper()
			: EigenVectorWrapperOptionalBase(false)
		{
		}

		template <typename S>
		explicit OptionalOutputEigenVectorWrapper(std::vector<Eigen::Matrix<S, N, M>>& target)
			: EigenVectorWrapperOptionalBase(true)
		{
			this->initFunc(target);
		}
	};
}
