/*
 * Declares the shader side of a channel swizzle, a face that holds no data itself. Its text is
 * built from the index list and the operand in the ChannelSwizzleViewBase part of the same object.
 * A concrete view must therefore derive from both classes.
 */
#pragma once

#include "host/math/GlExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	/// GL face of channel swizzles: a component swizzle of the operand (indices 0 to 3; a channel
	/// beyond reads 0).
	class ChannelSwizzleViewGl : public GlExprInterface
	{
	public:

		~ChannelSwizzleViewGl() override;

		std::string evalString(bool assignNames) const override;
		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override;
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const override;
		bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const override;
		std::vector<GlExprInterface*> children() override;
		std::vector<const GlExprInterface*> children() const override;

	};
}
