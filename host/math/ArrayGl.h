#pragma once

#include "host/math/GlExprInterface.h"
#include "host/math/ImageLeafGl.h"

#include <typeindex>
#include <typeinfo>

namespace Quellmar::ImageMath::internal
{
	/// GL face of an image leaf (`ArrayT` is the leaf's node type): the texel read of its image,
	/// the sampler uniform and the leaf's sampler settings.
	template <class ArrayT>
	class ArrayGl : public GlExprInterface
	{
	public:
		ArrayGl() = default;
		~ArrayGl() override;

		std::string evalString(bool assignNames) const override
		{
			if (assignNames)
				tagAndAssignNamesHelper(*this, std::string());
			return ImageLeafGl::text(name, node().imgDesc(), node().ignoreShiftAndScale);
		}

		void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const override
		{
			ImageLeafGl::tag(node().image, std::type_index(typeid(typename ArrayT::ImageType)), name, glFlag, tags, counters, prefix);
		}

		void getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const override
		{
			ImageLeafGl::declare(out, name, glFlag, node().imgDesc(), node().ignoreShiftAndScale);
		}

		void getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const override {}

		bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string&) const override
		{
			return ImageLeafGl::upload(program, indices, name, glFlag, node().imgDesc(), node().ignoreShiftAndScale);
		}

		std::vector<GlExprInterface*> children() override { return {}; }
		std::vector<const GlExprInterface*> children() const override { return {}; }

		bool setMagFilter(MagFilter filter) override
		{
			ArrayT& leaf = node();
			if (leaf.magFilter == filter)
				return false;
			leaf.magFilter = filter;
			return true;
		}

		bool setWrap(Wrap wrap) override
		{
			ArrayT& leaf = node();
			if (leaf.wrap == wrap)
				return false;
			leaf.wrap = wrap;
			return true;
		}

		/// Evaluates the expression whose root GL face is given into this leaf's image on the GPU.
		/// True when done; false when declined, with nothing written. Defined for the leaf over a
		/// shared image only.
		bool assignGl(const GlExprInterface& root);

		mutable std::string name = "uninitialized";
		mutable bool glFlag = false;

	protected:
		// Copies of a leaf start unnamed: the node's copy constructor builds a fresh face.
		ArrayGl(const ArrayGl&)
			: GlExprInterface()
		{
		}
		ArrayGl& operator=(const ArrayGl&) = delete;

	private:
		const ArrayT& node() const { return static_cast<const ArrayT&>(*this); }
		ArrayT& node() { return static_cast<ArrayT&>(*this); }
	};

	// Out of line, see the node classes.
	template <class ArrayT>
	ArrayGl<ArrayT>::~ArrayGl() = default;
}
