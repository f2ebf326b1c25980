#pragma once

#include "host/math/ConstantLeafGl.h"
#include "host/math/UniformUpload.h"

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Quellmar::ImageMath::internal
{
	/// GL face of a constant leaf: a uniform of its own, named <kind><type token><n> by the naming
	/// pass. A scalar (`Scalar`) is a `float` uniform named scalar..., a per-channel constant
	/// (`ChannelWiseScalar`) a `vecN` uniform named channelWiseScalar...; constants of one family
	/// (every channel count of a per-channel constant) share one numbering.
	///
	/// The node gives `Family` (the type whose constants share the numbering), `glKind` (the name's
	/// stem) and `constant()`, its value or vector of values, whose address is the datum the naming
	/// pass tags.
	template <class Node>
	class ConstantGl : public GlExprInterface
	{
	public:
		ConstantGl() = default;
		ConstantGl(const ConstantGl&);
		ConstantGl& operator=(const ConstantGl&) = default;
		~ConstantGl() override;

		std::string evalString(bool assignNames) const override
		{
			if (assignNames)
				tagAndAssignNamesHelper(*this, std::string());
			return name;
		}

		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
		{
			ConstantLeafGl::tag(&node().constant(), std::type_index(typeid(typename Node::Family)), Node::glKind,
				typeid(typename Node::ValueType).name(), name, namePrefix, ownsUniform, tags, counters, prefix);
		}

		void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			if constexpr (single<Node>())
				ConstantLeafGl::declare(out, "float", name, ownsUniform);
			else
				ConstantLeafGl::declare(out, "vec" + std::to_string(node().constant().size()), name, ownsUniform);
		}

		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}

		bool setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
		{
			if (!ownsUniform)
				return false;
			const std::string uploadName = ConstantLeafGl::uploadName(name, namePrefix, prefix);
			if constexpr (single<Node>())
				uploadUniform(program, uploadName, static_cast<double>(node().constant()));
			else
			{
				const auto values = node().constant().template cast<double>().eval();
				uploadUniform(program, uploadName, values.data(), static_cast<int>(values.size()));
			}
			return true;
		}

		std::vector<GlExprInterface*> children() override { return {}; }
		std::vector<const GlExprInterface*> children() const override { return {}; }

		mutable std::string name = "uninitialized";
		mutable std::string namePrefix;
		mutable bool ownsUniform = false;

	private:
		const Node& node() const { return static_cast<const Node&>(*this); }

		/// One value (a scalar) rather than a vector of them. A function: the node is complete
		/// only where it is called.
		template <class N>
		static constexpr bool single()
		{
			return std::is_arithmetic_v<std::decay_t<decltype(std::declval<const N&>().constant())>>;
		}
	};

	// Out of line, see the node classes.
	template <class Node>
	ConstantGl<Node>::~ConstantGl() = default;

	template <class Node>
	ConstantGl<Node>::ConstantGl(const ConstantGl&) = default;
}
