#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/Filesystem.h"
#include "host/core/SignalImpl.h"
#include "host/core/SignalReceiver.h"
#include "host/image/ImageTemplate.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar
{
	class ImageStream;
	class MemImage;
	class SharedImage;
	class StreamData;

	/// Compares each new 8-bit frame of a live 2D image stream with a set of image templates
	/// ("Streaming;Image Template Matching").
	///
	/// With matching on, every frame is compared with every template and the best becomes the
	/// selection; with matching off, only the selection is compared. Results go out on the three
	/// signals, on the thread that ran `compute` (the stream's producer for frames). The set is kept
	/// in a native data file whose path is the configuration ("templatesFile").
	///
	/// One mutex guards the newest image, the set, the selection, the regions and the last
	/// similarity; `compute` holds it across matching and its signals, so their slots must not call
	/// back into the algorithm. Set and region operations run on the GUI thread.
	class ImageTemplateMatchingAlgorithm
		: public Algorithm
		, public SignalReceiver
	{
	public:
		using Templates = std::vector<std::unique_ptr<ImageTemplate>>;
		using Offsets = std::pair<Eigen::Vector3i, Eigen::Vector3i>;

		explicit ImageTemplateMatchingAlgorithm(ImageStream* stream);
		~ImageTemplateMatchingAlgorithm() override;

		/// Exactly one data item, a 2D image stream.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void compute() override;

		/// Per-frame slot (producer thread).
		void onStreamData(std::shared_ptr<const StreamData> data);

		/// The watched stream; null once it was deleted.
		ImageStream* stream() const { return m_stream.load(); }
		const Templates& imageTemplates() const { return m_templates; }
		ImageTemplate* selectedImageTemplate() const;
		ImageTemplate* addImageTemplate();
		void deleteSelectedImageTemplate();
		void clearImageTemplates();
		void selectImageTemplate(ImageTemplate* imageTemplate);
		bool imageTemplateNameAvailable(const std::string& name) const;
		bool renameSelectedImageTemplate(const std::string& name);
		bool isMatching() const { return m_matching.load(); }
		void setMatching(bool matching);
		std::pair<int, double> computeBestMatch(const MemImage& image) const;

		std::string addRegion();
		void setRegion(int index, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
		void deleteRegion(int index);
		void renameRegion(int index, const std::string& name);
		Offsets getRegionOffsets(int index) const;
		void copyRegionsFrom(const ImageTemplate* source);

		bool save(const Filesystem::Path& path) const;
		bool saveTo(const Filesystem::Path& path);
		std::string saveToTemporary() const;
		void load(const Filesystem::Path& path);

		/// The native data file of the set (empty when none was set).
		Filesystem::Path templatesFile() const;

		/// The best template of a frame (with matching on), on the thread that ran `compute`: the
		/// stream's producer while panels connect and disconnect on the GUI thread, so thread-safe.
		SignalImpl<true, unsigned long> signalSelectedTemplateChanged;
		/// The similarity of each frame, on the same thread; thread-safe for the same reason.
		SignalImpl<true, double> signalSimilarityChanged;
		/// Emitted by `setMatching`, on the thread that calls it (the panel's, the GUI thread).
		SignalImpl<false, bool> signalMatchingChanged;

	private:
		std::pair<int, double> computeBestMatchLocked(const MemImage& image) const;
		bool containsLocked(const ImageTemplate* imageTemplate) const;
		bool nameAvailableLocked(const std::string& name) const;
		/// The set changed since it was last loaded or saved.
		void markChanged() { ++m_changeCount; }

		std::atomic<ImageStream*> m_stream;
		std::shared_ptr<const SharedImage> m_newestImage;
		mutable std::mutex m_mutex;
		Templates m_templates;
		ImageTemplate* m_selection = nullptr;
		std::atomic<bool> m_matching{false};
		double m_lastSimilarity = 0.0;
		Filesystem::Path m_templatesFile;
		/// Changes of the set so far, and their number when the set last matched the templates file
		/// (loaded from it or saved to it): `configuration` writes only when they differ.
		unsigned long long m_changeCount = 0;
		mutable unsigned long long m_savedChangeCount = 0;
		/// The last path whose reading failed: `configuration` never writes over it.
		Filesystem::Path m_failedLoad;
	};
}
