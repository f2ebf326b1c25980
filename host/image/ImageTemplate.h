#pragma once

#include "host/image/MemImage.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class SharedImageSet;

	/// A still image to compare live frames with, with optional named rectangles that restrict the
	/// comparison. Not synchronised: the owner serialises access.
	class ImageTemplate
	{
	public:
		/// How `match` compares.
		enum Metric : int
		{
			/// Zero-mean normalised cross-correlation: -1 to 1, 1 for identical images up to
			/// brightness and contrast. The metric's parameter is not used.
			ZeroMeanNormalizedCrossCorrelation = 0
		};

		/// A rectangle of the template image from `lower` (inclusive) to `upper` (exclusive), in pixels.
		struct Region
		{
			std::string name;
			Eigen::Vector2i lower = Eigen::Vector2i::Zero();
			Eigen::Vector2i upper = Eigen::Vector2i::Zero();

			bool operator==(const Region& other) const { return name == other.name && lower == other.lower && upper == other.upper; }
		};

		/// A template without image (it matches nothing).
		ImageTemplate(Metric metric, double parameter);
		ImageTemplate(std::unique_ptr<MemImage> image, Metric metric, double parameter);
		~ImageTemplate();
		ImageTemplate(const ImageTemplate&) = delete;
		ImageTemplate& operator=(const ImageTemplate&) = delete;

		const std::string& name() const { return m_name; }
		void setName(const std::string& name) { m_name = name; }
		/// The template image, or null.
		const MemImage* image() const { return m_image.get(); }
		Metric metric() const { return m_metric; }
		double parameter() const { return m_parameter; }

		std::vector<Region>& regions() { return m_regions; }
		const std::vector<Region>& regions() const { return m_regions; }

		/// Similarity of `image` with the template: larger is more similar. Compared are the pixels
		/// of the regions whose rectangle, clipped to the image, is not empty (all of them as one
		/// sample), or the whole image when there is no such region. 0.0 when the image differs in
		/// extent, channel count or pixel type, when the template has no image, and when either side
		/// has no variance over the compared pixels.
		double match(const MemImage& image) const;

		/// A new one-image set holding a copy of the template image, the name as the set's name and
		/// the regions and metric in its properties. Null without an image.
		std::unique_ptr<SharedImageSet> save() const;
		/// Restores name, image, regions and metric from a set made by `save` and takes the set
		/// over. False (template unchanged) for a set without an image in memory.
		bool load(std::unique_ptr<SharedImageSet> set);

	private:
		std::string m_name;
		std::unique_ptr<MemImage> m_image;
		Metric m_metric;
		double m_parameter;
		std::vector<Region> m_regions;
	};
}
