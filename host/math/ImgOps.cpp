/*
 * Composes the GLSL text of the operators from the finished texts of their operands. Each operand
 * is wrapped in parentheses, so its own operators cannot regroup with the new one.
 */
#include "host/math/ImgOps.h"

namespace Quellmar::ImageMath::ImgOps
{
	namespace
	{
		// "(" a ")" sep "(" b ")"
		std::string arithmetic(const std::string& a, const char* separator, const std::string& b)
		{
			std::string out;
			// The 5 covers four parentheses and a one-character separator.
			out.reserve(a.size() + b.size() + 5);
			out += '(';
			out += a;
			out += ')';
			out += separator;
			out += '(';
			out += b;
			out += ')';
			return out;
		}

		// function "((" a "), (" b "))"
		std::string comparison(const char* function, const std::string& a, const std::string& b)
		{
			std::string out;
			out.reserve(a.size() + b.size() + 100);
			out += function;
			out += "((";
			out += a;
			out += "), (";
			out += b;
			out += "))";
			return out;
		}
	}

	BinaryImgOpGl::~BinaryImgOpGl() = default;
	UnaryImgOpGl::~UnaryImgOpGl() = default;

	std::string add::evalString(const std::string& a, const std::string& b) const { return arithmetic(a, "+", b); }
	std::string minus::evalString(const std::string& a, const std::string& b) const { return arithmetic(a, "-", b); }
	std::string mult::evalString(const std::string& a, const std::string& b) const { return arithmetic(a, "*", b); }
	std::string divide::evalString(const std::string& a, const std::string& b) const { return arithmetic(a, "/", b); }
	// GLSL's greaterThan and lessThan compare vectors component by component and give a bvec, so
	// both operand texts must be vectors of the same size.
	std::string greater::evalString(const std::string& a, const std::string& b) const { return comparison("greaterThan", a, b); }
	std::string less::evalString(const std::string& a, const std::string& b) const { return comparison("lessThan", a, b); }

	// Gives "(a)*(a)" without outer parentheses, which arithmetic adds when this is its operand.
	// The operand text appears twice, so nested squares double it at each level.
	std::string pow2::evalString(const std::string& a) const
	{
		std::string out;
		out.reserve(2 * a.size() + 5);
		out += '(';
		out += a;
		out += ")*(";
		out += a;
		out += ')';
		return out;
	}
}
