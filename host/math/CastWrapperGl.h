/*
 * Supplies the shader side of a type conversion, together with the mapping from a C++ element type
 * to a runtime cast code. CastWrapperTpl derives from the class here and passes castType<U>() to
 * its constructor, so the compile-time target survives as castCode for code that does not know U.
 * The remaining overrides are the face's part in naming, declaring and uploading uniforms.
 */
#pragma once

#include "host/math/GlExprInterface.h"

#include <cstdint>
#include <type_traits>

namespace Quellmar::ImageMath::internal
{
	/// GL face of casts: the operand converted to the target type's values (an int cast truncates
	/// toward zero) and back to a vec4.
	class CastWrapperGl : public GlExprInterface
	{
	public:
		/// Target types of casts.
		enum CastType : int
		{
			Byte = 0,
			UByte = 1,
			Short = 2,
			UShort = 3,
			Int = 4,
			UInt = 5,
			Float = 6,
			Double = 7
		};

		/// The cast code of an element type.
		template <class T>
		static constexpr CastType castType()
		{
			// Plain char is a type distinct from signed char, so it needs its own test; it maps to
			// Byte even where char is unsigned.
			if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, char>)
				return Byte;
			else if constexpr (std::is_same_v<T, std::uint8_t>)
				return UByte;
			else if constexpr (std::is_same_v<T, std::int16_t>)
				return Short;
			else if constexpr (std::is_same_v<T, std::uint16_t>)
				return UShort;
			else if constexpr (std::is_same_v<T, std::int32_t>)
				return Int;
			else if constexpr (std::is_same_v<T, std::uint32_t>)
				return UInt;
			else if constexpr (std::is_same_v<T, float>)
				return Float;
			else
			{
				// The condition depends on T, so it fires only for a type that matched no branch
				// above: bool, for instance, stops the build instead of passing as double.
				static_assert(std::is_same_v<T, double>, "no cast code for this element type");
				return Double;
			}
		}

		explicit CastWrapperGl(CastType code)
			: castCode(code)
		{
		}
		CastWrapperGl(const CastWrapperGl&) = default;
		CastWrapperGl& operator=(const CastWrapperGl&) = default;
		~CastWrapperGl() override;

		std::string evalString(bool assignNames) const override;
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;

		CastType castCode;
	};
}
