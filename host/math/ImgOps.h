#pragma once

#include <string>

/// Operator objects of the image-math engine: stateless, polymorphic only for their GLSL text.
/// Each also carries the element rule the CPU evaluation applies (`apply`, not virtual).
namespace Quellmar::ImageMath::ImgOps
{
	/// Two-operand operator: the GLSL text of the operation from its operands' texts.
	class BinaryImgOpGl
	{
	public:
		virtual ~BinaryImgOpGl();
		virtual std::string evalString(const std::string& a, const std::string& b) const = 0;
	};

	/// One-operand operator.
	class UnaryImgOpGl
	{
	public:
		virtual ~UnaryImgOpGl();
		virtual std::string evalString(const std::string& a) const = 0;
	};

	class add : public BinaryImgOpGl
	{
	public:
		std::string evalString(const std::string& a, const std::string& b) const override;
		static double apply(double a, double b) { return a + b; }
	};

	class minus : public BinaryImgOpGl
	{
	public:
		std::string evalString(const std::string& a, const std::string& b) const override;
		static double apply(double a, double b) { return a - b; }
	};

	class mult : public BinaryImgOpGl
	{
	public:
		std::string evalString(const std::string& a, const std::string& b) const override;
		static double apply(double a, double b) { return a * b; }
	};

	class divide : public BinaryImgOpGl
	{
	public:
		std::string evalString(const std::string& a, const std::string& b) const override;
		static double apply(double a, double b) { return a / b; }
	};

	/// Comparison: 1 where a > b holds strictly, else 0 (also when either side is NaN).
	class greater : public BinaryImgOpGl
	{
	public:
		std::string evalString(const std::string& a, const std::string& b) const override;
		static double apply(double a, double b) { return a > b ? 1.0 : 0.0; }
	};

	/// Comparison: 1 where a < b holds strictly, else 0 (also when either side is NaN).
	class less : public BinaryImgOpGl
	{
	public:
		std::string evalString(const std::string& a, const std::string& b) const override;
		static double apply(double a, double b) { return a < b ? 1.0 : 0.0; }
	};

	class pow2 : public UnaryImgOpGl
	{
	public:
		std::string evalString(const std::string& a) const override;
		static double apply(double a) { return a * a; }
	};

	/// True for the comparison operators, whose nodes report the unsigned-byte pixel type.
	template <class Op>
	constexpr bool isComparison = false;
	template <>
	inline constexpr bool isComparison<greater> = true;
	template <>
	inline constexpr bool isComparison<less> = true;
}
