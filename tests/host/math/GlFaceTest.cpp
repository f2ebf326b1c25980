// GL faces of image-math nodes: operator texts, naming of the constant leaves, declarations,
// and (with OpenGL) that the text of both test-pattern trees compiles and takes its uniforms.
#include "host/gl/ContextManager.h"
#include "host/gl/Program.h"
#include "host/math/TestPatternExpressions.h"

#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

using namespace Quellmar;
using namespace Quellmar::ImageMath;
using Quellmar::Test::memoryImage;

namespace
{
	// Counts occurrences that do not overlap, since the search resumes behind each hit. `part`
	// must not be empty: the position would then stop advancing and the loop would not end.
	int count(const std::string& text, const std::string& part)
	{
		int n = 0;
		for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
			++n;
		return n;
	}
}

TEST(ImageMathGlFace, OperatorTexts)
{
	// Operands are put in parentheses, so texts can be nested without regard to precedence.
	// Comparisons become function calls because GLSL's < and > accept scalars only. The square
	// writes its operand twice, so nested squares double the text at each level.
	EXPECT_EQ(ImgOps::add().evalString("a", "b"), "(a)+(b)");
	EXPECT_EQ(ImgOps::minus().evalString("a", "b"), "(a)-(b)");
	EXPECT_EQ(ImgOps::mult().evalString("a", "b"), "(a)*(b)");
	EXPECT_EQ(ImgOps::divide().evalString("a", "b"), "(a)/(b)");
	EXPECT_EQ(ImgOps::greater().evalString("a", "b"), "greaterThan((a), (b))");
	EXPECT_EQ(ImgOps::less().evalString("a", "b"), "lessThan((a), (b))");
	EXPECT_EQ(ImgOps::pow2().evalString("t"), "(t)*(t)");
}

TEST(ImageMathGlFace, ConstantLeavesAreNamedInVisitOrder)
{
	const Scalar<double> a(1.0);
	const Scalar<double> b(2.0);
	const ChannelWiseScalar<double, 3> three(Eigen::Vector3d(1, 2, 3));
	const ChannelWiseScalar<double, 4> four(Eigen::Vector4d(1, 2, 3, 4));
	// Without the argument true no names are assigned, and the leaf still shows its placeholder.
	EXPECT_EQ(a.evalString(false), "uninitialized");

	const auto expr = ((a + three) * b) - four;
	// This call names the leaves as a side effect, although the tree is const, so it has to run
	// before the names are read below.
	const std::string text = expr.evalString(true);
	const auto& product = expr.lhsExpr;
	// Leaves are visited left to right, with a separate counter for each kind: the second scalar
	// is scalard1 although a per-channel constant came between them.
	EXPECT_EQ(product.lhsExpr.lhsExpr.name, "scalard0");
	EXPECT_EQ(product.lhsExpr.rhsExpr.name, "channelWiseScalard0");
	EXPECT_EQ(product.rhsExpr.name, "scalard1");
	EXPECT_EQ(expr.rhsExpr.name, "channelWiseScalard1");
	EXPECT_TRUE(expr.rhsExpr.ownsUniform);
	EXPECT_EQ(expr.rhsExpr.namePrefix, "");
	// All operands are brought to vec4. A scalar is spread over the four components, three values
	// are padded with 0.0, and four values are used as they are.
	EXPECT_EQ(text, "(((vec4(scalard0))+(vec4(channelWiseScalard0, 0.0)))*(vec4(scalard1)))-(channelWiseScalard1)");

	std::string uniforms;
	expr.getUniformDefinitionList(uniforms, {}, "ignored");
	EXPECT_EQ(uniforms, "uniform float scalard0;\nuniform vec3 channelWiseScalard0;\nuniform float scalard1;\nuniform vec4 channelWiseScalard1;\n");
	std::string variables;
	expr.getVariableDefinitionList(variables, {}, "");
	EXPECT_EQ(variables, "");

	// The source constants stay unnamed: the tree holds copies.
	EXPECT_EQ(a.name, "uninitialized");
}

TEST(ImageMathGlFace, PrefixedNamingAndRepeatedLeaves)
{
	const Scalar<double> s(5.0);
	// Both maps are shared by the two calls below, which makes them one naming pass. With fresh
	// maps the second call would not recognise the datum.
	internal::TagMap tags;
	internal::CounterMap counters;
	s.tagAndAssignNames(tags, counters, "P_");
	EXPECT_EQ(s.name, "P_scalard0");
	EXPECT_EQ(s.namePrefix, "P_");
	EXPECT_TRUE(s.ownsUniform);
	// The same datum reached again in the same pass takes the first name and owns nothing.
	s.tagAndAssignNames(tags, counters, "Q_");
	EXPECT_EQ(s.name, "P_scalard0");
	EXPECT_EQ(s.namePrefix, "Q_");
	// Ownership decides who declares the uniform. The repeated leaf contributes no declaration,
	// which keeps the same name from being declared twice in one shader.
	EXPECT_FALSE(s.ownsUniform);
	std::string uniforms;
	s.getUniformDefinitionList(uniforms, {}, "");
	EXPECT_EQ(uniforms, "");
	// For the upload, the prefix used in naming is exchanged for another one: P_ gives way to R_,
	// and an empty prefix just has R_ put in front.
	EXPECT_EQ(internal::ConstantLeafGl::uploadName("P_scalard0", "P_", "R_"), "R_scalard0");
	EXPECT_EQ(internal::ConstantLeafGl::uploadName("scalard0", "", "R_"), "R_scalard0");
	EXPECT_EQ(internal::typeToken(typeid(double).name()), "d");
	EXPECT_EQ(internal::typeToken("*a b\tc"), "abc");
}

TEST(ImageMathGlFace, SquareWrapperAndInnerNaming)
{
	auto frame = memoryImage(PixelTypes::UByte, 4, 4);
	const auto x = makePixelCoordinates(*frame);
	const auto inner = pow2(Scalar<double>(2.0));
	const auto outer = withDeviceStrategy(inner + Scalar<double>(3.0), DeviceStrategy::Gpu);
	// Naming an inner node names its subtree only.
	EXPECT_EQ(outer.operandExpr.lhsExpr.evalString(true), "(scalard0)*(scalard0)");
	EXPECT_EQ(outer.operandExpr.rhsExpr.name, "uninitialized");
	const std::string text = outer.evalString(true);
	// The strategy wrapper adds no text of its own. Naming from the root starts afresh, so the
	// inner square keeps scalard0 and the 3.0 becomes scalard1.
	EXPECT_EQ(text, outer.operandExpr.evalString(false));
	EXPECT_EQ(outer.operandExpr.rhsExpr.name, "scalard1");

	const auto grid = makeGridExpression(x, 4.0, 1);
	const std::string gridText = grid.evalString(true);
	// The cell size is held twice (two copies of Q), so it has two names and two declarations.
	std::string uniforms;
	grid.getUniformDefinitionList(uniforms, {}, "");
	EXPECT_EQ(count(uniforms, "uniform float"), 5) << uniforms;
	EXPECT_EQ(count(gridText, "greaterThan"), 1);
	EXPECT_EQ(count(uniforms, "_extent"), 0);    // pixel coordinates need no uniforms
}

TEST(ImageMathGlFaceGl, TestPatternTextsCompileAndTakeTheirUniforms)
{
	// The context has to stay alive until both checks are done, since the programs are created in
	// it.
	auto context = GL::ContextManager::get().createContext();
	if (!context)
		GTEST_SKIP() << "OpenGL is not available";

	auto frame = memoryImage(PixelTypes::UByte, 16, 16, 1, 3);
	const auto x = makePixelCoordinates(*frame);
	const GridExpression grid = makeGridExpression(x, 4.0, 3);
	const SphereExpression sphere = makeSphereExpression(x, *frame, Eigen::Vector3d(8, 8, 0), 25.0, ascendingIndices(3), 3);

	const auto check = [](const internal::GlExprInterface& root) {
		// Naming comes first: the declarations and the upload below use the names assigned here.
		const std::string text = root.evalString(true);
		// The slice index is declared by hand, ahead of the declarations the nodes append
		// themselves.
		std::string declarations = "uniform int qlmSlice;\n";
		root.getUniformDefinitionList(declarations, {0}, "");
		root.getVariableDefinitionList(declarations, {0}, "");
		const std::string vertex = "#version 450 core\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";
		const std::string fragment = "#version 450 core\n" + declarations + "out vec4 qlmResult;\nvoid main() { qlmResult = " + text + "; }\n";
		GL::Program program;
		// On failure this leaves the lambda only, so the sphere is still checked when the grid
		// does not compile.
		ASSERT_TRUE(program.compile(vertex, fragment)) << fragment << "\n" << program.log();
		EXPECT_TRUE(root.setArguments(program, {0}, ""));
	};
	check(grid);
	check(sphere);
}
