/*
 * Scores the newest 8-bit frame of an image stream against a set of templates and reports the
 * similarity, and in matching mode the best template, through signals. A frame enters through
 * onStreamData, which stores it and runs compute on the emitting thread; selecting a template and
 * changing or deleting a region run compute too. m_mutex guards the templates, the selection, the
 * newest frame and the file bookkeeping: methods ending in Locked expect it held, while compute
 * and save take it themselves and must be called without it. Whether configuration writes the
 * templates file depends on comparing m_changeCount with m_savedChangeCount.
 */
#include "processing/ImageTemplateMatchingAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/QuellmarFileIoAlgorithm.h"
#include "processing/ImageStreamCache.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		const char* const kImageTemplateMatchingAlgorithmCategory = "ImageTemplateMatchingAlgorithm";
		// Used both for templates made from a frame and for loaded ones, so that their
		// similarities can be compared in computeBestMatchLocked.
		constexpr ImageTemplate::Metric kMetric = ImageTemplate::ZeroMeanNormalizedCrossCorrelation;
		constexpr double kMetricParameter = 1.0;

		bool isUByteFrame(const SharedImage& image)
		{
			const MemImage* mem = image.mem();
			return mem && mem->pixelType() == PixelTypes::UByte;
		}
	}

	ImageTemplateMatchingAlgorithm::ImageTemplateMatchingAlgorithm(ImageStream* stream)
		: m_stream(stream)
	{
		if (!stream)
			return;
		// Connected before the frame on show is fetched, so that no frame is missed in between.
		// onStreamData may therefore run on a producer thread while the constructor is still busy.
		stream->signalNewData.connect(this, &ImageTemplateMatchingAlgorithm::onStreamData);
		stream->signalDeleted.connect(this, [this](const Data*) { m_stream.store(nullptr); });

		// The frame on show, when the stream has produced one of 8 bits: a copy of the image
		// object (sharing the pixels), since the display set's objects are refilled in place.
		ImageStreamCache& cache = ImageStreamCache::ref();
		// This attaches the cache when nobody shows the stream yet. The set then holds only a
		// black placeholder, which is 8-bit too and would pass isUByteFrame; the hasFrame test
		// keeps it from being taken for a frame.
		StreamSharedImageSet shown = cache.image(stream);
		if (shown.imageSet && cache.hasFrame(stream))
		{
			std::shared_ptr<SharedImage> current = shown.imageSet->getShared(-1);
			if (current && isUByteFrame(*current))
			{
				std::shared_ptr<const SharedImage> copy(current->clone(SharedImage::ShallowCopy));
				std::lock_guard<std::mutex> lock(m_mutex);
				if (!m_newestImage)   // a frame that arrived meanwhile is newer
					m_newestImage = std::move(copy);
			}
		}
		// If this was the only handle, the cache detaches from the stream and deletes the display
		// set here; the copy does not depend on the set.
		shown.reset();
	}

	ImageTemplateMatchingAlgorithm::~ImageTemplateMatchingAlgorithm()
	{
		// Comes before the members are destroyed, since the connected slots use the mutex, the
		// newest frame and the stream pointer.
		disconnectAll();
	}

	bool ImageTemplateMatchingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<ImageStream*>(data.getFirst(Data::Kind::ImageStream));
		if (!stream)
			return false;
		if (out)
			*out = new ImageTemplateMatchingAlgorithm(stream);
		return true;
	}

	void ImageTemplateMatchingAlgorithm::onStreamData(std::shared_ptr<const StreamData> data)
	{
		// A null record and one of another type both give null here and end in the error below,
		// leaving the last frame and the status as they were.
		const auto* record = dynamic_cast<const ImageStreamData*>(data.get());
		const std::vector<std::shared_ptr<const SharedImage>> images = record ? record->images() : std::vector<std::shared_ptr<const SharedImage>>();
		if (images.empty() || !images.front())
		{
			QLM_LOG_ERROR(kImageTemplateMatchingAlgorithmCategory, "Input stream empty");
			return;
		}
		// Frames of other pixel types are skipped silently; the last 8-bit frame stays the newest
		// one.
		if (!isUByteFrame(*images.front()))
			return;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_newestImage = images.front();
		}
		// Called after the lock is released, because compute locks the same mutex. If another
		// frame slips in between, compute simply takes that one.
		compute();
	}

	void ImageTemplateMatchingAlgorithm::compute()
	{
		if (!m_stream.load())
		{
			QLM_LOG_ERROR(kImageTemplateMatchingAlgorithmCategory, "Input stream is not available");
			setStatus(StatusMissingInput);
			return;
		}
		// Held through the matching, so that no other thread can delete a template or replace the
		// frame while the raw pointers below are in use.
		std::lock_guard<std::mutex> lock(m_mutex);
		const MemImage* frame = m_newestImage ? m_newestImage->mem() : nullptr;
		if (!frame)
		{
			QLM_LOG_ERROR(kImageTemplateMatchingAlgorithmCategory, "Stream image is not available");
			setStatus(StatusMissingInput);
			return;
		}
		double similarity = 0.0;
		if (m_matching.load())
		{
			// A negative index means that there are no templates or that none scored above 0.
			// Selection and last similarity then stay as they were.
			const auto [index, best] = computeBestMatchLocked(*frame);
			if (index < 0)
			{
				setStatus(StatusError);
				return;
			}
			ImageTemplate* found = m_templates[static_cast<std::size_t>(index)].get();
			if (found != m_selection)
			{
				m_selection = found;
				signalSelectedTemplateChanged.emitSignal(static_cast<unsigned long>(index));
			}
			// Matching may have been switched off since the test above, even by a slot of the
			// signal, as setMatching(false) takes no mutex. The value reported is then the
			// selection's own.
			similarity = m_matching.load() || !m_selection ? best : m_selection->match(*frame);
		}
		else
		{
			if (!m_selection)
			{
				setStatus(StatusError);
				return;
			}
			similarity = m_selection->match(*frame);
		}
		// Compared exactly, so a still scene with an unchanged score emits nothing.
		if (similarity != m_lastSimilarity)   // true for a NaN as well
		{
			m_lastSimilarity = similarity;
			signalSimilarityChanged.emitSignal(similarity);
		}
		setStatus(StatusSuccess);
	}

	std::pair<int, double> ImageTemplateMatchingAlgorithm::computeBestMatch(const MemImage& image) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return computeBestMatchLocked(image);
	}

	std::pair<int, double> ImageTemplateMatchingAlgorithm::computeBestMatchLocked(const MemImage& image) const
	{
		int index = -1;
		double best = 0.0;
		for (std::size_t i = 0; i < m_templates.size(); ++i)
		{
			const double similarity = m_templates[i]->match(image);
			// Starting from 0 with a strict comparison, a score of 0, a negative one or a NaN
			// never wins, and the first of equal scores is kept: -0.2, 0.7, 0.7 gives index 1 with
			// 0.7.
			if (similarity > best)
			{
				best = similarity;
				index = static_cast<int>(i);
			}
		}
		return {index, best};
	}

	ImageTemplate* ImageTemplateMatchingAlgorithm::selectedImageTemplate() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_selection;
	}

	bool ImageTemplateMatchingAlgorithm::containsLocked(const ImageTemplate* imageTemplate) const
	{
		// Compares addresses only, so a caller may pass a pointer to a template that was deleted
		// meanwhile: it is not dereferenced.
		return imageTemplate && std::any_of(m_templates.begin(), m_templates.end(),
											[imageTemplate](const auto& t) { return t.get() == imageTemplate; });
	}

	bool ImageTemplateMatchingAlgorithm::nameAvailableLocked(const std::string& name) const
	{
		return std::none_of(m_templates.begin(), m_templates.end(), [&name](const auto& t) { return t->name() == name; });
	}

	// Makes a template from a clone of the newest frame and selects it. The returned pointer stays
	// owned by m_templates and is valid until that template is deleted or the set is cleared or
	// reloaded.
	ImageTemplate* ImageTemplateMatchingAlgorithm::addImageTemplate()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		const MemImage* mem = m_newestImage ? m_newestImage->mem() : nullptr;
		if (!mem)
			return nullptr;
		std::unique_ptr<MemImage> copy = mem->clone();
		if (!copy)
			return nullptr;
		auto created = std::make_unique<ImageTemplate>(std::move(copy), kMetric, kMetricParameter);
		// Takes the lowest free number: with "template 1" and "template 3" present the new one
		// becomes "template 2". With n templates the loop ends after at most n + 1 tries.
		for (int k = 1;; ++k)
		{
			const std::string name = "template " + std::to_string(k);
			if (nameAvailableLocked(name))
			{
				created->setName(name);
				break;
			}
		}
		m_templates.push_back(std::move(created));
		m_selection = m_templates.back().get();
		markChanged();
		return m_selection;
	}

	void ImageTemplateMatchingAlgorithm::deleteSelectedImageTemplate()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto found = std::find_if(m_templates.begin(), m_templates.end(), [this](const auto& t) { return t.get() == m_selection; });
		if (!m_selection || found == m_templates.end())
			return;
		// Taken before the erase, which invalidates the iterator. The predecessor gets selected:
		// deleting index 2 selects 1, deleting index 0 selects the new first template.
		const std::size_t index = static_cast<std::size_t>(found - m_templates.begin());
		m_templates.erase(found);
		if (m_templates.empty())
			m_selection = nullptr;
		else
			m_selection = m_templates[index > 0 ? index - 1 : 0].get();
		markChanged();
	}

	void ImageTemplateMatchingAlgorithm::clearImageTemplates()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Clearing an empty set is no change and must not cause a write of the templates file.
		if (!m_templates.empty())
			markChanged();
		m_templates.clear();
		m_selection = nullptr;
	}

	void ImageTemplateMatchingAlgorithm::selectImageTemplate(ImageTemplate* imageTemplate)
	{
		// While matching, compute chooses the selection itself and would override this one.
		if (m_matching.load())
			return;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!containsLocked(imageTemplate))
				return;
			m_selection = imageTemplate;
		}
		compute();
	}

	bool ImageTemplateMatchingAlgorithm::imageTemplateNameAvailable(const std::string& name) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return nameAvailableLocked(name);
	}

	bool ImageTemplateMatchingAlgorithm::renameSelectedImageTemplate(const std::string& name)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The selection's present name counts as taken too, so renaming a template to its own name
		// returns false.
		if (!m_selection || !nameAvailableLocked(name))
			return false;
		m_selection->setName(name);
		markChanged();
		return true;
	}

	void ImageTemplateMatchingAlgorithm::setMatching(bool matching)
	{
		// Stored first, so that compute already runs in the new mode; listeners of
		// signalMatchingChanged then find the selection updated. Switching off computes nothing
		// until the next frame or edit.
		m_matching.store(matching);
		if (matching)
			compute();
		signalMatchingChanged.emitSignal(matching);
	}

	std::string ImageTemplateMatchingAlgorithm::addRegion()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_selection)
			return {};
		auto& regions = m_selection->regions();
		for (int k = 1;; ++k)
		{
			const std::string name = "region " + std::to_string(k);
			if (std::none_of(regions.begin(), regions.end(), [&name](const ImageTemplate::Region& r) { return r.name == name; }))
			{
				// The new region has both corners at zero until setRegion gives it an extent, so
				// no compute is needed here.
				regions.push_back({name, Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero()});
				markChanged();
				return name;
			}
		}
	}

	void ImageTemplateMatchingAlgorithm::setRegion(int index, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_selection || index < 0 || index >= static_cast<int>(m_selection->regions().size()))
				return;
			ImageTemplate::Region& region = m_selection->regions()[static_cast<std::size_t>(index)];
			// Regions are two-dimensional: the z components are dropped.
			region.lower = lower.head<2>();
			region.upper = upper.head<2>();
			markChanged();
		}
		compute();
	}

	void ImageTemplateMatchingAlgorithm::deleteRegion(int index)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_selection || index < 0 || index >= static_cast<int>(m_selection->regions().size()))
				return;
			// Later regions move down by one, so indices a caller holds beyond this one are
			// outdated: after deleting 1, the former 2 is 1.
			m_selection->regions().erase(m_selection->regions().begin() + index);
			markChanged();
		}
		compute();
	}

	void ImageTemplateMatchingAlgorithm::renameRegion(int index, const std::string& name)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_selection || index < 0 || index >= static_cast<int>(m_selection->regions().size()))
			return;
		// Names of regions, unlike those of templates, may repeat here.
		m_selection->regions()[static_cast<std::size_t>(index)].name = name;
		markChanged();
	}

	ImageTemplateMatchingAlgorithm::Offsets ImageTemplateMatchingAlgorithm::getRegionOffsets(int index) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_selection || index < 0 || index >= static_cast<int>(m_selection->regions().size()))
			return {Eigen::Vector3i::Zero(), Eigen::Vector3i::Zero()};
		const ImageTemplate::Region& region = m_selection->regions()[static_cast<std::size_t>(index)];
		const MemImage* image = m_selection->image();
		const int width = image ? image->width() : 0;
		const int height = image ? image->height() : 0;
		// The second vector is the margin to the far edges, not the upper corner: for a 640 x 480
		// image, lower (10, 20) and upper (600, 400) give (10, 20, 0) and (40, 80, 0).
		return {Eigen::Vector3i(region.lower.x(), region.lower.y(), 0),
				Eigen::Vector3i(width - region.upper.x(), height - region.upper.y(), 0)};
	}

	void ImageTemplateMatchingAlgorithm::copyRegionsFrom(const ImageTemplate* source)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_selection || !containsLocked(source))
			return;
		// A separate copy is needed because source may be the selection itself, and inserting a
		// vector's own range into it is not allowed.
		const std::vector<ImageTemplate::Region> copied = source->regions();   // copying onto itself doubles the list
		if (copied.empty())
			return;
		m_selection->regions().insert(m_selection->regions().end(), copied.begin(), copied.end());
		markChanged();
	}

	bool ImageTemplateMatchingAlgorithm::save(const Filesystem::Path& path) const
	{
		if (path.empty() || !path.parentPath().exists())
			return false;
		OwningDataList list;
		unsigned long long changeCount = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (const auto& t : m_templates)
				list.add(t->save());
			// Read under the same lock as the list. If the list is made at count 7 and an edit
			// moves it to 8 during the writing, 7 is recorded as saved and the edit still counts
			// as unsaved.
			changeCount = m_changeCount;
		}
		// Written without the mutex, so that incoming frames need not wait for the disk.
		QuellmarFileIoAlgorithm writer(list);
		writer.setLocation(path.string());
		writer.compute();
		const bool written = writer.status() == StatusSuccess;
		if (written)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// The templates file now holds the set as it was when the list was made.
			if (path == m_templatesFile)
				m_savedChangeCount = changeCount;
		}
		return written;
	}

	bool ImageTemplateMatchingAlgorithm::saveTo(const Filesystem::Path& path)
	{
		if (!path.parentPath().exists())
			return false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Set before save is called, since save records the change count only when its path is
			// the templates file. It stays set if the writing fails.
			m_templatesFile = path;
			if (m_failedLoad == path)
				m_failedLoad = Filesystem::Path();   // the user chose to write there
		}
		return save(path);
	}

	std::string ImageTemplateMatchingAlgorithm::saveToTemporary() const
	{
		// The name is fixed, so each call replaces the previous temporary file. The templates file
		// and its saved state are normally not affected.
		const Filesystem::Path path = Filesystem::tempDirectory() + "/image_template.qlm";
		return save(path) ? path.string() : std::string();
	}

	void ImageTemplateMatchingAlgorithm::load(const Filesystem::Path& path)
	{
		if (!path.exists())
			return;
		QuellmarFileIoAlgorithm reader;
		reader.setLocation(path.string());
		reader.compute();
		if (reader.status() != StatusSuccess)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Remembered so that configuration does not write over this file. The present
			// templates and the templates file stay as they are.
			m_failedLoad = path;
			return;
		}
		OwningDataList read = reader.takeOutput();
		Templates loaded;
		for (auto& set : read.extractAll<SharedImageSet>())
		{
			auto created = std::make_unique<ImageTemplate>(kMetric, kMetricParameter);
			// Read before the set is moved away, as the warning below needs it.
			const std::string name = set->name();
			if (!created->load(std::move(set)))
			{
				QLM_LOG_WARN(kImageTemplateMatchingAlgorithmCategory, "Image set \"" + name + "\" of '" + path.string() + "' holds no image; not a template");
				continue;
			}
			loaded.push_back(std::move(created));
		}
		// Declared outside the lock, so that the previous templates are destroyed after the mutex
		// is released.
		Templates old;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_templatesFile = path;
			// The selection pointed into the set being replaced. No loaded template is selected
			// until the user picks one or matching finds one.
			m_selection = nullptr;
			old.swap(m_templates);
			m_templates = std::move(loaded);
			// The set counts as saved even when image sets were skipped above, so loading alone
			// never causes the file to be rewritten.
			m_savedChangeCount = m_changeCount;
			if (m_failedLoad == path)
				m_failedLoad = Filesystem::Path();
		}
	}

	Filesystem::Path ImageTemplateMatchingAlgorithm::templatesFile() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_templatesFile;
	}

	void ImageTemplateMatchingAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		std::string text;
		properties->param("templatesFile", text);
		const Filesystem::Path path(text);
		if (!path.exists())
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Naming the same missing file again leaves the saved count alone; only a new path
			// marks the templates as unsaved, by recording a count one below the present one, such
			// as 4 for 5.
			if (path != m_templatesFile)
			{
				m_templatesFile = path;
				// The set is not in that file yet: a later configuration writes it there.
				if (!m_templates.empty())
					m_savedChangeCount = m_changeCount - 1;
			}
			return;
		}
		load(path);
	}

	// Reports the templates file and, although const, may write it. The decision is made under the
	// lock and carried out after it, as save locks again. A failed write leaves the counts
	// different, so the next call tries again.
	void ImageTemplateMatchingAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Filesystem::Path path;
		bool write = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			path = m_templatesFile;
			// Only a set that changed since it was loaded or saved is written, and never over a
			// file that could not be read: a user's file is not replaced by an empty or partial set.
			write = m_changeCount != m_savedChangeCount && !path.empty() && path != m_failedLoad;
		}
		properties->setParam("templatesFile", path.string());
		if (write)
			save(path);
	}
}
