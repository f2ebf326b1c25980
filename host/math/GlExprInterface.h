#pragma once

#include "host/math/ImageMathTypes.h"
#include "host/math/TaggingIndex.h"

#include <string>
#include <vector>

namespace Quellmar::GL
{
	class Program;
}

namespace Quellmar::ImageMath
{
	class ExprInterface;
}

namespace Quellmar::ImageMath::internal
{
	/// GL face of an image-math node: GLSL text, naming of uniforms, their declarations and upload.
	///
	/// Conventions of the generated text (shared by every face and the GPU evaluator):
	/// - the text of every node is a `vec4` expression, except the constant leaves (a `float` or a
	///   `vecN` uniform of their own name) and the square and device-strategy nodes, whose text has
	///   the type of their operand's text; `glslVec4` widens any face's text to a `vec4`;
	/// - the fragment being computed is column `floor(gl_FragCoord.x)`, row `floor(gl_FragCoord.y)`
	///   and slice `qlmSlice`, an `int` uniform the evaluator declares and sets per rendered slice;
	/// - the index list handed to the declaration and upload operations holds the texture unit of
	///   each image leaf by the leaf's number (the n of its name "image<n>"); a leaf without an entry
	///   uses unit n.
	class GlExprInterface
	{
	public:
		virtual ~GlExprInterface();

		/// GLSL expression of the node; with `assignNames` a naming pass over the subtree runs first.
		virtual std::string evalString(bool assignNames) const = 0;
		/// One step of a naming pass (names are mutable state of the leaves).
		virtual void tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const = 0;
		/// Appends the uniform declarations of the subtree.
		virtual void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const = 0;
		/// Appends the variable declarations of the subtree.
		virtual void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const = 0;
		/// Uploads the uniform values of the subtree; true when a value was set.
		virtual bool setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const = 0;
		/// GL faces of the direct operands (a new vector on every call).
		virtual std::vector<GlExprInterface*> children() = 0;
		virtual std::vector<const GlExprInterface*> children() const = 0;
		/// Sampler settings: the default hands them to every child and answers whether anything changed.
		virtual bool setMagFilter(MagFilter filter);
		virtual bool setWrap(Wrap wrap);

		/// The expression face of the node this GL face belongs to.
		const ExprInterface& exprInterface() const;
		ExprInterface& exprInterface();
	};

	/// A GL face that names itself in the naming pass (see `claimName`): the first face of its
	/// datum in a pass owns the uniforms (`glFlag`) and declares and uploads them.
	class NamedGlFace : public GlExprInterface
	{
	public:
		mutable std::string name = "uninitialized";
		mutable bool glFlag = false;
	};

	/// Runs one naming pass over the subtree of `face` with fresh maps.
	void tagAndAssignNamesHelper(const GlExprInterface& face, const std::string& prefix);

	/// One naming step of a face that owns uniforms. The first face to claim `key` in a pass is
	/// registered under its `name` and gets the next number of `family` (returned: the caller names
	/// itself with it); a later face gets the first one's name and -1.
	int claimName(const TaggingIndex& key, std::type_index family, std::string& name, TagMap& tags, CounterMap& counters);

	/// Number of components of a face's GLSL text: a constant leaf's channel count, the operand's for
	/// the square and the device-strategy wrapper, 4 for every other face.
	int glslWidth(const GlExprInterface& face);

	/// The face's text (named as it stands) widened to a `vec4`.
	std::string glslVec4(const GlExprInterface& face);

	/// The type token of an element type's run-time name: no leading '*', no white space ("d" for double).
	std::string typeToken(const char* runtimeName);
}
