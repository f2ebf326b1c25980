#include "simulated/TestFramePattern.h"

#include "host/core/Random.h"
#include "host/gl/GL.h"
#include "host/image/GlImage.h"
#include "host/image/SharedImage.h"
#include "host/math/GpuEvaluator.h"
#include "host/math/AssignWithin.h"
#include "host/math/TestPatternExpressions.h"

#include <algorithm>
#include <cmath>

namespace Quellmar::TestFramePattern
{
	namespace
	{
		constexpr double pi = 3.141592653589793;

		int smallestExtent(const ImageDescriptor& d)
		{
			int m = std::min(d.width, d.height);
			if (d.slices > 5)
				m = std::min(m, d.slices);
			return m;
		}

		/// The spheres of one image, drawing the small ones' centres from `generator`.
		std::vector<Sphere> spheresOf(const ImageDescriptor& d, unsigned counter, int n, Random::Generator& generator)
		{
			const double w = d.width;
			const double h = d.height;
			const double s = d.slices;
			const double a = counter;
			const int m = smallestExtent(d);
			std::vector<Sphere> result;
			result.reserve(5);
			{
				const double radius = (0.5 * std::sqrt((s * s + h * h) + w * w)) * (std::sin(2 * ((a * pi) / 180)) * 0.34 + 0.66);
				const double shift = 0.2 * (m * n);
				result.push_back(Sphere{{std::fmod(0.5 * w + shift, w), std::fmod(0.5 * h + shift, h), std::fmod(0.5 * s + shift, s)}, radius});
			}
			for (int i = 1; i < 5; ++i)
			{
				const double radius = (std::cos(((a * 3.0) * pi) / 180) * 0.3 + 1.0) * 6.0;
				const double cx = generator.getUniformReal<double>(0.0, w);
				const double cy = generator.getUniformReal<double>(0.0, h);
				const double cz = generator.getUniformReal<double>(0.0, s);
				result.push_back(Sphere{{cx, cy, cz}, radius});
			}
			return result;
		}

		/// The pixels [first, last) of one axis of `extent` pixels that can lie inside a sphere of
		/// that centre coordinate and radius: a pixel more than radius + 1 away along an axis has a
		/// squared distance beyond the squared radius, however the sum is rounded. False when the
		/// range cannot be bounded (not finite).
		bool axisRange(double centre, double radius, int extent, int& first, int& last)
		{
			const double low = std::floor(centre - std::abs(radius)) - 1.0;
			const double high = std::ceil(centre + std::abs(radius)) + 2.0;
			if (!std::isfinite(low) || !std::isfinite(high))
				return false;
			first = static_cast<int>(std::clamp(low, 0.0, static_cast<double>(extent)));
			last = static_cast<int>(std::clamp(high, 0.0, static_cast<double>(extent)));
			return true;
		}
	}

	double cellSize(const ImageDescriptor& descriptor) { return std::max(4.0, 0.1 * smallestExtent(descriptor)); }

	std::vector<Sphere> spheres(const ImageDescriptor& descriptor, unsigned counter, int index)
	{
		Random::Generator generator(0);
		std::vector<Sphere> result;
		for (int n = 0; n <= index; ++n)
			result = spheresOf(descriptor, counter, n, generator);
		return result;
	}

	GridCache::GridCache() = default;
	GridCache::~GridCache() = default;

	const SharedImage* GridCache::grid(const ImageDescriptor& descriptor, double cell)
	{
		using namespace ImageMath;
		void* context = GL::currentNativeContext();
		if (!context || !GpuEvaluator::isEnabled())
			return nullptr;
		const bool same = m_context == context && m_cell == cell && descriptor.sameLayout(m_descriptor) && descriptor.shift == m_descriptor.shift &&
			descriptor.scale == m_descriptor.scale;
		if (same)
			return m_grid.get();   // null when it could not be drawn on the GPU
		m_grid.reset();
		m_descriptor = descriptor;
		m_cell = cell;
		m_context = context;
		auto grid = std::make_shared<SharedImage>(GlImage(descriptor));
		if (!grid->hasGl())
			return nullptr;
		{
			const Coordinates<SharedImage> pixel = makePixelCoordinates(*grid);
			SharedImageArray target(*grid);
			target = makeGridExpression(pixel, cell, descriptor.channels);
		}
		// drawn elsewhere than on the GPU: nothing to copy from there
		if (grid->hasMem())
			return nullptr;
		m_grid = std::move(grid);
		return m_grid.get();
	}

	void draw(const std::vector<std::shared_ptr<SharedImage>>& images, const ImageDescriptor& descriptor, unsigned counter, GridCache* grids)
	{
		using namespace ImageMath;
		Random::Generator generator(0);
		const int channels = descriptor.channels;
		const std::vector<unsigned long> ascending = ascendingIndices(channels);
		const double cell = cellSize(descriptor);
		for (std::size_t n = 0; n < images.size(); ++n)
		{
			SharedImage* image = images[n].get();
			if (!image)
				continue;
			const std::vector<Sphere> layers = spheresOf(descriptor, counter, static_cast<int>(n), generator);
			const Coordinates<SharedImage> pixel = makePixelCoordinates(*image);
			SharedImageArray target(*image);
			const ImageDescriptor current = image->descriptor();
			bool copied = false;
			if (grids && image->location() == Image::Location::OpenGL)
			{
				const SharedImage* grid = grids->grid(current, cell);
				GlImage* texture = grid ? image->gl() : nullptr;
				const GlImage* source = grid ? grid->gl() : nullptr;
				if (texture && source && texture->target() == source->target() && texture->internalFormat() == source->internalFormat() && texture->copyFrom(*source))
				{
					image->setDirtyGl();
					copied = true;
				}
			}
			if (!copied)
				target = makeGridExpression(pixel, cell, channels);
			// Outside its sphere a layer adds 0.7 * 0.0 to what the grid and the earlier layers left
			// (finite, not negative zero), which stores that value again unless shift and scale
			// change it on the way: then only the sphere's bounding box is drawn.
			const bool keepsOutside = current.shift == 0.0 && current.scale == 1.0;
			for (const Sphere& sphere : layers)
			{
				const Eigen::Vector3d centre(sphere.centre[0], sphere.centre[1], sphere.centre[2]);
				const SphereExpression layer = makeSphereExpression(pixel, *image, centre, sphere.radius * sphere.radius, ascending, channels);
				PixelBox box;
				if (keepsOutside && axisRange(centre[0], sphere.radius, current.width, box.x0, box.x1)
					&& axisRange(centre[1], sphere.radius, current.height, box.y0, box.y1) && axisRange(centre[2], sphere.radius, current.slices, box.z0, box.z1))
					assignWithin(target, layer, box);
				else
					target = layer;
			}
		}
	}
}
