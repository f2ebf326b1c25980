#include "simulated/TestFramePattern.h"

#include "host/core/Random.h"
#include "host/image/SharedImage.h"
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

	void draw(const std::vector<std::shared_ptr<SharedImage>>& images, const ImageDescriptor& descriptor, unsigned counter)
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
			target = makeGridExpression(pixel, cell, channels);
			for (const Sphere& sphere : layers)
			{
				const Eigen::Vector3d centre(sphere.centre[0], sphere.centre[1], sphere.centre[2]);
				target = makeSphereExpression(pixel, *image, centre, sphere.radius * sphere.radius, ascending, channels);
			}
		}
	}
}
