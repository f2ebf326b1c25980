#pragma once

#include "host/math/GlExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	/// GL face of two-operand nodes: the operator's text over both operands widened to vec4
	/// (comparisons turned back into 0/1 values); naming visits the left operand, then the right.
	class BinaryOpGl : public GlExprInterface
	{
	public:

		~BinaryOpGl() override;

		std::string evalString(bool assignNames) const override;
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;

	};
}
