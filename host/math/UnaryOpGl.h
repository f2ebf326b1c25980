#pragma once

#include "host/math/GlExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	/// GL face of one-operand operator nodes: the operator's text over the operand's text;
	/// naming, declarations and upload are the operand's.
	class UnaryOpGl : public GlExprInterface
	{
	public:
		~UnaryOpGl() override;

		std::string evalString(bool assignNames) const override;
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};
}
