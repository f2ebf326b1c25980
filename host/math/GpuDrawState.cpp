/*
 * Saves and restores the context state that an evaluation's draw changes, supplies the framebuffer
 * and vertex array it draws with, and answers whether shaders can fetch the framebuffer's value.
 * The evaluator's `render` constructs the RenderState before its first bind, so the destructor
 * also runs when it declines early. Draw objects are remembered per thread, the extension answer
 * once per process.
 */
#include "host/math/GpuEvaluatorDetail.h"

#include "host/gl/GlApi.h"

#include <atomic>
#include <cstring>
#include <utility>

// The render state and the draw objects of the GPU evaluator in a context.
namespace Quellmar::ImageMath::GpuEvaluation
{
	RenderState::RenderState()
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
		// A channel masked off by the caller would otherwise keep its old value in the target.
		glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
	}

	RenderState::~RenderState()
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

	namespace DrawObjects
	{
		namespace
		{
			constexpr const char* label = "Quellmar image-math evaluation";
			constexpr std::size_t maxEntries = 16;

			bool labelled(GLenum kind, GLuint name)
			{
				// The label has 30 characters and fits with its terminator; one longer than 31
				// would come back truncated and never match.
				char text[32] = {};
				GLsizei length = 0;
				glGetObjectLabel(kind, name, sizeof(text), &length, text);
				return std::strcmp(text, label) == 0;
			}

			bool valid(const Objects& objects)
			{
				// The existence tests come first: asking for the label of a name that is no object
				// raises an OpenGL error, which `render` would take as a failed setup.
				return glIsFramebuffer(objects.framebuffer) && glIsVertexArray(objects.vertexArray) && labelled(GL_FRAMEBUFFER, objects.framebuffer)
					&& labelled(GL_VERTEX_ARRAY, objects.vertexArray);
			}
		}

		Objects forCurrentContext(void* context)
		{
			thread_local std::deque<std::pair<void*, Objects>> entries;
			for (auto it = entries.begin(); it != entries.end(); ++it)
				if (it->first == context)
				{
					// A new context can get the address of a destroyed one, so a matching pointer
					// alone does not prove that the names are still ours.
					if (valid(it->second))
						return it->second;
					entries.erase(it);
					break;
				}
			Objects objects;
			// Created rather than generated names are objects at once, so they can be labelled
			// without binding them.
			glCreateFramebuffers(1, &objects.framebuffer);
			glCreateVertexArrays(1, &objects.vertexArray);
			glObjectLabel(GL_FRAMEBUFFER, objects.framebuffer, -1, label);
			glObjectLabel(GL_VERTEX_ARRAY, objects.vertexArray, -1, label);
			entries.emplace_back(context, objects);
			if (entries.size() > maxEntries)
				entries.pop_front();
			return objects;
		}
	}

	bool hasFramebufferFetch()
	{
		// -1 means not asked yet; the first call needs a current context.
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
}
