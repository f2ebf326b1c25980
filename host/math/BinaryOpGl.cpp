/*
 * Gives a two-operand node its GLSL text and passes the other shader steps on to both operands.
 * The face stores no operands: it reaches them through the `BinaryOpBase` part of the same node.
 * Names must be assigned before text, declarations or uniforms are asked for, as the leaves use
 * their stored names in all three.
 */
#include "host/math/BinaryOpGl.h"

#include "host/math/BinaryOpBase.h"

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// Casts sideways between two unrelated bases of one node, which `static_cast` cannot do. A
		// face whose object is not also a `BinaryOpBase` throws `std::bad_cast`.
		const BinaryOpBase& binaryOpNode(const BinaryOpGl& face) { return dynamic_cast<const BinaryOpBase&>(face); }
		BinaryOpBase& binaryOpNode(BinaryOpGl& face) { return dynamic_cast<BinaryOpBase&>(face); }
	}

	BinaryOpGl::~BinaryOpGl() = default;

	std::string BinaryOpGl::evalString(bool assignNames) const
	{
		// Has to come before the text is built: a leaf not yet tagged would write its initial
		// name, "uninitialized", into the shader.
		if (assignNames)
			tagAndAssignNamesHelper(*this, std::string());
		const BinaryOpBase& self = binaryOpNode(*this);
		std::string text = self.op().evalString(glslVec4(self.lhs()), glslVec4(self.rhs()));
		// The comparisons give a bvec4: back to 0/1 values like every other node.
		if (dynamic_cast<const ImgOps::greater*>(&self.op()) || dynamic_cast<const ImgOps::less*>(&self.op()))
			return "vec4(" + text + ")";
		return text;
	}

	void BinaryOpGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		const BinaryOpBase& self = binaryOpNode(*this);
		self.lhs().tagAndAssignNames(tags, counters, prefix);
		self.rhs().tagAndAssignNames(tags, counters, prefix);
	}

	void BinaryOpGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		const BinaryOpBase& self = binaryOpNode(*this);
		self.lhs().getUniformDefinitionList(out, indices, prefix);
		self.rhs().getUniformDefinitionList(out, indices, prefix);
	}

	void BinaryOpGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		const BinaryOpBase& self = binaryOpNode(*this);
		self.lhs().getVariableDefinitionList(out, indices, prefix);
		self.rhs().getVariableDefinitionList(out, indices, prefix);
	}

	bool BinaryOpGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		const BinaryOpBase& self = binaryOpNode(*this);
		// Both calls finish before the results are joined. Written as one `||` of the calls, a
		// true left side would skip the right operand's uniforms.
		const bool left = self.lhs().setArguments(program, indices, prefix);
		const bool right = self.rhs().setArguments(program, indices, prefix);
		return left || right;
	}

	std::vector<GlExprInterface*> BinaryOpGl::children()
	{
		BinaryOpBase& self = binaryOpNode(*this);
		return {&self.lhs(), &self.rhs()};
	}

	std::vector<const GlExprInterface*> BinaryOpGl::children() const
	{
		const BinaryOpBase& self = binaryOpNode(*this);
		return {&self.lhs(), &self.rhs()};
	}
}
