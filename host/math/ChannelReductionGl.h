#pragma once

#include "host/math/GlExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	/// GL face of channel reductions: the sum of the operand's first n components as a vec4, n being
	/// the operand's channel count (1 to 4). It names itself "channelReduction<n>".
	class ChannelReductionGl : public NamedGlFace
	{
	public:
		~ChannelReductionGl() override;

		std::string evalString(bool assignNames) const override;
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};
}
