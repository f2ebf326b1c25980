#pragma once

#include "host/image/ImageDescriptor.h"

#include <memory>
#include <vector>

namespace Quellmar
{
	class SharedImage;
}

/// The test frame of the simulated image stream: a grid of cells with five filled spheres added,
/// one large sphere pulsing with the frame counter and four small ones at fixed pseudo-random
/// places. Drawn with the image-math engine: on the GPU where it can, else on the CPU.
namespace Quellmar::TestFramePattern
{
	/// A sphere of the pattern.
	struct Sphere
	{
		double centre[3];
		double radius;
	};

	/// The five spheres of image `index` of a frame for `counter` (0 to 359, in degrees), in
	/// drawing order. The small spheres of every image come from one generator seeded with 0 and
	/// drawn from in image order, so `spheres` for image n also draws for the images before it.
	std::vector<Sphere> spheres(const ImageDescriptor& descriptor, unsigned counter, int index);

	/// The edge of a grid cell: max(4, 0.1 m), m the smaller of width and height (and of the
	/// slices when there are more than five).
	double cellSize(const ImageDescriptor& descriptor);

	/// The grid of one descriptor, drawn once on the GPU, for `draw` to copy into images whose
	/// content lives on the GPU instead of drawing it into each of them. The copy holds what the
	/// GPU would draw there, bit for bit. Usable in the context it was drawn in only (another
	/// context draws its own).
	class GridCache
	{
	public:
		GridCache();
		~GridCache();
		GridCache(const GridCache&) = delete;
		GridCache& operator=(const GridCache&) = delete;

		/// The grid for images of `descriptor` (layout, shift and scale) and cell edge `cell`,
		/// drawn first when needed; null when it cannot be drawn on the GPU in the calling
		/// thread's context.
		const SharedImage* grid(const ImageDescriptor& descriptor, double cell);

	private:
		std::shared_ptr<SharedImage> m_grid;
		ImageDescriptor m_descriptor;
		double m_cell = 0.0;
		void* m_context = nullptr;
	};

	/// Draws the pattern for `counter` into each image, in order (null entries are skipped). The
	/// images must have the descriptor's extent and 1 to 4 channels. With `grids`, images on the
	/// GPU get the grid as a copy from there (while the GPU evaluation is on).
	void draw(const std::vector<std::shared_ptr<SharedImage>>& images, const ImageDescriptor& descriptor, unsigned counter,
		GridCache* grids = nullptr);
}
