/*
 * Scores how alike a frame and a stored image are, and converts the stored image to and from an
 * image set. `match` clips the regions, adds each remaining rectangle to one shared `Sums` and
 * computes a single coefficient at the end, so a region weighs by its size instead of being
 * averaged with the others. Unsigned 8-bit pixels take an integer path; the other types are summed
 * in double. `save` and `load` mirror each other through the same property keys, so a key changed
 * in one must change in the other.
 */
#include "host/image/ImageTemplate.h"

#include "host/core/Properties.h"
#include "host/image/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Quellmar
{
	namespace
	{
		/// Running sums of a correlation over pixel pairs (a from the frame, b from the template).
		struct Sums
		{
			// `n` counts elements, that is pixels times channels, so the channels of a pixel enter
			// the correlation as separate samples.
			double n = 0, a = 0, b = 0, aa = 0, bb = 0, ab = 0;

			// Pearson correlation from the raw sums, so the means need no pass of their own. For a
			// = 1, 2, 3 and b = 2, 4, 6 the sums are n 3, a 6, b 12, aa 14, bb 56, ab 28; the
			// variances become 2 and 8, the numerator 28 - 24 = 4, and 4 / sqrt(16) = 1.
			double correlation() const
			{
				if (n <= 0)
					return 0.0;
				const double varA = aa - a * a / n;
				const double varB = bb - b * b / n;
				// Written as negated comparisons so that NaN is caught too. Rounding can push the
				// variance of a constant image slightly below zero, which would otherwise reach
				// the square root.
				if (!(varA > 0.0) || !(varB > 0.0))
					return 0.0;
				return (ab - a * b / n) / std::sqrt(varA * varB);
			}
		};

		// Half-open pixel rectangle: x1 and y1 lie just outside. The x values are in pixels and
		// are multiplied by the channel count only when a row is addressed.
		struct Rect
		{
			int x0, y0, x1, y1;
		};

		/// 8-bit rows in exact integer arithmetic: 32-bit sums per row (a row of up to 66 000
		/// elements cannot overflow them), 64-bit over rows.
		void accumulateU8(const std::uint8_t* a, const std::uint8_t* b, std::size_t rowStride, std::size_t sliceStride,
						  int slices, const Rect& r, int channels, Sums& out)
		{
			std::uint64_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
			const std::size_t begin = static_cast<std::size_t>(r.x0) * static_cast<std::size_t>(channels);
			// Channels are interleaved, so one row of the rectangle is a single contiguous run.
			// With x0 = 2, x1 = 5 and 3 channels it begins at element 6 and holds 9 elements.
			const std::size_t count = static_cast<std::size_t>(r.x1 - r.x0) * static_cast<std::size_t>(channels);
			for (int z = 0; z < slices; ++z)
				for (int y = r.y0; y < r.y1; ++y)
				{
					const std::size_t at = static_cast<std::size_t>(z) * sliceStride + static_cast<std::size_t>(y) * rowStride + begin;
					const std::uint8_t* pa = a + at;
					const std::uint8_t* pb = b + at;
					std::uint64_t ra = 0, rb = 0;
					std::uint64_t raa = 0, rbb = 0, rab = 0;
					std::size_t i = 0;
					while (i < count)
					{
						// A block adds at most 60000 * 255 * 255 = 3 901 500 000, below the 32-bit
						// limit of 4 294 967 295. Longer rows are split, and the block sums move
						// to 64 bits before the next block starts.
						const std::size_t end = std::min(count, i + 60000);   // keeps the 32-bit products exact
						std::uint32_t caa = 0, cbb = 0, cab = 0;
						for (; i < end; ++i)
						{
							const std::uint32_t va = pa[i];
							const std::uint32_t vb = pb[i];
							ra += va;
							rb += vb;
							caa += va * va;
							cbb += vb * vb;
							cab += va * vb;
						}
						raa += caa;
						rbb += cbb;
						rab += cab;
					}
					sa += ra;
					sb += rb;
					saa += raa;
					sbb += rbb;
					sab += rab;
				}
			out.n += static_cast<double>(count) * (r.y1 - r.y0) * slices;
			// Conversion waits until here so that no rounding occurs per pixel. A double holds
			// integers exactly up to 2^53, which the sums of squares reach only beyond about
			// 1.4e11 elements of value 255.
			out.a += static_cast<double>(sa);
			out.b += static_cast<double>(sb);
			out.aa += static_cast<double>(saa);
			out.bb += static_cast<double>(sbb);
			out.ab += static_cast<double>(sab);
		}

		// Same traversal as `accumulateU8`, but summed in double because squares of 32-bit
		// integers or floating-point pixels do not fit the integer scheme. Large totals are
		// therefore rounded.
		template <typename T>
		void accumulate(const T* a, const T* b, std::size_t rowStride, std::size_t sliceStride, int slices, const Rect& r,
						int channels, Sums& out)
		{
			const std::size_t begin = static_cast<std::size_t>(r.x0) * static_cast<std::size_t>(channels);
			const std::size_t count = static_cast<std::size_t>(r.x1 - r.x0) * static_cast<std::size_t>(channels);
			for (int z = 0; z < slices; ++z)
				for (int y = r.y0; y < r.y1; ++y)
				{
					const std::size_t at = static_cast<std::size_t>(z) * sliceStride + static_cast<std::size_t>(y) * rowStride + begin;
					for (std::size_t i = 0; i < count; ++i)
					{
						const double va = static_cast<double>(a[at + i]);
						const double vb = static_cast<double>(b[at + i]);
						out.a += va;
						out.b += vb;
						out.aa += va * va;
						out.bb += vb * vb;
						out.ab += va * vb;
					}
					out.n += static_cast<double>(count);
				}
		}

		// Takes the strides from the frame alone and reads both buffers as T. This holds only
		// because `match` has already required equal extents, channels and pixel type.
		template <typename T>
		void accumulateTyped(const MemImage& frame, const MemImage& tpl, const Rect& r, Sums& out)
		{
			const ImageDescriptor& d = frame.descriptor();
			const std::size_t row = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.channels);
			const std::size_t slice = row * static_cast<std::size_t>(d.height);
			accumulate(static_cast<const T*>(frame.data()), static_cast<const T*>(tpl.data()), row, slice, d.slices, r, d.channels, out);
		}
	}

	ImageTemplate::ImageTemplate(Metric metric, double parameter)
		: m_metric(metric)
		, m_parameter(parameter)
	{
	}

	ImageTemplate::ImageTemplate(std::unique_ptr<MemImage> image, Metric metric, double parameter)
		: m_image(std::move(image))
		, m_metric(metric)
		, m_parameter(parameter)
	{
	}

	ImageTemplate::~ImageTemplate() = default;

	double ImageTemplate::match(const MemImage& image) const
	{
		if (!m_image || !m_image->data() || !image.data())
			return 0.0;
		const ImageDescriptor& d = image.descriptor();
		const ImageDescriptor& t = m_image->descriptor();
		// The accumulators use one offset for both buffers, so any difference in layout would read
		// wrong elements or run past the end of the smaller buffer.
		if (d.width != t.width || d.height != t.height || d.slices != t.slices || d.channels != t.channels || d.pixelType != t.pixelType
			|| !d.isValid())
			return 0.0;

		std::vector<Rect> rects;
		for (const Region& region : m_regions)
		{
			// In a 640 x 480 image, lower (-10, 20) and upper (700, 100) become x 0 to 640 and y
			// 20 to 100. A region starting at x = 700 gets x0 = 700 and x1 = 640 and is dropped by
			// the test below.
			const Rect r{std::max(region.lower.x(), 0), std::max(region.lower.y(), 0), std::min(region.upper.x(), d.width),
						 std::min(region.upper.y(), d.height)};
			if (r.x0 < r.x1 && r.y0 < r.y1)
				rects.push_back(r);
		}
		if (rects.empty())
			rects.push_back(Rect{0, 0, d.width, d.height});

		Sums sums;
		// Rectangles are not merged: a pixel inside two overlapping regions is added twice and
		// weighs double.
		for (const Rect& r : rects)
		{
			switch (d.pixelType)
			{
			case PixelTypes::UByte:
			{
				const std::size_t row = static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.channels);
				accumulateU8(static_cast<const std::uint8_t*>(image.data()), static_cast<const std::uint8_t*>(m_image->data()), row,
							 row * static_cast<std::size_t>(d.height), d.slices, r, d.channels, sums);
				break;
			}
			case PixelTypes::Byte: accumulateTyped<std::int8_t>(image, *m_image, r, sums); break;
			case PixelTypes::Short: accumulateTyped<std::int16_t>(image, *m_image, r, sums); break;
			case PixelTypes::UShort:
			case PixelTypes::HFloat:   // compared as their raw 16-bit values
				accumulateTyped<std::uint16_t>(image, *m_image, r, sums);
				break;
			case PixelTypes::Int: accumulateTyped<std::int32_t>(image, *m_image, r, sums); break;
			case PixelTypes::UInt: accumulateTyped<std::uint32_t>(image, *m_image, r, sums); break;
			case PixelTypes::Float: accumulateTyped<float>(image, *m_image, r, sums); break;
			case PixelTypes::Double: accumulateTyped<double>(image, *m_image, r, sums); break;
			default: return 0.0;
			}
		}
		const double c = sums.correlation();
		// Very large floating-point pixels can overflow the squared sums to infinity, which passes
		// the variance test and yields NaN in the division.
		return std::isfinite(c) ? c : 0.0;
	}

	std::unique_ptr<SharedImageSet> ImageTemplate::save() const
	{
		if (!m_image)
			return nullptr;
		// The set gets a deep copy, so later changes to its pixels do not reach the template.
		auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::shared_ptr<Image>(m_image->clone())));
		set->setName(m_name);
		Properties& p = set->properties();
		p.setParam("imageTemplateMetric", static_cast<int>(m_metric));
		p.setParam("imageTemplateParameter", m_parameter);
		Properties* regions = p.addSubProperties("regions");
		for (const Region& region : m_regions)
		{
			Properties* block = regions->addSubProperties("region");
			block->setParam("name", region.name);
			block->setParam("lower", region.lower);
			block->setParam("upper", region.upper);
		}
		return set;
	}

	bool ImageTemplate::load(std::unique_ptr<SharedImageSet> set)
	{
		if (!set || set->empty())
			return false;
		const MemImage* mem = set->mem(0);
		if (!mem || !mem->data())
			return false;
		// A copy is needed because `set` is destroyed when this method returns, and the image it
		// hands out with it. Image and regions stay in locals until the last failure exit is
		// passed.
		std::unique_ptr<MemImage> image = mem->clone();
		if (!image)
			return false;
		std::vector<Region> regions;
		const Properties& p = set->properties();
		if (const Properties* block = p.subProperties("regions"))
			for (const Properties* r : block->subPropertiesAll("region"))
			{
				Region region;
				r->param("name", region.name);
				r->param("lower", region.lower);
				r->param("upper", region.upper);
				regions.push_back(region);
			}
		// An unknown metric number keeps the current metric, so `m_metric` never holds a value
		// outside the enum. A new metric has to be accepted in this condition as well.
		int metric = static_cast<int>(m_metric);
		if (p.param("imageTemplateMetric", metric) && metric == ZeroMeanNormalizedCrossCorrelation)
			m_metric = static_cast<Metric>(metric);
		p.param("imageTemplateParameter", m_parameter);
		m_name = set->name();
		m_image = std::move(image);
		m_regions = std::move(regions);
		return true;
	}
}
