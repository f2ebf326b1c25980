/*
 * Produces the shader text of a one-operand node and hands its other duties to the operand. The
 * methods cross from the GL face to the UnaryOpBase face of the same object, which gives access to
 * operand and operator. The operator adds no name, uniform or variable of its own, so the
 * operand's results pass through unchanged.
 */
#include "host/math/UnaryOpGl.h"

#include "host/math/UnaryOpBase.h"

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// Both faces are bases of the same node: reach the expression face by a cross-cast.
		const UnaryOpBase& unaryOpNode(const UnaryOpGl& face) { return dynamic_cast<const UnaryOpBase&>(face); }
		UnaryOpBase& unaryOpNode(UnaryOpGl& face) { return dynamic_cast<UnaryOpBase&>(face); }
	}

	UnaryOpGl::~UnaryOpGl() = default;

	std::string UnaryOpGl::evalString(bool assignNames) const
	{
		// Naming runs over the whole subtree before any text is built. The operand is then asked
		// with false, so it does not start a second naming pass.
		if (assignNames)
			tagAndAssignNamesHelper(*this, std::string());
		const UnaryOpBase& self = unaryOpNode(*this);
		return self.op().evalString(self.operand().evalString(false));
	}

	void UnaryOpGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		unaryOpNode(*this).operand().tagAndAssignNames(tags, counters, prefix);
	}

	void UnaryOpGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		unaryOpNode(*this).operand().getUniformDefinitionList(out, indices, prefix);
	}

	void UnaryOpGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		unaryOpNode(*this).operand().getVariableDefinitionList(out, indices, prefix);
	}

	bool UnaryOpGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		return unaryOpNode(*this).operand().setArguments(program, indices, prefix);
	}

	std::vector<GlExprInterface*> UnaryOpGl::children() { return {&unaryOpNode(*this).operand()}; }

	std::vector<const GlExprInterface*> UnaryOpGl::children() const { return {&unaryOpNode(*this).operand()}; }
}
