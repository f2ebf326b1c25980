#include "host/math/GpuEvaluator.h"

#include "host/math/GpuEvaluatorDetail.h"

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

		using namespace GpuEvaluation;
		using GpuShaderAssembly::assemble;
		using GpuShaderAssembly::Output;
		using GpuShaderAssembly::outputFor;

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

		/// Integers are stored the same from -0.0 and 0.0, so for an integer target a shift of 0 and
		/// a scale of 1 leave the values as they are: the shader leaves the mapping out (as the CPU
		/// loops do).
		bool storesUnchanged(const ImageDescriptor& descriptor)
		{
			return PixelTypes::isInteger(descriptor.pixelType) && descriptor.shift == 0.0 && descriptor.scale == 1.0;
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

	int GpuEvaluator::compiledProgramCount() { return GpuEvaluation::compiledProgramCount(); }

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
