/*
 * Compiles small shader programs and checks that uniform values reach the GPU, that uniform
 * locations follow each new link, that failures are logged, and that moves hand over the program
 * object. The fixture makes a context current before each test; its render method draws one
 * triangle into a float image and returns a pixel, so a test can compare the shader's arithmetic
 * with numbers worked out by hand. Refusal without a context is tested outside the fixture, on a
 * thread of its own.
 */
#include "host/gl/ContextManager.h"
#include "tests/host/gl/GlTestFunctions.h"
#include "host/gl/Program.h"
#include "host/image/GlImage.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>

using namespace Quellmar;

namespace ProgramTests
{
	// Builds one triangle from the vertex index alone, with no vertex buffer. Indices 0, 1 and 2
	// give p = (0, 0), (2, 0) and (0, 2), hence the corners (-1, -1), (3, -1) and (-1, 3), which
	// enclose the whole viewport.
	const char* const g_vertex = R"(#version 450 core
void main()
{
	vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
	gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

	// Each uniform enters the result, so the linker cannot drop one as unused, and the colour is
	// the same for every pixel.
	const char* const g_fragment = R"(#version 450 core
uniform float scalar;
uniform int count;
uniform vec3 triple;
uniform vec4 quad;
out vec4 color;
void main()
{
	color = vec4(triple * scalar, float(count)) + quad;
}
)";

	class ProgramGl : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may rely
			// on a current context.
			m_context = GL::ContextManager::get().createContext();
			ASSERT_TRUE(m_context);
		}

		/// Renders the program into a 4 x 4 float RGBA image and returns the first pixel.
		std::array<float, 4> render(GL::Program& program)
		{
			// Float channels keep results above 1, such as 3.5, which a normalised byte format
			// would clamp.
			GlImage target(ImageDescriptor(PixelTypes::Float, 4, 4, 1, 4));
			EXPECT_TRUE(target.isValid());
			GLuint fbo = 0;
			GLuint vao = 0;
			QLM_GL(glCreateFramebuffers)(1, &fbo);
			QLM_GL(glNamedFramebufferTexture)(fbo, GL_COLOR_ATTACHMENT0, target.id(), 0);
			EXPECT_EQ(QLM_GL(glCheckNamedFramebufferStatus)(fbo, GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
			// The core profile refuses to draw without a bound vertex array object, even when the
			// shader reads no attributes.
			QLM_GL(glCreateVertexArrays)(1, &vao);
			QLM_GL(glBindFramebuffer)(GL_FRAMEBUFFER, fbo);
			QLM_GL(glBindVertexArray)(vao);
			QLM_GL(glViewport)(0, 0, 4, 4);
			program.bind();
			QLM_GL(glDrawArrays)(GL_TRIANGLES, 0, 3);
			GL::Program::release();
			QLM_GL(glBindVertexArray)(0);
			QLM_GL(glBindFramebuffer)(GL_FRAMEBUFFER, 0);
			QLM_GL(glDeleteVertexArrays)(1, &vao);
			QLM_GL(glDeleteFramebuffers)(1, &fbo);
			// The download fills the whole image, 16 pixels of 4 floats each, so the buffer must
			// hold 64 values although four are returned.
			std::array<float, 4 * 16> pixels{};
			EXPECT_TRUE(target.download(pixels.data()));
			return {pixels[0], pixels[1], pixels[2], pixels[3]};
		}

		// Lives as long as the fixture, so a program local to a test body is destroyed while the
		// context still exists.
		std::unique_ptr<GL::Context> m_context;
	};
}
using namespace ProgramTests;

TEST_F(ProgramGl, UniformsReachTheShader)
{
	GL::Program program;
	ASSERT_TRUE(program.compile(g_vertex, g_fragment)) << program.log();
	EXPECT_TRUE(program.isValid());
	EXPECT_TRUE(program.setArgument("scalar", 2.0));
	EXPECT_TRUE(program.setUniform("count", 3));
	EXPECT_TRUE(program.setArgument("triple", Eigen::Vector3d(0.25, 0.5, 1.0)));
	EXPECT_TRUE(program.setArgument("quad", Eigen::Vector4d(1.0, 0.0, 0.0, 0.5)));
	// An unknown name is reported through the return value and does not disturb the uniforms
	// already set.
	EXPECT_FALSE(program.setUniform("missing", 1.0f));
	const auto pixel = render(program);
	// The channels are 0.25 * 2 + 1 = 1.5, 0.5 * 2 + 0 = 1, 1 * 2 + 0 = 2 and, for alpha, count +
	// 0.5 = 3.5.
	EXPECT_FLOAT_EQ(pixel[0], 1.5f);
	EXPECT_FLOAT_EQ(pixel[1], 1.0f);
	EXPECT_FLOAT_EQ(pixel[2], 2.0f);
	EXPECT_FLOAT_EQ(pixel[3], 3.5f);

	// the narrowed double really is a float uniform
	EXPECT_TRUE(program.setArgument("scalar", 0.1));
	GLfloat value = 0.0f;
	// Reads the value back from the driver, so the exact comparison below shows that the double
	// 0.1 was rounded to the nearest float.
	QLM_GL(glGetUniformfv)(program.id(), program.uniformLocation("scalar"), &value);
	EXPECT_EQ(value, 0.1f);
}

// Locations are remembered per link: the program compiled again from a source that declares its
// uniforms otherwise (and drops one) sets them where the new link put them, a moved program keeps
// them, and a name missing once stays missing.
TEST_F(ProgramGl, LocationsFollowEachLink)
{
	GL::Program program;
	ASSERT_TRUE(program.compile(g_vertex, g_fragment)) << program.log();
	EXPECT_TRUE(program.setArgument("scalar", 2.0));
	EXPECT_TRUE(program.setUniform("count", 3));
	EXPECT_TRUE(program.setArgument("triple", Eigen::Vector3d(0.25, 0.5, 1.0)));
	EXPECT_TRUE(program.setArgument("quad", Eigen::Vector4d(1.0, 0.0, 0.0, 0.5)));
	EXPECT_EQ(program.uniformLocation("missing"), -1);
	EXPECT_EQ(program.uniformLocation("missing"), -1);

	// The order is changed, count is gone and the three-element array takes up locations of its
	// own, so locations remembered from the first link would be wrong here.
	const char* const reordered = R"(#version 450 core
uniform vec4 quad;
uniform vec4 extra[3];
uniform vec3 triple;
uniform float scalar;
out vec4 color;
void main()
{
	color = vec4(triple * scalar, extra[2].x) + quad;
}
)";
	ASSERT_TRUE(program.compile(g_vertex, reordered)) << program.log();
	for (const char* name : {"quad", "triple", "scalar"})
		EXPECT_EQ(program.uniformLocation(name), QLM_GL(glGetUniformLocation)(program.id(), name)) << name;
	EXPECT_EQ(program.uniformLocation("count"), -1);
	// This same call succeeded before the second compile; a remembered location would let it write
	// into some other uniform.
	EXPECT_FALSE(program.setUniform("count", 3));
	// A new link starts its uniforms at zero, so the values set for the first program have to be
	// given again.
	EXPECT_TRUE(program.setArgument("scalar", 4.0));
	EXPECT_TRUE(program.setArgument("triple", Eigen::Vector3d(0.5, 0.25, 0.125)));
	EXPECT_TRUE(program.setArgument("quad", Eigen::Vector4d(0.0, 1.0, 0.0, 0.25)));
	EXPECT_TRUE(program.setUniform("extra[2]", Eigen::Vector4f(7.0f, 0.0f, 0.0f, 0.0f)));
	GL::Program moved(std::move(program));
	EXPECT_EQ(moved.uniformLocation("scalar"), QLM_GL(glGetUniformLocation)(moved.id(), "scalar"));
	const auto pixel = render(moved);
	// Now 0.5 * 4 + 0 = 2, 0.25 * 4 + 1 = 2, 0.125 * 4 + 0 = 0.5 and, for alpha, extra[2].x + 0.25
	// = 7.25.
	EXPECT_FLOAT_EQ(pixel[0], 2.0f);
	EXPECT_FLOAT_EQ(pixel[1], 2.0f);
	EXPECT_FLOAT_EQ(pixel[2], 0.5f);
	EXPECT_FLOAT_EQ(pixel[3], 7.25f);
}

TEST_F(ProgramGl, CompileErrorsAreLoggedAndLeaveNoProgram)
{
	Quellmar::Test::LogCapture log;
	GL::Program program;
	EXPECT_FALSE(program.compile(g_vertex, "#version 450 core\nout vec4 c;\nvoid main() { c = undefinedThing; }\n"));
	EXPECT_FALSE(program.isValid());
	EXPECT_NE(program.log().find("fragment shader"), std::string::npos) << program.log();
	const auto errors = log.atLeast(Log::Error);
	ASSERT_EQ(errors.size(), 1u) << log.dump();
	EXPECT_EQ(errors[0].category, "GL.Program");
	// rfind with position 0 can match only at the start, which makes this a prefix test; the
	// driver's own text after it varies.
	EXPECT_EQ(errors[0].message.rfind("Compiling the fragment shader failed: ", 0), 0u) << errors[0].message;
	EXPECT_FALSE(program.setArgument("scalar", 1.0));
}

TEST_F(ProgramGl, LinkErrorsAreLogged)
{
	Quellmar::Test::LogCapture log;
	GL::Program program;
	// the fragment stage reads a varying the vertex stage does not write
	EXPECT_FALSE(program.compile(g_vertex, "#version 450 core\nin vec3 fromVertex;\nout vec4 c;\nvoid main() { c = vec4(fromVertex, 1.0); }\n"));
	EXPECT_FALSE(program.isValid());
	EXPECT_TRUE(log.containsFragment("Linking the shader program failed")) << log.dump();
}

TEST_F(ProgramGl, ComputeProgramAndMove)
{
	GL::Program program;
	ASSERT_TRUE(program.compileCompute("#version 450 core\nlayout(local_size_x = 1) in;\nuniform float v;\nvoid main() {}\n")) << program.log();
	// Noted before the move, since the source gives up its program.
	const unsigned id = program.id();
	GL::Program moved(std::move(program));
	EXPECT_FALSE(program.isValid());
	EXPECT_EQ(moved.id(), id);
	GL::Program assigned;
	assigned = std::move(moved);
	EXPECT_EQ(assigned.id(), id);
	// The driver still knows the program after two moves, so the emptied objects did not delete
	// it.
	EXPECT_TRUE(QLM_GL(glIsProgram)(id));
}

TEST(ProgramWithoutContext, CompileIsRefused)
{
	// The current context is per thread, so a new thread is sure to have none.
	std::thread([] {
		Quellmar::Test::LogCapture log;
		GL::Program program;
		EXPECT_FALSE(program.compile(g_vertex, g_fragment));
		EXPECT_TRUE(log.contains("Cannot compile a shader program without a current OpenGL context")) << log.dump();
	}).join();
}
