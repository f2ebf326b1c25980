/*
 * Stands in the GL tree as a node with one child and stores no operand itself, so it works only as
 * a base of a node that also derives from `UnaryWrapperBase`, through which the operand is found.
 */
#pragma once

#include "host/math/GlExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	/// GL face of the device-strategy wrapper: the operand's text unchanged;
	/// naming, declarations and upload are the operand's.
	class DeviceStrategyWrapperGl : public GlExprInterface
	{
	public:
		~DeviceStrategyWrapperGl() override;

		std::string evalString(bool assignNames) const override;
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
		// Holds one entry, the operand, so the inherited sampler setters pass through.
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;
	};
}
