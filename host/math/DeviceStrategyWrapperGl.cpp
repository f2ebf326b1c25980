/*
 * Forwards the GL operations of a node to its single operand, so the node adds nothing to the
 * shader text, names or uniforms. Each call first crosses to the sibling base `UnaryWrapperBase`
 * and then goes through its virtual `operand()`. A naming pass has to run before text is asked for
 * without one, since names are state kept in the leaves.
 */
#include "host/math/DeviceStrategyWrapperGl.h"

#include "host/math/UnaryWrapperBase.h"

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// Both faces are bases of the same node: reach the expression face by a cross-cast.
		const UnaryWrapperBase& deviceStrategyNode(const DeviceStrategyWrapperGl& face) { return dynamic_cast<const UnaryWrapperBase&>(face); }
		// A reference cast, so an object lacking the other base throws `std::bad_cast` rather than
		// giving null.
		UnaryWrapperBase& deviceStrategyNode(DeviceStrategyWrapperGl& face) { return dynamic_cast<UnaryWrapperBase&>(face); }
	}

	DeviceStrategyWrapperGl::~DeviceStrategyWrapperGl() = default;

	std::string DeviceStrategyWrapperGl::evalString(bool assignNames) const
	{
		// The pass starts here with fresh maps; the operand is then asked with false, so it does
		// not run a second pass.
		if (assignNames)
			tagAndAssignNamesHelper(*this, std::string());
		// The wrapper only marks the strategy: its text is the operand's.
		return deviceStrategyNode(*this).operand().evalString(false);
	}

	void DeviceStrategyWrapperGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		deviceStrategyNode(*this).operand().tagAndAssignNames(tags, counters, prefix);
	}

	void DeviceStrategyWrapperGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		deviceStrategyNode(*this).operand().getUniformDefinitionList(out, indices, prefix);
	}

	void DeviceStrategyWrapperGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		deviceStrategyNode(*this).operand().getVariableDefinitionList(out, indices, prefix);
	}

	bool DeviceStrategyWrapperGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		return deviceStrategyNode(*this).operand().setArguments(program, indices, prefix);
	}

	std::vector<GlExprInterface*> DeviceStrategyWrapperGl::children() { return {&deviceStrategyNode(*this).operand()}; }

	std::vector<const GlExprInterface*> DeviceStrategyWrapperGl::children() const { return {&deviceStrategyNode(*this).operand()}; }
}
