/*
 * Writes a pixel type cast as GLSL text, chosen by `castCode`. The cast adds no name, declaration
 * or uniform of its own, so those steps go straight to the single operand, found through the
 * node's `UnaryWrapperBase` part. Whatever the type, the result is a float vec4 again, so an
 * enclosing node can treat it like other operands.
 */
#include "host/math/CastWrapperGl.h"

#include "host/math/UnaryWrapperBase.h"

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// Needs the complete node: the cast crosses from the GL face to its sibling base and
		// throws `std::bad_cast` if that base is absent.
		const UnaryWrapperBase& castWrapperNode(const CastWrapperGl& face) { return dynamic_cast<const UnaryWrapperBase&>(face); }
		UnaryWrapperBase& castWrapperNode(CastWrapperGl& face) { return dynamic_cast<UnaryWrapperBase&>(face); }
	}

	CastWrapperGl::~CastWrapperGl() = default;

	std::string CastWrapperGl::evalString(bool assignNames) const
	{
		if (assignNames)
			tagAndAssignNamesHelper(*this, std::string());
		const std::string operand = glslVec4(castWrapperNode(*this).operand());
		switch (castCode)
		{
		// The signed types share one text: -2.7 becomes -2 in the ivec4 and -2.0 in the outer
		// vec4, where rounding down would give -3.0.
		case Byte:
		case Short:
		case Int:
			// int() truncates toward zero like the CPU cast.
			return "vec4(ivec4(" + operand + "))";
		// Unsigned types drop the fraction as well: 3.9 becomes 3.0.
		case UByte:
		case UShort:
		case UInt:
			return "vec4(uvec4(" + operand + "))";
		// No integer step here, so 2.7 stays 2.7; a code not listed above is treated the same way.
		case Float:
		case Double:
		default:
			return "vec4(" + operand + ")";
		}
	}

	void CastWrapperGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		castWrapperNode(*this).operand().tagAndAssignNames(tags, counters, prefix);
	}

	void CastWrapperGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		castWrapperNode(*this).operand().getUniformDefinitionList(out, indices, prefix);
	}

	void CastWrapperGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		castWrapperNode(*this).operand().getVariableDefinitionList(out, indices, prefix);
	}

	bool CastWrapperGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		return castWrapperNode(*this).operand().setArguments(program, indices, prefix);
	}

	std::vector<GlExprInterface*> CastWrapperGl::children()
	{
		GlExprInterface& operand = castWrapperNode(*this).operand();
		return {&operand};
	}

	std::vector<const GlExprInterface*> CastWrapperGl::children() const
	{
		const GlExprInterface& operand = castWrapperNode(*this).operand();
		return {&operand};
	}
}
