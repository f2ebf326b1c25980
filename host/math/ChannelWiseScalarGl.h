/*
 * Presents a vector of per-channel constants to the shader as one uniform. The naming pass fills
 * in name, namePrefix and ownsUniform; the text, the declaration and the upload then read them, so
 * that pass has to run first. A leaf that does not own its uniform still returns the name in its
 * text, but neither declares nor uploads it. Node is the deriving class and supplies values,
 * Family and ValueType.
 */
#pragma once

#include "host/math/ConstantLeafGl.h"
#include "host/math/UniformUpload.h"

#include <string>
#include <typeinfo>

namespace Quellmar::ImageMath::internal
{
	/// GL face of a per-channel constant: a `vecN` uniform named channelWiseScalar<type token><n>;
	/// constants of every channel count share one numbering.
	template <class Node>
	class ChannelWiseScalarGl : public GlExprInterface
	{
	public:
		ChannelWiseScalarGl() = default;
		ChannelWiseScalarGl(const ChannelWiseScalarGl&);
		ChannelWiseScalarGl& operator=(const ChannelWiseScalarGl&) = default;
		~ChannelWiseScalarGl() override;

		std::string evalString(bool assignNames) const override
		{
			if (assignNames)
				tagAndAssignNamesHelper(*this, std::string());
			return name;
		}

		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
		{
			// The datum is the address of the values, not their contents, so equal vectors stored
			// in two nodes are separate data.
			ConstantLeafGl::tag(&node().values, std::type_index(typeid(typename Node::Family)), "channelWiseScalar",
				typeid(typename Node::ValueType).name(), name, namePrefix, ownsUniform, tags, counters, prefix);
		}

		void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			ConstantLeafGl::declare(out, "vec" + std::to_string(node().values.size()), name, ownsUniform);
		}

		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}

		bool setArguments(GL::Program& program, const std::vector<int>&, const std::string& prefix) const override
		{
			if (!ownsUniform)
				return false;
			// eval() stores the converted values in a real vector; the lazy cast expression has no
			// data() to hand to the upload.
			const auto values = node().values.template cast<double>().eval();
			uploadUniform(program, ConstantLeafGl::uploadName(name, namePrefix, prefix), values.data(), static_cast<int>(values.size()));
			return true;
		}

		std::vector<GlExprInterface*> children() override { return {}; }
		std::vector<const GlExprInterface*> children() const override { return {}; }

		// These three are mutable because the naming pass writes them through const methods.
		mutable std::string name = "uninitialized";
		mutable std::string namePrefix;
		mutable bool ownsUniform = false;

	private:
		const Node& node() const { return static_cast<const Node&>(*this); }
	};

	// Out of line, see the node classes.
	template <class Node>
	ChannelWiseScalarGl<Node>::~ChannelWiseScalarGl() = default;

	template <class Node>
	ChannelWiseScalarGl<Node>::ChannelWiseScalarGl(const ChannelWiseScalarGl&) = default;
}
