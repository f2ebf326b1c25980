/*
 * Gives a selection its shader side by combining the texts of its three operands and forwarding
 * naming, declarations and uniform uploads to them. The face holds no operands itself and reaches
 * them through the SelectBase part of the same object. Each traversal visits condition, lhs, rhs,
 * so names are handed out in that order.
 */
#include "host/math/SelectGl.h"

#include "host/math/SelectBase.h"

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// A cross-cast between two bases of one node; it throws std::bad_cast if the object is not
		// also a SelectBase.
		const SelectBase& selectNode(const SelectGl& face) { return dynamic_cast<const SelectBase&>(face); }
		SelectBase& selectNode(SelectGl& face) { return dynamic_cast<SelectBase&>(face); }
	}

	SelectGl::~SelectGl() = default;

	std::string SelectGl::evalString(bool assignNames) const
	{
		if (assignNames)
			tagAndAssignNamesHelper(*this, std::string());
		const SelectBase& self = selectNode(*this);
		// With a boolean third argument, mix picks per component instead of blending: the second
		// argument where true, hence rhs before lhs. A condition of (1, 0, 0, 0) takes the first
		// component from lhs and the others from rhs, and a NaN in the value not picked does not
		// spread.
		return "mix(" + glslVec4(self.rhs()) + ", " + glslVec4(self.lhs()) + ", notEqual(" + glslVec4(self.condition()) + ", vec4(0.0)))";
	}

	void SelectGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		const SelectBase& self = selectNode(*this);
		self.condition().tagAndAssignNames(tags, counters, prefix);
		self.lhs().tagAndAssignNames(tags, counters, prefix);
		self.rhs().tagAndAssignNames(tags, counters, prefix);
	}

	void SelectGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		const SelectBase& self = selectNode(*this);
		self.condition().getUniformDefinitionList(out, indices, prefix);
		self.lhs().getUniformDefinitionList(out, indices, prefix);
		self.rhs().getUniformDefinitionList(out, indices, prefix);
	}

	void SelectGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		const SelectBase& self = selectNode(*this);
		self.condition().getVariableDefinitionList(out, indices, prefix);
		self.lhs().getVariableDefinitionList(out, indices, prefix);
		self.rhs().getVariableDefinitionList(out, indices, prefix);
	}

	bool SelectGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		const SelectBase& self = selectNode(*this);
		// Each result is stored first, because chaining the calls with || would skip the uploads
		// of later operands once one had returned true.
		const bool condition = self.condition().setArguments(program, indices, prefix);
		const bool first = self.lhs().setArguments(program, indices, prefix);
		const bool second = self.rhs().setArguments(program, indices, prefix);
		return condition || first || second;
	}

	std::vector<GlExprInterface*> SelectGl::children()
	{
		SelectBase& self = selectNode(*this);
		return {&self.condition(), &self.lhs(), &self.rhs()};
	}

	std::vector<const GlExprInterface*> SelectGl::children() const
	{
		const SelectBase& self = selectNode(*this);
		return {&self.condition(), &self.lhs(), &self.rhs()};
	}
}
