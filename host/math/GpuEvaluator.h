#pragma once

#include <string>

namespace Quellmar
{
	class ImageDescriptor;
	class SharedImage;
}

namespace Quellmar::ImageMath
{
	namespace internal
	{
		class GlExprInterface;
	}
	struct PixelBox;

	/// Evaluates image-math expressions on the GPU: one fragment shader per expression, assembled
	/// from the nodes' GLSL texts and declarations, rendered into the target's texture slice by slice.
	///
	/// Values follow the CPU rules: the shader computes in double precision where the driver offers
	/// it (single precision otherwise), and in single precision only the subtrees proven to give
	/// the same values there (the grid's cell test for integer cells). The stored value is
	/// (v + shift) * scale of the target (unless the target ignores shift and scale, or an integer
	/// target has shift 0 and scale 1); integer targets get v rounded with halves away from zero and
	/// wrapped to the type's bits (0 for NaN and values beyond the 64-bit range), float targets the
	/// value itself. An image leaf reads the texel of the pixel being drawn only; one that reads the
	/// target reads the target's value at the fragment by framebuffer fetch where the driver offers
	/// it, else samples the target's own texture after a texture barrier (each texel read once by
	/// the draw that writes it), so no copy is made.
	///
	/// The evaluator declines, having written nothing, when: it is switched off (`setEnabled`); the
	/// calling thread has no current OpenGL context; the expression or the target asks for the CPU
	/// (`DeviceStrategy::Cpu`: int, unsigned int and double images, more than four channels); the
	/// target has no OpenGL copy (an image held in memory only is drawn where it lives); an image
	/// leaf is not over a shared image, or its image differs from the target in extent or channels,
	/// or has no texture that can be sampled as its pixel type; or the shader does not compile.
	///
	/// Compiled programs are kept per context (at most `maxCachedPrograms`, oldest dropped first)
	/// under the structure of the expression (`GpuShaderAssembly::structureKey`), so drawing an
	/// expression of the same structure again, whatever its values, neither assembles nor compiles
	/// a shader: it only uploads its uniforms, at locations looked up once per program. Values that
	/// change the text make a program of their own: those that change which parts are proven
	/// exact in single precision or how values are rounded, and constants of bit-identical values
	/// (their uses read one uniform, so the shader computes what they share once). The
	/// framebuffer drawn with is kept per context and thread, with the last target attached. Runs
	/// on the calling thread; several threads may evaluate at once, each in its own context.
	class GpuEvaluator
	{
	public:
		/// Renders `root` into `target` (the assignment's target image, whose leaf ignores shift
		/// and scale when `ignoreShiftAndScale`). True when done; false when declined.
		static bool evaluate(SharedImage& target, bool ignoreShiftAndScale, const internal::GlExprInterface& root);

		/// As `evaluate`, drawing only the pixels within `box` (clamped to the target; the other
		/// texels keep their values).
		static bool evaluate(SharedImage& target, bool ignoreShiftAndScale, const internal::GlExprInterface& root, const PixelBox& box);

		/// Switches the GPU path on or off for the whole process (on by default). Off, every
		/// assignment runs on the CPU: for comparisons and benchmarks.
		static void setEnabled(bool enabled);
		static bool isEnabled();

		/// The fragment shader `evaluate` would compile for `root` and a target of that pixel type
		/// (names the tree as `evaluate` does); for inspection and tests.
		static std::string fragmentShader(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale);

		/// As above, for a target of that descriptor: as `evaluate` compiles it, with the parts
		/// that depend on the target's extent, shift and scale.
		static std::string fragmentShader(const internal::GlExprInterface& root, const ImageDescriptor& target, bool ignoreShiftAndScale);

		/// Number of programs compiled since the process started (cache misses).
		static int compiledProgramCount();

		static constexpr int maxCachedPrograms = 64;
	};
}
