#pragma once

#include "host/image/ElementwiseDataComponentData.h"
#include "stream/StreamData.h"

#include <memory>
#include <vector>

namespace Quellmar
{
	class MemImage;
	class SharedImage;
	class SharedImageSet;
	class Stream;

	/// The frame record of an image stream: one or more images, shared by pointer, with one
	/// data-component list per image on top of the record's own list.
	///
	/// The record never keeps the producer's image objects: every image that enters it is
	/// wrapped in a new `ThreadSafeSharedImage` (a shallow copy, pixel data shared), so that
	/// consumers on several threads may ask for the CPU or GPU copy of one frame image at once.
	///
	/// The per-image component list is filled only from image sets (constructor, `setImageSet`)
	/// and by `clone`; a record made from single images starts with an empty per-image list and
	/// the producer adds per-image components itself. A null input image is refused with a
	/// logged error and leaves the record without that image.
	class ImageStreamData : public StreamData, public ElementwiseDataComponentData
	{
	public:
		using StreamData::components;
		using ElementwiseDataComponentData::components;

		/// A record without images.
		explicit ImageStreamData(Stream* stream);
		/// One frame image per image of `set`, in order (the set keeps its images); the record's
		/// own components are a copy of the set's, and the set's per-image lists move into the record.
		ImageStreamData(Stream* stream, SharedImageSet&& set);
		/// Takes over the content of `*image`; the caller's pointer still owns the emptied object.
		ImageStreamData(Stream* stream, std::unique_ptr<SharedImage>&& image);
		/// One frame image sharing the pixel data of `image`.
		ImageStreamData(Stream* stream, const std::shared_ptr<const SharedImage>& image);
		ImageStreamData(Stream* stream, const std::shared_ptr<SharedImage>& image);
		/// One frame image over a copy of `image`; the caller keeps its image.
		ImageStreamData(Stream* stream, MemImage* image);

		~ImageStreamData() override;

		/// A record of the same stream and time stamps sharing the same images, with copies of
		/// both component lists.
		std::unique_ptr<StreamData> clone() const override;

		/// Replaces the images with wrappers of the set's images and both component lists with
		/// copies of the set's.
		virtual void setImageSet(const SharedImageSet& set);
		/// Replaces the images with wrappers of `images`; null elements are left out (logged).
		/// Neither component list changes.
		virtual void setImages(const std::vector<std::shared_ptr<const SharedImage>>& images);
		/// The frame's images in order (the pointers are copied, not the images).
		virtual std::vector<std::shared_ptr<const SharedImage>> images() const;

		/// What `images()` returns (an override included).
		std::vector<std::shared_ptr<const SharedImage>> images2() const;
		/// Number of images.
		int size() const;
		/// True when at least one image has a GPU copy.
		bool containsGlImage() const;
		/// A new image set over the same pixel data (shallow copies of the images) with copies of
		/// both component lists; the time stamps are not carried over.
		std::shared_ptr<SharedImageSet> shallowCloneToSharedImageSet() const;

	private:
		/// Wraps one image, or logs and gives null for a null image.
		static std::shared_ptr<const SharedImage> wrap(const SharedImage* image);

		std::vector<std::shared_ptr<const SharedImage>> m_frameImages;
	};
}
