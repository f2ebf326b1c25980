/*
 * Turns a list of channel indices into a GLSL component swizzle on the operand's text. The list
 * and the operand come from the expression node, which is another base of the same object. The
 * view claims no name and declares no uniform, so the naming, declaration and upload calls go
 * straight to the operand. Naming has to precede the text, which contains the operand's names.
 */
#include "host/math/ChannelSwizzleViewGl.h"

#include "host/math/ChannelSwizzleViewBase.h"

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// Throws std::bad_cast unless the object also derives from ChannelSwizzleViewBase, as
		// ChannelSwizzleViewTpl does.
		const ChannelSwizzleViewBase& channelSwizzleNode(const ChannelSwizzleViewGl& face) { return dynamic_cast<const ChannelSwizzleViewBase&>(face); }
		ChannelSwizzleViewBase& channelSwizzleNode(ChannelSwizzleViewGl& face) { return dynamic_cast<ChannelSwizzleViewBase&>(face); }
	}

	ChannelSwizzleViewGl::~ChannelSwizzleViewGl() = default;

	std::string ChannelSwizzleViewGl::evalString(bool assignNames) const
	{
		if (assignNames)
			tagAndAssignNamesHelper(*this, std::string());
		const ChannelSwizzleViewBase& self = channelSwizzleNode(*this);
		static const char components[] = "xyzw";
		std::string swizzle;
		std::string mask;
		bool masked = false;
		for (std::size_t c = 0; c < 4; ++c)
		{
			// Channels beyond the list repeat channel 0 of the view (they are not asked for).
			const unsigned long index = self.channelIndices.empty() ? 0 : self.channelIndices[c < self.channelIndices.size() ? c : 0];
			// A vec4 has no component past index 3, so a larger index selects x as a filler, and
			// the 0.0 in the mask then cancels it.
			const bool inRange = index < 4;
			swizzle += components[inRange ? index : 0];
			mask += c == 0 ? "" : ", ";
			mask += inRange ? "1.0" : "0.0";
			masked = masked || !inRange;
		}
		// Indices {2, 0} give .zxzz and need no mask. Indices {1, 7} give .yxyy times vec4(1.0,
		// 0.0, 1.0, 1.0), so the second channel reads 0.
		std::string text = "(" + glslVec4(self.operand()) + ")." + swizzle;
		if (masked)
			text = "(" + text + " * vec4(" + mask + "))";
		return text;
	}

	void ChannelSwizzleViewGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		channelSwizzleNode(*this).operand().tagAndAssignNames(tags, counters, prefix);
	}

	void ChannelSwizzleViewGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		channelSwizzleNode(*this).operand().getUniformDefinitionList(out, indices, prefix);
	}

	void ChannelSwizzleViewGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		channelSwizzleNode(*this).operand().getVariableDefinitionList(out, indices, prefix);
	}

	bool ChannelSwizzleViewGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		return channelSwizzleNode(*this).operand().setArguments(program, indices, prefix);
	}

	std::vector<GlExprInterface*> ChannelSwizzleViewGl::children()
	{
		GlExprInterface& operand = channelSwizzleNode(*this).operand();
		return {&operand};
	}

	std::vector<const GlExprInterface*> ChannelSwizzleViewGl::children() const
	{
		const GlExprInterface& operand = channelSwizzleNode(*this).operand();
		return {&operand};
	}
}
