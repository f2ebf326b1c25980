#pragma once

// What the source files of the GPU evaluator share: the programs it keeps and the uniforms it
// uploads by plan (GpuProgramCache.cpp), the render state and draw objects of a context
// (GpuDrawState.cpp) and the rewrites of an assembled shader's text (GpuShaderRewrites.cpp).
// GpuEvaluator.cpp runs an evaluation with them. Internal, as the OpenGL API it names: include
// only from those .cpp files.

#include "host/gl/GlApi.h"
#include "host/math/Array.h"
#include "host/math/ArrayGl.h"
#include "host/math/ChannelWiseScalar.h"
#include "host/math/CoordinatesGl.h"
#include "host/math/CoordinatesImpl.h"
#include "host/math/GlExprInterface.h"
#include "host/math/GpuShaderAssembly.h"
#include "host/math/ImageLeafGl.h"
#include "host/math/Scalar.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Quellmar::GL
{
	class Program;
}

namespace Quellmar::ImageMath::GpuEvaluation
{
	using internal::GlExprInterface;
	using SharedLeafGl = internal::ArrayGl<SharedImageArray>;
	using GpuShaderAssembly::NodeKind;

	/// The number at the end of a leaf's name ("image3" gives 3); -1 without one.
	int leafNumber(const std::string& name);

	/// The double-precision uniforms of a program, in the order a walk over the tree meets
	/// them, with their locations looked up once (when the program is made). Trees of one
	/// structure key meet the same uniforms in the same order, so a later tree of that key
	/// uploads its values by position.
	struct UniformPlan
	{
		enum Kind : unsigned char
		{
			One,
			Three,
			Four,
			Matrix
		};
		std::vector<Kind> kinds;
		std::vector<GLint> locations;
		/// Of the single values: the location of their float copy (`qlmSingle_<name>`); -1
		/// where the shader has none.
		std::vector<GLint> singleLocations;
		GLint targetShift = -1;
		GLint targetScale = -1;
		GLint cellTable = -1;    ///< the stored values by cell count (`GpuShaderAssembly::cellTable`)
		/// Every uniform the shader declares is one the walk sets: otherwise the program
		/// cannot be given its values this way.
		bool complete = false;
	};

	/// Walks the tree's uniforms in a fixed order, handing each value to `sink`:
	/// `sink.value(name, suffix, kind, values)` and `sink.sampler(name, unit)`.
	template <class Sink>
	void walkUniforms(const GlExprInterface& face, Sink& sink)
	{
		using namespace internal;
		const NodeKind kind = GpuShaderAssembly::kindOf(face);
		if (kind == NodeKind::DoubleScalar)
		{
			const auto* scalar = static_cast<const ConstantGl<Scalar<double>>*>(&face);
			if (scalar->ownsUniform)
				sink.value(scalar->name, "", UniformPlan::One, &static_cast<const Scalar<double>*>(scalar)->value);
		}
		else if (kind == NodeKind::DoubleVector3)
		{
			const auto* three = static_cast<const ConstantGl<ChannelWiseScalar<double, 3>>*>(&face);
			if (three->ownsUniform)
				sink.value(three->name, "", UniformPlan::Three, static_cast<const ChannelWiseScalar<double, 3>*>(three)->values.data());
		}
		else if (kind == NodeKind::DoubleVector4)
		{
			const auto* four = static_cast<const ConstantGl<ChannelWiseScalar<double, 4>>*>(&face);
			if (four->ownsUniform)
				sink.value(four->name, "", UniformPlan::Four, static_cast<const ChannelWiseScalar<double, 4>*>(four)->values.data());
		}
		else if (kind == NodeKind::SharedImageLeaf)
		{
			const auto* leaf = static_cast<const SharedLeafGl*>(&face);
			if (leaf->glFlag)
			{
				const auto* node = static_cast<const SharedImageArray*>(leaf);
				const int unit = leafNumber(leaf->name);
				if (unit >= 0)
					sink.sampler(leaf->name, unit);
				const ImageDescriptor descriptor = node->imgDesc();
				if (internal::ImageLeafGl::mapsStoredValues(descriptor, node->ignoreShiftAndScale))
				{
					sink.value(leaf->name, "_shift", UniformPlan::One, &descriptor.shift);
					sink.value(leaf->name, "_scale", UniformPlan::One, &descriptor.scale);
				}
			}
		}
		else if (kind == NodeKind::Coordinates)
		{
			const auto* coordinates = static_cast<const CoordinatesGl*>(&face);
			if (coordinates->glFlag)
			{
				const auto& state = dynamic_cast<const internal::CoordinatesImpl&>(*coordinates);
				const ImageDescriptor descriptor = state.descriptors().empty() ? ImageDescriptor() : state.descriptors().front();
				const std::string& name = coordinates->name;
				if (state.isProjection())
				{
					const Eigen::Vector4d row = state.projectionRows().empty() ? Eigen::Vector4d::Zero() : state.projectionRows().front();
					sink.value(name, "_projection", UniformPlan::Four, row.data());
				}
				else
				{
					const Eigen::Vector3d extent = descriptor.extent();
					const Eigen::Vector3d textureScale = state.textureScale();
					sink.value(name, "_textureScale", UniformPlan::Three, textureScale.data());
					sink.value(name, "_extent", UniformPlan::Three, extent.data());
					sink.value(name, "_spacing", UniformPlan::Three, descriptor.spacing.data());
					const Eigen::Matrix4d matrix = state.imageToWorldMatrices().empty() ? Eigen::Matrix4d::Identity().eval() : state.imageToWorldMatrices().front();
					sink.value(name, "_matrix", UniformPlan::Matrix, matrix.data());
				}
			}
		}
		for (const GlExprInterface* child : face.children())
			if (child)
				walkUniforms(*child, sink);
	}

	/// A compiled program with what is looked up once for it.
	struct CachedProgram
	{
		std::shared_ptr<GL::Program> program;    ///< null when the source did not compile
		std::shared_ptr<const UniformPlan> plan;  ///< for double-precision programs
		GLint slice = -1;                         ///< location of qlmSlice

		GL::Program* operator->() const { return program.get(); }
	};

	/// What a program is made of on a cache miss: its source and, for a double-precision
	/// program, the uniforms it declares.
	struct ProgramSource
	{
		std::string text;
		std::set<std::string> declared;
		bool doubles = false;
		std::string vertex;    ///< the vertex shader; one triangle covering the viewport when empty
	};

	/// Compiled programs by context and key (the structure key of the tree, or the source text
	/// itself where the tree has no structure key); a null program marks a source that did not
	/// compile (so it is not tried again in that context). The source is assembled only on a
	/// miss. At most `GpuEvaluator::maxCachedPrograms` are kept, the oldest dropped first.
	class ProgramCache
	{
	public:
		CachedProgram get(void* context, const std::string& key, const GlExprInterface& root, const std::function<ProgramSource()>& makeSource);

	private:
		struct Entry
		{
			void* context;
			std::string key;
			CachedProgram cached;
		};
		std::mutex m_mutex;
		std::deque<Entry> m_entries;
	};

	/// The process's cache (never destroyed: programs may only be deleted while a context is
	/// current).
	ProgramCache& programCache();

	/// Number of programs compiled since the process started (cache misses).
	int compiledProgramCount();

	/// The render state the evaluation changes (framebuffer, program, vertex array, viewport,
	/// scissor box, colour mask and the capabilities that would alter a draw, which it
	/// disables), restored when it ends.
	class RenderState
	{
	public:
		RenderState();
		~RenderState();
		RenderState(const RenderState&) = delete;
		RenderState& operator=(const RenderState&) = delete;

	private:
		static constexpr std::size_t capabilityCount = 10;
		static constexpr GLenum m_capabilities[capabilityCount] = {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_SCISSOR_TEST, GL_CULL_FACE,
			GL_RASTERIZER_DISCARD, GL_DITHER, GL_FRAMEBUFFER_SRGB, GL_COLOR_LOGIC_OP, GL_SAMPLE_MASK};
		GLint m_framebuffer = 0;
		GLint m_program = 0;
		GLint m_vertexArray = 0;
		GLint m_viewport[4] = {0, 0, 0, 0};
		GLint m_scissor[4] = {0, 0, 0, 0};
		GLboolean m_colorMask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
		GLboolean m_enabled[capabilityCount] = {};
	};

	/// The framebuffer and the empty vertex array the evaluations draw with, kept per context
	/// and thread: made once, so that drawing pass after pass into the same target changes no
	/// framebuffer (a new one, or a new attachment, makes the driver start a new batch of work).
	/// Framebuffers and vertex arrays belong to their context; an entry whose context has gone
	/// (and whose handle a new context may have been given) is recognised by its objects no
	/// longer carrying the label, and made afresh. Objects left behind go with their context.
	namespace DrawObjects
	{
		struct Objects
		{
			GLuint framebuffer = 0;
			GLuint vertexArray = 0;
		};

		Objects forCurrentContext(void* context);
	}

	/// Whether the driver of the current context offers coherent framebuffer fetch (the same
	/// driver serves every context of the process, so it is asked once).
	bool hasFramebufferFetch();

	/// The shader reading the target's stored values through framebuffer fetch where it read
	/// them with `fetches` (the texel reads of the leaves over the target): the output becomes
	/// `inout`, whose value on entry is the target's texel of the fragment, as the texel read
	/// gave it (the same type: the leaf's sampler is the target's).
	std::string withFramebufferFetch(std::string source, const std::vector<std::string>& fetches);

	/// The double-precision constants of a fragment shader handed to it as flat inputs from a
	/// vertex shader of its own instead of as uniforms (see the definition); returns that vertex
	/// shader, or an empty text when no constant moved.
	std::string withFlatConstants(std::string& fragment);
}
