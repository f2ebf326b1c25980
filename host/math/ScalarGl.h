/*
 * Gives a constant leaf its shader side: a float uniform whose name is settled by a naming pass
 * and then used in the expression text, the declaration and the upload. The pass writes mutable
 * members of a const node, so it must run before the other steps. Only the leaf that owns the
 * uniform declares and sets it.
 */
#pragma once

#include "host/math/ConstantLeafGl.h"
#include "host/math/UniformUpload.h"

#include <typeinfo>

namespace Quellmar::ImageMath::internal
{
	/// GL face of a scalar leaf: a `float` uniform named scalar<type token><n> by the naming pass.
	template <class Node>
	class ScalarGl : public GlExprInterface
	{
	public:
		ScalarGl() = default;
		ScalarGl(const ScalarGl&);
		ScalarGl& operator=(const ScalarGl&) = default;
		~ScalarGl() override;

		std::string evalString(bool assignNames) const override
		{
			if (assignNames)
				tagAndAssignNamesHelper(*this, std::string());
			return name;
		}

		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
		{
			ConstantLeafGl::tag(&node().value, std::type_index(typeid(Node)), "scalar", typeid(typename Node::ValueType).name(),
				name, namePrefix, ownsUniform, tags, counters, prefix);
		}

		void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			ConstantLeafGl::declare(out, "float", name, ownsUniform);
		}

		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}

		bool setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
		{
			if (!ownsUniform)
				return false;
			// The result of uploadUniform is not passed on: an owning leaf reports true whether or
			// not the program took the value.
			uploadUniform(program, ConstantLeafGl::uploadName(name, namePrefix, prefix), static_cast<double>(node().value));
			return true;
		}

		std::vector<GlExprInterface*> children() override { return {}; }
		std::vector<const GlExprInterface*> children() const override { return {}; }

		// Placeholder text until a naming pass replaces it; evalString(false) returns it as it
		// stands.
		mutable std::string name = "uninitialized";
		mutable std::string namePrefix;
		mutable bool ownsUniform = false;

	private:
		// The cast holds only if Node itself derives from ScalarGl<Node>.
		const Node& node() const { return static_cast<const Node&>(*this); }
	};

	// Out of line, see the node classes.
	template <class Node>
	ScalarGl<Node>::~ScalarGl() = default;

	// Copies the naming state as well, so a copy of a named leaf keeps its name and ownership
	// flag.
	template <class Node>
	ScalarGl<Node>::ScalarGl(const ScalarGl&) = default;
}
