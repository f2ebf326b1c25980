#include "host/math/GpuEvaluator.h"

#include "host/core/Log.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GL.h"
#include "host/gl/GlApi.h"
#include "host/gl/Program.h"
#include "host/image/GlImage.h"
#include "host/image/SharedImage.h"
#include "host/math/Array.h"
#include "host/math/ChannelWiseScalar.h"
#include "host/math/CoordinatesImpl.h"
#include "host/math/Scalar.h"
#include "host/math/CoordinatesGl.h"
#include "host/math/ExprInterface.h"
#include "host/math/GlExprInterface.h"
#include "host/math/GpuShaderAssembly.h"
#include "host/math/ImageLeafGl.h"
#include "host/math/PixelBox.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Quellmar::ImageMath
{
	namespace
	{
		const char* const kGpuEvaluatorCategory = "ImageMath";

		std::atomic<bool> g_enabled{true};
		std::atomic<int> g_compiled{0};

		using internal::GlExprInterface;
		using SharedLeafGl = internal::ArrayGl<SharedImageArray>;
		using GpuShaderAssembly::assemble;
		using GpuShaderAssembly::NodeKind;
		using GpuShaderAssembly::Output;
		using GpuShaderAssembly::outputFor;

		/// One triangle covering the viewport.
		const char* const g_vertexShader =
			"#version 450 core\n"
			"void main()\n"
			"{\n"
			"\tvec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n"
			"\tgl_Position = vec4(corner, 0.0, 1.0);\n"
			"}\n";

		/// An image leaf of the tree being evaluated.
		struct Leaf
		{
			const SharedImageArray* node = nullptr;
			std::string name;
			bool ownsUniforms = false;
		};

		/// Collects the image leaves over shared images; false when the tree holds a leaf that spans
		/// images but is none of those (a leaf over a memory image), which the GPU cannot read.
		bool collectLeaves(const GlExprInterface& face, std::vector<Leaf>& leaves)
		{
			const NodeKind kind = GpuShaderAssembly::kindOf(face);
			if (kind == NodeKind::SharedImageLeaf)
			{
				const auto& leaf = static_cast<const SharedLeafGl&>(face);
				leaves.push_back(Leaf{static_cast<const SharedImageArray*>(&leaf), leaf.name, leaf.glFlag});
				return true;
			}
			const std::vector<const GlExprInterface*> operands = face.children();
			if (operands.empty())
			{
				if (kind == NodeKind::Coordinates)
					return true;
				return face.exprInterface().numImgs() == 0;
			}
			for (const GlExprInterface* operand : operands)
				if (!operand || !collectLeaves(*operand, leaves))
					return false;
			return true;
		}

		/// The number at the end of a leaf's name ("image3" gives 3); -1 without one.
		int leafNumber(const std::string& name)
		{
			std::size_t start = name.size();
			while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1])))
				--start;
			if (start == name.size() || name.size() - start > 6)
				return -1;
			return std::stoi(name.substr(start));
		}

		bool sameExtent(const ImageDescriptor& a, const ImageDescriptor& b)
		{
			return a.width == b.width && a.height == b.height && a.slices == b.slices && a.channels == b.channels;
		}

		/// The texture of an image can be read (or written) as the values of its pixel type.
		bool usableTexture(const GlImage* texture, const ImageDescriptor& descriptor)
		{
			if (!texture || !texture->isValid())
				return false;
			if (texture->isIntegerTexture() != PixelTypes::isInteger(descriptor.pixelType))
				return false;
			const GLenum target = descriptor.slices > 1 ? GL_TEXTURE_3D : GL_TEXTURE_2D;
			return texture->target() == target;
		}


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

		/// Makes the plan of a program: looks up each uniform's location, and sets the samplers'
		/// texture units (fixed by the leaves' names, so by the structure).
		class PlanBuilder
		{
		public:
			PlanBuilder(GLuint program, UniformPlan& plan)
				: m_program(program)
				, m_plan(plan)
			{
			}

			void value(const std::string& name, const char* suffix, UniformPlan::Kind kind, const double*)
			{
				const std::string full = name + suffix;
				m_plan.kinds.push_back(kind);
				m_plan.locations.push_back(glGetUniformLocation(m_program, full.c_str()));
				m_plan.singleLocations.push_back(kind == UniformPlan::One ? glGetUniformLocation(m_program, ("qlmSingle_" + full).c_str()) : -1);
				m_set.insert(full);
			}

			void sampler(const std::string& name, int unit)
			{
				const GLint location = glGetUniformLocation(m_program, name.c_str());
				if (location >= 0)
					glProgramUniform1i(m_program, location, unit);
				m_set.insert(name);
			}

			/// Whether every name in `declared` was met.
			bool covers(const std::set<std::string>& declared) const
			{
				for (const std::string& name : declared)
					if (m_set.count(name) == 0)
						return false;
				return true;
			}

		private:
			GLuint m_program;
			UniformPlan& m_plan;
			std::set<std::string> m_set;
		};

		/// Uploads a tree's values by the plan of its program.
		class PlanUpload
		{
		public:
			PlanUpload(GLuint program, const UniformPlan& plan)
				: m_program(program)
				, m_plan(plan)
			{
			}

			void value(const std::string&, const char*, UniformPlan::Kind kind, const double* values)
			{
				const std::size_t i = m_next++;
				if (i >= m_plan.kinds.size() || m_plan.kinds[i] != kind)
				{
					m_matches = false;
					return;
				}
				if (m_plan.singleLocations[i] >= 0)
					glProgramUniform1f(m_program, m_plan.singleLocations[i], static_cast<float>(values[0]));
				const GLint location = m_plan.locations[i];
				if (location < 0)
					return;
				switch (kind)
				{
				case UniformPlan::One:
					glProgramUniform1d(m_program, location, values[0]);
					break;
				case UniformPlan::Three:
					glProgramUniform3dv(m_program, location, 1, values);
					break;
				case UniformPlan::Four:
					glProgramUniform4dv(m_program, location, 1, values);
					break;
				case UniformPlan::Matrix:
					glProgramUniformMatrix4dv(m_program, location, 1, GL_FALSE, values);
					break;
				}
			}

			void sampler(const std::string&, int) {}

			/// The tree met the plan's uniforms exactly.
			bool matched() const { return m_matches && m_next == m_plan.kinds.size(); }

		private:
			GLuint m_program;
			const UniformPlan& m_plan;
			std::size_t m_next = 0;
			bool m_matches = true;
		};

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
			std::string vertex;    ///< the vertex shader; `g_vertexShader` when empty
		};

		/// Compiled programs by context and key (the structure key of the tree, or the source text
		/// itself where the tree has no structure key); a null program marks a source that did not
		/// compile (so it is not tried again in that context). The source is assembled only on a
		/// miss.
		class ProgramCache
		{
		public:
			template <class MakeSource>
			CachedProgram get(void* context, const std::string& key, const GlExprInterface& root, MakeSource makeSource)
			{
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					for (const Entry& entry : m_entries)
						if (entry.context == context && entry.key == key)
							return entry.cached;
				}
				const ProgramSource source = makeSource();
				CachedProgram cached;
				cached.program = std::make_shared<GL::Program>();
				g_compiled.fetch_add(1);
				if (!cached.program->compile(source.vertex.empty() ? std::string(g_vertexShader) : source.vertex, source.text))
				{
					QLM_LOG_DEBUG(kGpuEvaluatorCategory, "The GPU evaluation of an image-math expression did not compile; evaluating on the CPU");
					cached.program.reset();
				}
				else
				{
					const GLuint id = cached.program->id();
					cached.slice = glGetUniformLocation(id, "qlmSlice");
					if (source.doubles)
					{
						auto plan = std::make_shared<UniformPlan>();
						PlanBuilder builder(id, *plan);
						walkUniforms(root, builder);
						plan->complete = builder.covers(source.declared);
						plan->targetShift = glGetUniformLocation(id, "qlmTargetShift");
						plan->targetScale = glGetUniformLocation(id, "qlmTargetScale");
						plan->cellTable = glGetUniformLocation(id, "qlmTable");
						cached.plan = std::move(plan);
					}
				}
				std::deque<Entry> dropped;
				{
					std::lock_guard<std::mutex> lock(m_mutex);
					m_entries.push_back(Entry{context, key, cached});
					while (m_entries.size() > static_cast<std::size_t>(GpuEvaluator::maxCachedPrograms))
					{
						dropped.push_back(std::move(m_entries.front()));
						m_entries.pop_front();
					}
				}
				// `dropped` deletes its programs here, outside the lock (a context is current).
				return cached;
			}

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

		ProgramCache& programCache()
		{
			// Never destroyed: programs may only be deleted while a context is current.
			static ProgramCache* cache = new ProgramCache();
			return *cache;
		}

		/// The render state the evaluation changes, restored when it ends.
		class RenderState
		{
		public:
			RenderState()
			{
				glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_framebuffer);
				glGetIntegerv(GL_CURRENT_PROGRAM, &m_program);
				glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &m_vertexArray);
				glGetIntegerv(GL_VIEWPORT, m_viewport);
				glGetBooleanv(GL_COLOR_WRITEMASK, m_colorMask);
				glGetIntegerv(GL_SCISSOR_BOX, m_scissor);
				for (std::size_t i = 0; i < capabilityCount; ++i)
				{
					m_enabled[i] = glIsEnabled(m_capabilities[i]);
					glDisable(m_capabilities[i]);
				}
				glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
			}
			~RenderState()
			{
				for (std::size_t i = 0; i < capabilityCount; ++i)
					if (m_enabled[i])
						glEnable(m_capabilities[i]);
				glColorMask(m_colorMask[0], m_colorMask[1], m_colorMask[2], m_colorMask[3]);
				glScissor(m_scissor[0], m_scissor[1], m_scissor[2], m_scissor[3]);
				glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
				glBindVertexArray(static_cast<GLuint>(m_vertexArray));
				glUseProgram(static_cast<GLuint>(m_program));
				glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_framebuffer));
			}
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
		/// framebuffer (a new one, or a new attachment, makes the driver start a new batch of work). Framebuffers and
		/// vertex arrays belong to their context; an entry whose context has gone (and whose handle
		/// a new context may have been given) is recognised by its objects no longer carrying the
		/// label, and made afresh. Objects left behind go with their context.
		class DrawObjects
		{
		public:
			struct Objects
			{
				GLuint framebuffer = 0;
				GLuint vertexArray = 0;
			};

			static Objects forCurrentContext(void* context)
			{
				thread_local std::deque<std::pair<void*, Objects>> entries;
				for (auto it = entries.begin(); it != entries.end(); ++it)
					if (it->first == context)
					{
						if (valid(it->second))
							return it->second;
						entries.erase(it);
						break;
					}
				Objects objects;
				glCreateFramebuffers(1, &objects.framebuffer);
				glCreateVertexArrays(1, &objects.vertexArray);
				glObjectLabel(GL_FRAMEBUFFER, objects.framebuffer, -1, label);
				glObjectLabel(GL_VERTEX_ARRAY, objects.vertexArray, -1, label);
				entries.emplace_back(context, objects);
				if (entries.size() > maxEntries)
					entries.pop_front();
				return objects;
			}

		private:
			static bool valid(const Objects& objects)
			{
				return glIsFramebuffer(objects.framebuffer) && glIsVertexArray(objects.vertexArray) && labelled(GL_FRAMEBUFFER, objects.framebuffer)
					&& labelled(GL_VERTEX_ARRAY, objects.vertexArray);
			}

			static bool labelled(GLenum kind, GLuint name)
			{
				char text[32] = {};
				GLsizei length = 0;
				glGetObjectLabel(kind, name, sizeof(text), &length, text);
				return std::strcmp(text, label) == 0;
			}

			static constexpr const char* label = "Quellmar image-math evaluation";
			static constexpr std::size_t maxEntries = 16;
		};

		/// Integers are stored the same from -0.0 and 0.0, so for an integer target a shift of 0 and
		/// a scale of 1 leave the values as they are: the shader leaves the mapping out (as the CPU
		/// loops do).
		bool storesUnchanged(const ImageDescriptor& descriptor)
		{
			return PixelTypes::isInteger(descriptor.pixelType) && descriptor.shift == 0.0 && descriptor.scale == 1.0;
		}

		/// Whether the driver of the current context offers coherent framebuffer fetch (the same
		/// driver serves every context of the process, so it is asked once).
		bool hasFramebufferFetch()
		{
			static std::atomic<int> known{-1};
			int state = known.load();
			if (state < 0)
			{
				GLint count = 0;
				glGetIntegerv(GL_NUM_EXTENSIONS, &count);
				state = 0;
				for (GLint i = 0; i < count && state == 0; ++i)
				{
					const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
					if (name && std::strcmp(name, "GL_EXT_shader_framebuffer_fetch") == 0)
						state = 1;
				}
				known.store(state);
			}
			return state == 1;
		}

		/// The shader reading the target's stored values through framebuffer fetch where it read
		/// them with `fetches` (the texel reads of the leaves over the target): the output becomes
		/// `inout`, whose value on entry is the target's texel of the fragment, as the texel read
		/// gave it (the same type: the leaf's sampler is the target's).
		std::string withFramebufferFetch(std::string source, const std::vector<std::string>& fetches)
		{
			static const std::string version = "#version 450 core\n";
			static const std::string output = "layout(location = 0) out ";
			if (source.compare(0, version.size(), version) == 0)
				source.insert(version.size(), "#extension GL_EXT_shader_framebuffer_fetch : require\n");
			const std::size_t declaration = source.find(output);
			if (declaration != std::string::npos)
				source.replace(declaration, output.size(), "layout(location = 0) inout ");
			for (const std::string& fetch : fetches)
				for (std::size_t at = source.find(fetch); at != std::string::npos; at = source.find(fetch, at))
					source.replace(at, fetch.size(), "qlmOut");
			return source;
		}

		/// Whether `word` occurs in `text` from `from` on as a word of its own.
		bool usesWord(const std::string& text, const std::string& word, std::size_t from)
		{
			const auto wordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
			for (std::size_t at = text.find(word, from); at != std::string::npos; at = text.find(word, at + 1))
			{
				const std::size_t end = at + word.size();
				if ((at == 0 || !wordCharacter(text[at - 1])) && (end == text.size() || !wordCharacter(text[end])))
					return true;
			}
			return false;
		}

		/// The double-precision constants of a fragment shader handed to it as flat inputs from
		/// a vertex shader of its own, instead of as uniforms: llvmpipe loads a double uniform at
		/// every use in every fragment (far slower than the arithmetic on it), while a flat input
		/// is set up once per triangle. The values are the same: the vertex shader copies each
		/// uniform to its output unchanged, and a flat input is the provoking vertex's output as
		/// it was written, never interpolated. The uniforms keep their names (in the vertex
		/// shader), so their locations and uploads stay as they are. Only the declarations
		/// "uniform double|dvec2|dvec3|dvec4 NAME;" of constants the fragment shader's body reads
		/// move, in order, as long as they fit the locations every driver offers (15); the
		/// others stay uniforms. Returns the vertex shader, or an empty text when none moved.
		std::string withFlatConstants(std::string& fragment)
		{
			static const std::string body = "void main()";
			const std::size_t bodyAt = fragment.find(body);
			if (bodyAt == std::string::npos)
				return std::string();
			constexpr int maxLocations = 15;
			std::string declarations;
			std::string copies;
			int location = 0;
			std::size_t lineStart = 0;
			while (lineStart < bodyAt)
			{
				const std::size_t lineEnd = fragment.find('\n', lineStart);
				if (lineEnd == std::string::npos || lineEnd > bodyAt)
					break;
				const std::string line = fragment.substr(lineStart, lineEnd - lineStart);
				std::string type;
				for (const char* candidate : {"double", "dvec2", "dvec3", "dvec4"})
					if (line.compare(0, 8 + std::strlen(candidate) + 1, std::string("uniform ") + candidate + " ") == 0)
						type = candidate;
				const std::size_t nameStart = 8 + type.size() + 1;
				const int size = type == "dvec3" || type == "dvec4" ? 2 : 1;
				if (type.empty() || line.size() <= nameStart + 1 || line.back() != ';' || location + size > maxLocations)
				{
					lineStart = lineEnd + 1;
					continue;
				}
				const std::string name = line.substr(nameStart, line.size() - nameStart - 1);
				if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })
					|| !usesWord(fragment, name, bodyAt))
				{
					lineStart = lineEnd + 1;
					continue;
				}
				const std::string at = std::to_string(location);
				const std::string input = "layout(location = " + at + ") flat in " + type + " " + name + ";";
				declarations += line + "\nlayout(location = " + at + ") flat out " + type + " qlmFlat" + at + ";\n";
				copies += "\tqlmFlat" + at + " = " + name + ";\n";
				location += size;
				fragment.replace(lineStart, line.size(), input);
				lineStart += input.size() + 1;
			}
			if (location == 0)
				return std::string();
			return std::string("#version 450 core\n") + declarations + "void main()\n{\n"
				"\tvec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n"
				"\tgl_Position = vec4(corner, 0.0, 1.0);\n" + copies + "}\n";
		}

		GpuShaderAssembly::TargetFacts factsOf(const ImageDescriptor& descriptor)
		{
			GpuShaderAssembly::TargetFacts facts;
			facts.largestExtent = std::max({descriptor.width, descriptor.height, descriptor.slices});
			facts.shift = descriptor.shift;
			facts.scale = descriptor.scale;
			facts.channels = descriptor.channels;
			return facts;
		}

		/// Declines with a debug message; returns false.
		bool decline(const std::string& reason)
		{
			QLM_LOG_DEBUG(kGpuEvaluatorCategory, "No GPU evaluation of the image-math expression (" + reason + "); evaluating on the CPU");
			return false;
		}
	}

	void GpuEvaluator::setEnabled(bool enabled) { g_enabled.store(enabled); }

	bool GpuEvaluator::isEnabled() { return g_enabled.load(); }

	int GpuEvaluator::compiledProgramCount() { return g_compiled.load(); }

	std::string GpuEvaluator::fragmentShader(const GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale)
	{
		std::string source;
		if (!assemble(root, targetPixelType, ignoreShiftAndScale, true, source))
			return std::string();
		return source;
	}

	std::string GpuEvaluator::fragmentShader(const GlExprInterface& root, const ImageDescriptor& target, bool ignoreShiftAndScale)
	{
		std::string source;
		if (!assemble(root, target.pixelType, ignoreShiftAndScale || storesUnchanged(target), true, source, nullptr, factsOf(target)))
			return std::string();
		return source;
	}

	namespace
	{
		/// One evaluation of an expression into a target: the steps of `GpuEvaluator::evaluate`,
		/// in the order they run. Each step returns false (having logged why) when the GPU path
		/// is declined; nothing is drawn before `render`.
		class Evaluation
		{
		public:
			Evaluation(SharedImage& target, bool ignoreShiftAndScale, const GlExprInterface& root, const PixelBox& box)
				: m_target(target)
				, m_ignoreShiftAndScale(ignoreShiftAndScale || storesUnchanged(target.descriptor()))
				, m_root(root)
				, m_descriptor(target.descriptor())
				, m_box(box)
			{
				m_box.x0 = std::max(m_box.x0, 0);
				m_box.y0 = std::max(m_box.y0, 0);
				m_box.z0 = std::max(m_box.z0, 0);
				m_box.x1 = std::min(m_box.x1, m_descriptor.width);
				m_box.y1 = std::min(m_box.y1, m_descriptor.height);
				m_box.z1 = std::min(m_box.z1, m_descriptor.slices);
			}

			/// True when the box holds no pixel of the target: nothing to draw.
			bool emptyBox() const { return m_box.x0 >= m_box.x1 || m_box.y0 >= m_box.y1 || m_box.z0 >= m_box.z1; }

			/// The target and the expression can be drawn on the GPU, and the target's texture
			/// can be rendered to.
			bool checkTarget()
			{
				if (m_root.exprInterface().deviceStrategy() == DeviceStrategy::Cpu || internal::sharedImageStrategy(m_descriptor) == DeviceStrategy::Cpu)
					return decline("the expression or the target asks for the CPU");
				if (!m_descriptor.isValid() || m_descriptor.width < 1 || m_descriptor.height < 1 || m_descriptor.slices < 1)
					return decline("invalid target " + m_descriptor.toString());
				if (!m_target.hasGl())
					return decline("the target has no OpenGL copy");
				return true;
			}

			/// Names the tree and collects its image leaves (under the names just given). The
			/// shader's text is assembled later, and only when no program of the tree's key is kept.
			bool nameTree()
			{
				internal::tagAndAssignNamesHelper(m_root, std::string());
				if (!collectLeaves(m_root, m_leaves))
					return decline("an image leaf is not over a shared image");
				Output output;
				if (!outputFor(m_descriptor.pixelType, output))
					return decline("no output for pixel type " + std::to_string(m_descriptor.pixelType));

				m_targetTexture = m_target.gl();
				if (!usableTexture(m_targetTexture, m_descriptor))
					return decline("the target's texture cannot be rendered as " + m_descriptor.toString());
				return true;
			}

			/// The texture each leaf samples, by texture unit; a leaf that reads the target samples
			/// the target's texture itself (behind a texture barrier, see `drawSlices`).
			bool assignTextures()
			{
				GLint maxUnits = 0;
				glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &maxUnits);
				for (const Leaf& leaf : m_leaves)
				{
					if (!leaf.ownsUniforms)
						continue;
					SharedImage* image = leaf.node->image;
					if (!image)
						return decline("an image leaf has no image");
					const ImageDescriptor leafDescriptor = image->descriptor();
					if (!sameExtent(leafDescriptor, m_descriptor) || internal::sharedImageStrategy(leafDescriptor) == DeviceStrategy::Cpu)
						return decline("an image leaf (" + leafDescriptor.toString() + ") does not match the target");
					const int unit = leafNumber(leaf.name);
					if (unit < 0 || unit >= maxUnits)
						return decline("too many image leaves");
					GLuint texture = 0;
					const GlImage* leafTexture = image == &m_target ? m_targetTexture : image->gl();
					if (leafTexture && leafTexture->id() == m_targetTexture->id())
					{
						if (hasFramebufferFetch())
						{
							// Read as the framebuffer's value: no texture, no barrier.
							m_targetFetches.push_back(internal::ImageLeafGl::fetch(leaf.name, leafDescriptor));
							continue;
						}
						m_readsTarget = true;
						texture = m_targetTexture->id();
					}
					else
					{
						if (!usableTexture(leafTexture, leafDescriptor))
							return decline("an image leaf has no texture that can be sampled");
						texture = leafTexture->id();
					}
					if (m_textures.size() <= static_cast<std::size_t>(unit))
						m_textures.resize(static_cast<std::size_t>(unit) + 1, 0);
					m_textures[static_cast<std::size_t>(unit)] = texture;
				}
				return true;
			}

			/// The program with its uniforms set: in double precision, as the CPU computes, when the
			/// driver compiles it and every uniform of the tree can be uploaded as doubles;
			/// otherwise in single precision through the nodes' own uploads. Programs are found by
			/// the tree's structure key, so the text is assembled (and compiled) only the first
			/// time a structure is drawn in a context.
			bool prepareProgram()
			{
				const std::string earlier = GL::detail::takeErrors();
				if (!earlier.empty())
					QLM_LOG_DEBUG(kGpuEvaluatorCategory, "OpenGL errors pending before an image-math evaluation: " + earlier);

				m_context = GL::currentNativeContext();
				m_program = findProgram(true);
				if (m_program.program && m_program->isValid() && uploadDoubles())
					return true;

				m_program = findProgram(false);
				if (!m_program.program || !m_program->isValid())
					return decline("the shader did not compile");
				m_root.setArguments(*m_program.program, std::vector<int>(), std::string());
				m_program->setUniform("qlmTargetShift", static_cast<float>(m_descriptor.shift));
				m_program->setUniform("qlmTargetScale", static_cast<float>(m_descriptor.scale));
				return true;
			}

			/// Draws the expression into the slices of the box (clipped to its rows and columns) and
			/// marks the target's OpenGL copy as the newer one. The render state of the context is
			/// restored afterwards. Nothing is flushed: later users on this context see the result
			/// in command order, other contexts wait for a fence of their own.
			bool render()
			{
				RenderState state;
				const DrawObjects::Objects objects = DrawObjects::forCurrentContext(m_context);
				const GLuint targetId = m_targetTexture->id();
				attach(objects.framebuffer, targetId, 0);
				glNamedFramebufferDrawBuffer(objects.framebuffer, GL_COLOR_ATTACHMENT0);
				const GLenum status = glCheckNamedFramebufferStatus(objects.framebuffer, GL_DRAW_FRAMEBUFFER);
				const std::string setupErrors = GL::detail::takeErrors();
				if (status != GL_FRAMEBUFFER_COMPLETE || !setupErrors.empty())
				{
					detach(objects.framebuffer);
					return decline("the target cannot be rendered to" + (setupErrors.empty() ? std::string() : ": " + setupErrors));
				}

				glBindFramebuffer(GL_DRAW_FRAMEBUFFER, objects.framebuffer);
				glViewport(0, 0, m_descriptor.width, m_descriptor.height);
				if (m_box.x0 > 0 || m_box.y0 > 0 || m_box.x1 < m_descriptor.width || m_box.y1 < m_descriptor.height)
				{
					glEnable(GL_SCISSOR_TEST);
					glScissor(m_box.x0, m_box.y0, m_box.x1 - m_box.x0, m_box.y1 - m_box.y0);
				}
				glBindVertexArray(objects.vertexArray);
				drawSlices(objects.framebuffer, targetId);

				const std::string errors = GL::detail::takeErrors();
				if (!errors.empty())
					QLM_LOG_ERROR(kGpuEvaluatorCategory, "OpenGL errors while evaluating an image-math expression into " + m_descriptor.toString() + ": " + errors);
				m_target.setDirtyGl();
				return true;
			}

			/// Whether a slice of the target has been drawn (so that it changed).
			bool drawn() const { return m_drawn; }

		private:
			/// The shader in double or single precision, as it reads the target (by framebuffer
			/// fetch where it does).
			ProgramSource source(bool doubles) const
			{
				ProgramSource made;
				made.doubles = doubles;
				assemble(m_root, m_descriptor.pixelType, m_ignoreShiftAndScale, doubles, made.text, doubles ? &made.declared : nullptr, factsOf(m_descriptor));
				if (!m_targetFetches.empty())
					made.text = withFramebufferFetch(std::move(made.text), m_targetFetches);
				if (doubles)
					made.vertex = withFlatConstants(made.text);
				return made;
			}

			/// The program of the tree in that precision: found by the structure key, or by the
			/// source text for a tree without one.
			CachedProgram findProgram(bool doubles) const
			{
				std::string key;
				if (GpuShaderAssembly::structureKey(m_root, m_descriptor.pixelType, m_ignoreShiftAndScale, doubles, factsOf(m_descriptor), key))
				{
					// The leaves read by framebuffer fetch change the text too.
					key.insert(0, 1, 'K');
					for (const std::string& fetch : m_targetFetches)
					{
						key += fetch;
						key += '|';
					}
					return programCache().get(m_context, key, m_root, [&] { return source(doubles); });
				}
				ProgramSource made = source(doubles);
				key = "T" + made.text;
				return programCache().get(m_context, key, m_root, [&] { return std::move(made); });
			}

			/// Uploads the uniforms of the double-precision program by its plan; false when one of
			/// them cannot be uploaded as a double.
			bool uploadDoubles()
			{
				const UniformPlan* plan = m_program.plan.get();
				if (!plan || !plan->complete)
					return false;
				const GLuint id = m_program->id();
				PlanUpload upload(id, *plan);
				walkUniforms(m_root, upload);
				bool uploaded = upload.matched();
				if (plan->targetShift >= 0)
					glProgramUniform1d(id, plan->targetShift, m_descriptor.shift);
				if (plan->targetScale >= 0)
					glProgramUniform1d(id, plan->targetScale, m_descriptor.scale);
				if (plan->cellTable >= 0)
				{
					GpuShaderAssembly::CellTable table;
					if (!GpuShaderAssembly::cellTable(m_root, m_descriptor.pixelType, m_ignoreShiftAndScale, factsOf(m_descriptor), &table))
						uploaded = false;
					else
					{
						// As the shader declares it: one component per count for a target of one
						// channel, four otherwise; int components for signed types (the same bits).
						constexpr int size = GpuShaderAssembly::CellTable::size;
						const bool one = m_descriptor.channels == 1;
						GLuint values[4 * size];
						for (int n = 0; n < size; ++n)
							for (int c = 0; c < (one ? 1 : 4); ++c)
								values[(one ? 1 : 4) * n + c] = table.bits[static_cast<std::size_t>(n)][static_cast<std::size_t>(c)];
						GLint signedValues[4 * size];
						std::memcpy(signedValues, values, sizeof(values));
						if (PixelTypes::isSigned(m_descriptor.pixelType))
							one ? glProgramUniform1iv(id, plan->cellTable, size, signedValues) : glProgramUniform4iv(id, plan->cellTable, size, signedValues);
						else
							one ? glProgramUniform1uiv(id, plan->cellTable, size, values) : glProgramUniform4uiv(id, plan->cellTable, size, values);
					}
				}
				const std::string errors = GL::detail::takeErrors();
				if (!errors.empty())
				{
					QLM_LOG_DEBUG(kGpuEvaluatorCategory, "Uploading image-math uniforms as doubles failed: " + errors);
					uploaded = false;
				}
				return uploaded;
			}

			/// Leaves the framebuffer without the target, so that it keeps no texture alive. Only
			/// when declining: after drawing the target stays attached (detaching and attaching it
			/// again for the next pass would make the driver start a new batch of work each time),
			/// so its texture lives on until another target is attached in this context or the
			/// context ends.
			static void detach(GLuint framebuffer) { glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, 0, 0); }

			/// Makes slice `z` of `texture` the framebuffer's colour attachment.
			void attach(GLuint framebuffer, GLuint texture, int z) const
			{
				if (m_descriptor.slices > 1)
					glNamedFramebufferTextureLayer(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0, z);
				else
					glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
			}

			/// The expression's pass, slice by slice, with the leaves' textures bound. A pass that
			/// reads its own target fetches, in each fragment, only the texel that fragment writes;
			/// the barrier makes the earlier passes' writes visible to those fetches.
			void drawSlices(GLuint framebuffer, GLuint targetId)
			{
				m_program->bind();
				for (std::size_t unit = 0; unit < m_textures.size(); ++unit)
					if (m_textures[unit])
						glBindTextureUnit(static_cast<GLuint>(unit), m_textures[unit]);
				if (m_readsTarget)
					glTextureBarrier();
				for (int z = m_box.z0; z < m_box.z1; ++z)
				{
					if (z > 0)
						glNamedFramebufferTextureLayer(framebuffer, GL_COLOR_ATTACHMENT0, targetId, 0, z);
					if (m_program.slice >= 0)
						glProgramUniform1i(m_program->id(), m_program.slice, z);
					glDrawArrays(GL_TRIANGLES, 0, 3);
					m_drawn = true;
				}
				for (std::size_t unit = 0; unit < m_textures.size(); ++unit)
					if (m_textures[unit])
						glBindTextureUnit(static_cast<GLuint>(unit), 0);
			}

			SharedImage& m_target;
			const bool m_ignoreShiftAndScale;
			const GlExprInterface& m_root;
			const ImageDescriptor m_descriptor;

			std::vector<Leaf> m_leaves;
			GlImage* m_targetTexture = nullptr;
			std::vector<GLuint> m_textures;       ///< by texture unit; 0 where none is bound
			PixelBox m_box;                       ///< the pixels drawn, clamped to the target
			bool m_readsTarget = false;           ///< a leaf samples the target's own texture
			std::vector<std::string> m_targetFetches;   ///< texel reads of the target replaced by framebuffer fetch
			void* m_context = nullptr;
			CachedProgram m_program;
			bool m_drawn = false;
		};
	}

	bool GpuEvaluator::evaluate(SharedImage& target, bool ignoreShiftAndScale, const GlExprInterface& root)
	{
		return evaluate(target, ignoreShiftAndScale, root, PixelBox::all());
	}

	bool GpuEvaluator::evaluate(SharedImage& target, bool ignoreShiftAndScale, const GlExprInterface& root, const PixelBox& box)
	{
		if (!g_enabled.load())
			return false;
		if (!GL::ContextManager::hasCurrent())
			return decline("no current OpenGL context");
		std::optional<Evaluation> evaluation;
		try
		{
			evaluation.emplace(target, ignoreShiftAndScale, root, box);
			if (!evaluation->checkTarget())
				return false;
			if (evaluation->emptyBox())
				return true;
			return evaluation->nameTree() && evaluation->assignTextures() && evaluation->prepareProgram() &&
				evaluation->render();
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kGpuEvaluatorCategory, std::string("The GPU evaluation of an image-math expression failed: ") + e.what());
			const bool drawn = evaluation && evaluation->drawn();
			if (drawn)
				target.setDirtyGl();
			return drawn;
		}
	}
}
