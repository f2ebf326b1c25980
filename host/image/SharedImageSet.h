#pragma once

#include "host/core/Data.h"
#include "host/core/Properties.h"
#include "host/image/ElementwiseDataComponentData.h"
#include "host/image/Selectable.h"
#include "host/image/SharedImage.h"

#include <Eigen/Core>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	/// A data object holding a list of shared images, each with a time stamp, a matrix and a
	/// data-component list of its own (the per-image lists are filled by the users: adding an
	/// image does not add one).
	///
	/// The kind follows the images: `Image` (one 2D image, also when empty), `Volume` (one
	/// volume), `ImageSequence`/`VolumeSequence` (several), by the first image's dimension.
	/// The image index -1 means the focused image (clamped to the images present).
	/// Image list, time stamps and matrices are guarded by a mutex; the properties bag and
	/// the component lists follow the owner's threading.
	class SharedImageSet : public Data, public ElementwiseDataComponentData, public Selectable
	{
	public:
		using Data::components;
		using ElementwiseDataComponentData::components;
		using Data::matrix;
		using Data::setMatrix;

		SharedImageSet();
		/// A set holding `image` (a null image is left out, logged).
		explicit SharedImageSet(std::shared_ptr<SharedImage> image);
		~SharedImageSet() override;
		SharedImageSet(const SharedImageSet&) = delete;
		SharedImageSet& operator=(const SharedImageSet&) = delete;

		Kind kind() const override;
		std::string describe() const override;

		/// Appends an image with time stamp 0 and an identity matrix; a null image is refused (logged).
		virtual void add(std::shared_ptr<SharedImage> image);
		/// Number of images.
		int size() const override;
		bool empty() const { return size() == 0; }
		void reserve(int count);

		/// The image at `index` (-1: the focused one); null when there is none.
		SharedImage* get(int index = -1) const;
		SharedImage* img(int index = -1) const { return get(index); }
		std::shared_ptr<SharedImage> getShared(int index = -1) const;
		/// The current memory copy of the image at `index` (synchronised first); null when there is none.
		MemImage* mem(int index = -1) const;
		/// The images in order (the images are shared, not copied).
		std::vector<std::shared_ptr<SharedImage>> images() const;
		/// An image with its time stamp and matrix, read in one go (see `timedImage`).
		struct TimedImage
		{
			std::shared_ptr<SharedImage> image;   ///< null when there is no such image
			double timestamp = 0.0;
			Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		};
		/// The image at `index` (-1: the focused one) with its time stamp and matrix, under one hold
		/// of the set's lock: a consistent picture while another thread removes or adds images (read
		/// one by one, a removal between the reads pairs one image with another's time stamp).
		TimedImage timedImage(int index = -1) const;
		/// Replaces the image at `index` (keeping its time stamp and matrix); false when out of range or null.
		bool replace(int index, std::shared_ptr<SharedImage> image);

		/// Removes `count` images from `first` on, with their time stamps, matrices and per-image
		/// component lists; the range is clamped to the images present.
		void remove(int first, int count = 1);
		/// Removes every image and all per-image values and component lists.
		void clear();
		/// Exchanges images, time stamps, matrices, per-image component lists, properties and
		/// selection with `other` (names, components and modality stay).
		void swapContent(SharedImageSet& other);

		/// Makes a current OpenGL copy of every image.
		void uploadGl();
		/// Makes a current memory copy of every image.
		void syncMem();

		/// Time stamp of the image at `index` (-1: focused); 0 when out of range. The unit is the
		/// caller's (the set only keeps the number).
		double timestamp(int index = -1) const;
		/// Sets the time stamp of the image at `index` (-1: focused); out of range is ignored (logged).
		void setTimestamp(double value, int index);
		void setTimestamp(int index, double value);
		/// The matrix of the image at `index` (-1: focused); identity when out of range.
		Eigen::Matrix4d matrix(int index) const;
		void setMatrix(const Eigen::Matrix4d& matrix, int index);

		/// Free-form properties of the set (for instance the bool "topDown").
		Properties& properties() { return m_properties; }
		const Properties& properties() const { return m_properties; }

	private:
		/// The image index for `index` (-1: `focused`, clamped), or -1 when there is none. Needs m_mutex.
		int resolve(int index, int focused) const;

		struct Entry
		{
			std::shared_ptr<SharedImage> image;
			double timestamp = 0.0;
			Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		};

		mutable std::mutex m_mutex;
		std::vector<Entry> m_entries;
		Properties m_properties;
	};
}
