/*
 * Holds the images of one frame as a list of const wrappers and converts between that list and
 * image sets. Constructors and setters drop null images after logging an error, so the list has no
 * null entry and the readers dereference its elements unchecked. The record's components and the
 * per-image lists travel along when a set is taken in or handed out, and when the record is
 * cloned.
 */
#include "stream/ImageStreamData.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "stream/ThreadSafeSharedImage.h"

#include <utility>

namespace Quellmar
{
	namespace
	{
		const char* const kImageStreamDataCategory = "ImageStreamData";
		const char* const g_nullImageText = "Input image is nullptr, not adding it to the ImageStreamData container";
		const char* const g_cloneFailedText = "Could not clone input image, not adding it to the ImageStreamData container";

		/// Every copy of a frame image shares the pixel data.
		const Flags<SharedImage::CloneOptions> g_frameCopy(SharedImage::ShallowCopy);
	}

	// Puts a shallow copy of the caller's image into a new wrapper, so the caller keeps its own
	// object. A null input gives null after an error, and callers must leave that result out of
	// the list.
	std::shared_ptr<const SharedImage> ImageStreamData::wrap(const SharedImage* image)
	{
		if (!image)
		{
			QLM_LOG_ERROR(kImageStreamDataCategory, g_nullImageText);
			return nullptr;
		}
		return std::make_shared<const ThreadSafeSharedImage>(*image, g_frameCopy);
	}

	ImageStreamData::ImageStreamData(Stream* stream)
		: StreamData(stream)
	{
	}

	ImageStreamData::ImageStreamData(Stream* stream, SharedImageSet&& set)
		: StreamData(stream)
	{
		const std::vector<std::shared_ptr<SharedImage>> setImages = set.images();
		m_frameImages.reserve(setImages.size());
		for (const auto& image : setImages)
		{
			if (auto wrapped = wrap(image.get()))
				m_frameImages.push_back(std::move(wrapped));
		}
		components().assign(set.Data::components());
		// The set arrives as an rvalue, so its per-image lists can be moved out; its images are
		// still wrapped one by one.
		elementwiseComponents() = std::move(set.elementwiseComponents());
	}

	ImageStreamData::ImageStreamData(Stream* stream, std::unique_ptr<SharedImage>&& image)
		: StreamData(stream)
	{
		if (!image)
		{
			QLM_LOG_ERROR(kImageStreamDataCategory, g_nullImageText);
			return;
		}
		// Moves from the image object, not from the pointer: the caller's unique_ptr still owns
		// the moved-from object afterwards.
		m_frameImages.push_back(std::make_shared<const ThreadSafeSharedImage>(std::move(*image)));
	}

	ImageStreamData::ImageStreamData(Stream* stream, const std::shared_ptr<const SharedImage>& image)
		: StreamData(stream)
	{
		if (auto wrapped = wrap(image.get()))
			m_frameImages.push_back(std::move(wrapped));
	}

	// The explicit conversion to a pointer to const selects the overload above; passing the
	// argument unchanged would choose this constructor again.
	ImageStreamData::ImageStreamData(Stream* stream, const std::shared_ptr<SharedImage>& image)
		: ImageStreamData(stream, std::shared_ptr<const SharedImage>(image))
	{
	}

	ImageStreamData::ImageStreamData(Stream* stream, MemImage* image)
		: StreamData(stream)
	{
		if (!image)
		{
			QLM_LOG_ERROR(kImageStreamDataCategory, g_nullImageText);
			return;
		}
		// The record keeps a clone, so the caller's image is neither taken over nor deleted here.
		std::shared_ptr<Image> copy(image->clone());
		if (!copy)
		{
			QLM_LOG_ERROR(kImageStreamDataCategory, g_cloneFailedText);
			return;
		}
		m_frameImages.push_back(std::make_shared<const ThreadSafeSharedImage>(std::move(copy)));
	}

	ImageStreamData::~ImageStreamData()
	{
		// the images go first, then the per-image lists, then the record's own part
		m_frameImages.clear();
		elementwiseComponents().clear();
	}

	std::unique_ptr<StreamData> ImageStreamData::clone() const
	{
		// Starts with an empty record of the same stream and fills it piece by piece, so a field
		// added to this class must be copied here too.
		auto copy = std::make_unique<ImageStreamData>(stream());
		copy->setTimestampDevice(timestampDevice());
		copy->setTimestampArrival(timestampArrival());
		// Copies only the pointers: both records share the same const wrappers, while each has its
		// own list.
		copy->m_frameImages = m_frameImages;
		copy->components().assign(components());
		copy->elementwiseComponents() = elementwiseComponents();
		return copy;
	}

	void ImageStreamData::setImageSet(const SharedImageSet& set)
	{
		const std::vector<std::shared_ptr<SharedImage>> setImages = set.images();
		// The new list is built apart and moved in at the end, so the old images stay if wrapping
		// throws.
		std::vector<std::shared_ptr<const SharedImage>> frameImages;
		frameImages.reserve(setImages.size());
		for (const auto& image : setImages)
		{
			if (auto wrapped = wrap(image.get()))
				frameImages.push_back(std::move(wrapped));
		}
		m_frameImages = std::move(frameImages);
		components().assign(set.Data::components());
		// The set is const here, so its lists are copied and it stays usable.
		elementwiseComponents() = set.elementwiseComponents();
	}

	// Replaces the images only; components, per-image lists and timestamps stay as they were.
	void ImageStreamData::setImages(const std::vector<std::shared_ptr<const SharedImage>>& images)
	{
		std::vector<std::shared_ptr<const SharedImage>> frameImages;
		frameImages.reserve(images.size());
		for (const auto& image : images)
		{
			if (auto wrapped = wrap(image.get()))
				frameImages.push_back(std::move(wrapped));
		}
		m_frameImages = std::move(frameImages);
	}

	std::vector<std::shared_ptr<const SharedImage>> ImageStreamData::images() const
	{
		return m_frameImages;
	}

	std::vector<std::shared_ptr<const SharedImage>> ImageStreamData::images2() const
	{
		return images();
	}

	int ImageStreamData::size() const
	{
		return static_cast<int>(m_frameImages.size());
	}

	bool ImageStreamData::containsGlImage() const
	{
		// One image with GL content is enough; a frame without images gives false.
		for (const auto& image : m_frameImages)
		{
			if (image->hasGl())
				return true;
		}
		return false;
	}

	std::shared_ptr<SharedImageSet> ImageStreamData::shallowCloneToSharedImageSet() const
	{
		auto set = std::make_shared<SharedImageSet>();
		// The stored images are const, so the set gets a new modifiable object for each, with the
		// pixel data still shared with this frame.
		for (const auto& image : m_frameImages)
			set->add(std::shared_ptr<SharedImage>(image->clone(g_frameCopy)));
		set->Data::components().assign(components());
		set->elementwiseComponents() = elementwiseComponents();
		return set;
	}
}
