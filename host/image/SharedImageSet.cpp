/*
 * Keeps an ordered list of shared images, each with a time stamp and a matrix, behind one mutex.
 * Indexed access follows one path: read the focused index if the caller passed -1, lock, let
 * resolve() turn the index into a valid one or -1, then touch the entry. Images taken out leave
 * the list under the lock but are released after it, and GL or memory synchronisation runs on
 * copied pointers with the mutex free. Removal, clearing and swapping carry the per-image
 * component lists along, so that positions keep matching.
 */
#include "host/image/SharedImageSet.h"

#include "host/core/Log.h"

#include <algorithm>
#include <utility>

namespace Quellmar
{
	namespace
	{
		const char* const kSharedImageSetCategory = "SharedImageSet";
	}

	SharedImageSet::SharedImageSet()
		: Data(std::string())
	{
	}

	SharedImageSet::SharedImageSet(std::shared_ptr<SharedImage> image)
		: SharedImageSet()
	{
		// Virtual dispatch stops at this class during construction, so a derived class's add() is
		// not called for this image.
		add(std::move(image));
	}

	SharedImageSet::~SharedImageSet() { announceDeletion(); }

	// Only the pointer is fetched under the lock; the descriptor is read afterwards. Three images
	// whose first is a volume give VolumeSequence, and an empty set leaves `first` null and gives
	// Image.
	Data::Kind SharedImageSet::kind() const
	{
		std::shared_ptr<SharedImage> first;
		int count = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			count = static_cast<int>(m_entries.size());
			if (count > 0)
				first = m_entries.front().image;
		}
		const bool volume = first && first->descriptor().dimension() == 3;
		if (count > 1)
			return volume ? Kind::VolumeSequence : Kind::ImageSequence;
		return volume ? Kind::Volume : Kind::Image;
	}

	std::string SharedImageSet::describe() const
	{
		const int count = size();
		std::shared_ptr<SharedImage> current = getShared(-1);
		std::string text = std::to_string(count) + (count == 1 ? " image" : " images");
		if (current)
			text += " of " + current->descriptor().toString();
		return text;
	}

	void SharedImageSet::add(std::shared_ptr<SharedImage> image)
	{
		if (!image)
		{
			QLM_LOG_ERROR(kSharedImageSetCategory, "Cannot add a null image to an image set");
			return;
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		Entry entry;
		entry.image = std::move(image);
		m_entries.push_back(std::move(entry));
	}

	int SharedImageSet::size() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return static_cast<int>(m_entries.size());
	}

	void SharedImageSet::reserve(int count)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// A negative count cast to size_t would become a huge request and throw, so counts below 1
		// are ignored.
		if (count > 0)
			m_entries.reserve(static_cast<std::size_t>(count));
	}

	// With 3 images, index -1 and focused 7 give 2, while index 3 or -2 gives -1. For index -1 the
	// result is -1 only when the set is empty.
	int SharedImageSet::resolve(int index, int focused) const
	{
		const int n = static_cast<int>(m_entries.size());
		if (n == 0)
			return -1;
		if (index == -1)
			return std::clamp(focused, 0, n - 1);
		return (index >= 0 && index < n) ? index : -1;
	}

	// The raw pointer does not keep the image alive: a later remove() or replace() may drop the
	// last reference. Use getShared() where that can happen.
	SharedImage* SharedImageSet::get(int index) const
	{
		// focus() is asked before locking: m_mutex is not recursive, so anything in there that
		// reached size() would deadlock. An explicit index ignores `focused`, hence the plain 0.
		const int focused = index == -1 ? focus() : 0;
		std::lock_guard<std::mutex> lock(m_mutex);
		const int i = resolve(index, focused);
		return i < 0 ? nullptr : m_entries[static_cast<std::size_t>(i)].image.get();
	}

	std::shared_ptr<SharedImage> SharedImageSet::getShared(int index) const
	{
		const int focused = index == -1 ? focus() : 0;
		std::lock_guard<std::mutex> lock(m_mutex);
		const int i = resolve(index, focused);
		return i < 0 ? nullptr : m_entries[static_cast<std::size_t>(i)].image;
	}

	SharedImageSet::TimedImage SharedImageSet::timedImage(int index) const
	{
		const int focused = index == -1 ? focus() : 0;
		std::lock_guard<std::mutex> lock(m_mutex);
		const int i = resolve(index, focused);
		if (i < 0)
			return {};
		const Entry& entry = m_entries[static_cast<std::size_t>(i)];
		return {entry.image, entry.timestamp, entry.matrix};
	}

	MemImage* SharedImageSet::mem(int index) const
	{
		std::shared_ptr<SharedImage> image = getShared(index);
		return image ? image->mem() : nullptr;
	}

	std::vector<std::shared_ptr<SharedImage>> SharedImageSet::images() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::shared_ptr<SharedImage>> result;
		result.reserve(m_entries.size());
		for (const Entry& e : m_entries)
			result.push_back(e.image);
		return result;
	}

	bool SharedImageSet::replace(int index, std::shared_ptr<SharedImage> image)
	{
		if (!image)
			return false;
		// Declared before the lock and so destroyed after it is released; a last reference to the
		// old image does not end under m_mutex.
		std::shared_ptr<SharedImage> old;
		std::lock_guard<std::mutex> lock(m_mutex);
		if (index < 0 || index >= static_cast<int>(m_entries.size()))
			return false;
		old = std::exchange(m_entries[static_cast<std::size_t>(index)].image, std::move(image));
		return true;
	}

	void SharedImageSet::remove(int first, int count)
	{
		std::vector<Entry> removed;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			const int n = static_cast<int>(m_entries.size());
			// the part of [first, first + count) that lies within the images
			const long long wideEnd = static_cast<long long>(first) + std::max(count, 0);
			// With 5 images, first -1 and count 3 give wideEnd 2, so images 0 and 1 go. First 3
			// with the largest int as count would overflow an int sum; in long long it simply
			// clamps to 5.
			const int begin = std::clamp(first, 0, n);
			const int end = static_cast<int>(std::clamp<long long>(wideEnd, begin, n));
			if (begin >= end)
				return;
			// Moving the entries out leaves null pointers for erase() to destroy, so no image dies
			// while the mutex is held.
			removed.assign(std::make_move_iterator(m_entries.begin() + begin), std::make_move_iterator(m_entries.begin() + end));
			m_entries.erase(m_entries.begin() + begin, m_entries.begin() + end);
			elementwiseComponents().remove(begin, end - begin);
			// A live-recorded set keeps the place of its first frame in its frame file, so that
			// its frames still find their pixels there once older frames were trimmed away.
			std::string framePath;
			// Only a cut at the front shifts the first frame: with 100 stored, removing images 0
			// to 2 stores 103.
			if (begin == 0 && m_properties.param("liveRecordingPath", framePath) && !framePath.empty())
			{
				int firstFrame = 0;
				m_properties.param("liveRecordingFirstFrame", firstFrame);
				m_properties.setParam("liveRecordingFirstFrame", firstFrame + (end - begin));
			}
		}
		// the images are released here, outside the lock
	}

	void SharedImageSet::clear()
	{
		std::vector<Entry> removed;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			removed.swap(m_entries);
			elementwiseComponents().clear();
		}
	}

	void SharedImageSet::swapContent(SharedImageSet& other)
	{
		if (&other == this)
			return;
		{
			// Taking both mutexes in one step avoids a deadlock when another thread swaps the same
			// two sets the other way round.
			std::scoped_lock lock(m_mutex, other.m_mutex);
			m_entries.swap(other.m_entries);
			std::swap(elementwiseComponents(), other.elementwiseComponents());
			std::swap(m_properties, other.m_properties);
		}
		// The selections follow the entries, so each one is applied to a set that already holds
		// the images it refers to.
		const Selection mine = selection();
		setSelection(other.selection());
		other.setSelection(mine);
	}

	void SharedImageSet::uploadGl()
	{
		for (const auto& image : images())
			image->syncGl();
	}

	void SharedImageSet::syncMem()
	{
		for (const auto& image : images())
			image->syncMem();
	}

	double SharedImageSet::timestamp(int index) const
	{
		const int focused = index == -1 ? focus() : 0;
		std::lock_guard<std::mutex> lock(m_mutex);
		const int i = resolve(index, focused);
		return i < 0 ? 0.0 : m_entries[static_cast<std::size_t>(i)].timestamp;
	}

	void SharedImageSet::setTimestamp(double value, int index)
	{
		const int focused = index == -1 ? focus() : 0;
		std::lock_guard<std::mutex> lock(m_mutex);
		const int i = resolve(index, focused);
		if (i < 0)
		{
			QLM_LOG_WARN(kSharedImageSetCategory, "Cannot set the time stamp of image " + std::to_string(index) + " of a set of " + std::to_string(m_entries.size()));
			return;
		}
		m_entries[static_cast<std::size_t>(i)].timestamp = value;
	}

	// A double as first argument picks the other overload, a double as second picks this one; two
	// ints are ambiguous and do not compile.
	void SharedImageSet::setTimestamp(int index, double value)
	{
		setTimestamp(value, index);
	}

	Eigen::Matrix4d SharedImageSet::matrix(int index) const
	{
		const int focused = index == -1 ? focus() : 0;
		std::lock_guard<std::mutex> lock(m_mutex);
		const int i = resolve(index, focused);
		return i < 0 ? Eigen::Matrix4d::Identity() : m_entries[static_cast<std::size_t>(i)].matrix;
	}

	void SharedImageSet::setMatrix(const Eigen::Matrix4d& matrix, int index)
	{
		const int focused = index == -1 ? focus() : 0;
		std::lock_guard<std::mutex> lock(m_mutex);
		const int i = resolve(index, focused);
		if (i < 0)
		{
			QLM_LOG_WARN(kSharedImageSetCategory, "Cannot set the matrix of image " + std::to_string(index) + " of a set of " + std::to_string(m_entries.size()));
			return;
		}
		m_entries[static_cast<std::size_t>(i)].matrix = matrix;
	}
}
