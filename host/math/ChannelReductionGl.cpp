/*
 * Writes the GLSL that sums an operand's channels, and passes naming, declaration and upload on to
 * that operand. To reach the operand, the methods cross from the GL face to the expression node of
 * the same object. The naming pass has to come first, because the text, the declarations and the
 * uploads use the names it assigns. The reduction declares no uniform of its own.
 */
#include "host/math/ChannelReductionGl.h"

#include "host/math/ChannelReductionBase.h"

#include <typeindex>

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// The face and the node are sibling bases of the concrete reduction, so dynamic_cast is
		// needed to cross between them; an object without the node base makes it throw
		// std::bad_cast.
		const ChannelReductionBase& channelReductionNode(const ChannelReductionGl& face) { return dynamic_cast<const ChannelReductionBase&>(face); }
		ChannelReductionBase& channelReductionNode(ChannelReductionGl& face) { return dynamic_cast<ChannelReductionBase&>(face); }
	}

	ChannelReductionGl::~ChannelReductionGl() = default;

	std::string ChannelReductionGl::evalString(bool assignNames) const
	{
		if (assignNames)
			tagAndAssignNamesHelper(*this, std::string());
		const ChannelReductionBase& self = channelReductionNode(*this);
		// Asks the operand, since the reduction's own descriptor reports one channel.
		const int channels = self.operand().exprInterface().imgDesc().channels;
		const int n = channels < 1 ? 1 : (channels > 4 ? 4 : channels);
		std::string mask;
		for (int c = 0; c < 4; ++c)
		{
			mask += c == 0 ? "" : ", ";
			mask += c < n ? "1.0" : "0.0";
		}
		// For three channels the mask is 1.0, 1.0, 1.0, 0.0, so dot yields x + y + z without w,
		// and vec4 copies that sum to its four components.
		return "vec4(dot(" + glslVec4(self.operand()) + ", vec4(" + mask + ")))";
	}

	void ChannelReductionGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		// The reduction names itself once per pass (for the evaluator's bookkeeping), then its operand.
		// A second visit in one pass keeps the name and the flag of the first.
		const std::type_index family(typeid(ChannelReductionGl));
		const int number = claimName(TaggingIndex(this, family), family, name, tags, counters);
		if (number >= 0)
		{
			name = prefix + "channelReduction" + std::to_string(number);
			glFlag = true;
		}
		channelReductionNode(*this).operand().tagAndAssignNames(tags, counters, prefix);
	}

	void ChannelReductionGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		channelReductionNode(*this).operand().getUniformDefinitionList(out, indices, prefix);
	}

	void ChannelReductionGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		channelReductionNode(*this).operand().getVariableDefinitionList(out, indices, prefix);
	}

	bool ChannelReductionGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		return channelReductionNode(*this).operand().setArguments(program, indices, prefix);
	}

	std::vector<GlExprInterface*> ChannelReductionGl::children()
	{
		GlExprInterface& operand = channelReductionNode(*this).operand();
		return {&operand};
	}

	std::vector<const GlExprInterface*> ChannelReductionGl::children() const
	{
		const GlExprInterface& operand = channelReductionNode(*this).operand();
		return {&operand};
	}
}
