#include "recording/PlaybackImageStream.h"

#include "host/core/DataComponentBase.h"
#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "stream/ImageStreamData.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace Quellmar
{
	namespace
	{
		constexpr const char* kPlaybackImageStreamCategory = "Stream.PlaybackStreamBase";

		/// Seconds to whole milliseconds, truncated; 0 for values that do not fit. A product
		/// just below a whole number (1.001 s gives 1000.9999999999999) counts as that number:
		/// recorders store milliseconds / 1000, which must come back unchanged.
		std::uint64_t truncatedMs(double seconds)
		{
			const double ms = seconds * 1000.0 + 1e-6;
			if (!(ms >= 0.0) || ms >= 1.8e19)
				return 0;
			return static_cast<std::uint64_t>(ms);
		}
	}

	/// The components of the set's images, by image (an image that appears twice keeps the list
	/// of its first place), and a copy of the set's "FrameGeometryMetadata": copied on the thread
	/// that makes the stream, the set's owner's, and never changed afterwards, so the timer's thread
	/// clones from them while the owner changes the set's own lists.
	struct PlaybackImageStream::PlayedComponents
	{
		struct OfImage
		{
			std::weak_ptr<SharedImage> image;   // the key's image, so that a new image at a freed one's address is not taken for it
			DataComponentList components;
		};
		std::unordered_map<const SharedImage*, OfImage> byImage;
		std::unique_ptr<DataComponentBase> geometry;

		explicit PlayedComponents(const SharedImageSet& set)
		{
			for (int i = 0; i < set.size(); ++i)
				if (std::shared_ptr<SharedImage> image = set.getShared(i))
					byImage.emplace(image.get(), OfImage{image, set.components(i)});
			for (const auto& component : set.Data::components().components())
				if (component && component->id() == "FrameGeometryMetadata")
				{
					geometry = component->clone();
					break;
				}
		}

		/// A copy of the image's components; none for an image the set did not hold then.
		DataComponentList of(const std::shared_ptr<SharedImage>& image) const
		{
			const auto found = byImage.find(image.get());
			if (found == byImage.end() || found->second.image.lock() != image)
				return DataComponentList();
			return found->second.components;
		}
	};

	PlaybackImageStream::PlaybackImageStream(SharedImageSet& set)
		: ImageStream(std::string())
		, PlaybackStreamBase<PlaybackImageStream>(nullptr)
		, m_set(&set)
	{
		setFocus(set.focus());
		if (!set.empty())
		{
			const SharedImage* focused = set.get(-1);
			setKind(focused && focused->slices() >= 2 ? Data::Kind::VolumeStream : Data::Kind::ImageStream);
		}
		m_played = std::make_shared<const PlayedComponents>(set);
		const int n = set.size();
		if (n >= 2)
		{
			bool increasing = false;
			bool invalid = false;
			for (int i = 0; i < n; ++i)
			{
				if (std::isnan(set.timestamp(i)))
					invalid = true;
				else if (i > 0 && set.timestamp(i) - set.timestamp(i - 1) > 1e-7)
					increasing = true;
			}
			m_timestampsValid = increasing && !invalid;
		}
		m_deletedConnection = set.signalDeleted.connect([this](const Data*) { onDataDeleted(); });
		m_timer->setCallback([this](int index) { emitFrame(index); });
	}

	PlaybackImageStream::~PlaybackImageStream()
	{
		closeForDestruction();
		m_timer->stop();
		std::shared_ptr<SignalConnection> connection;
		{
			std::lock_guard<std::mutex> lock(m_dataMutex);
			connection = std::move(m_deletedConnection);
		}
		if (connection)
			connection->disconnect();
	}

	SharedImageSet* PlaybackImageStream::data() const
	{
		std::lock_guard<std::mutex> lock(m_dataMutex);
		return m_set;
	}

	void PlaybackImageStream::onDataDeleted()
	{
		{
			std::lock_guard<std::mutex> lock(m_dataMutex);
			if (!m_set)
				return;
			m_set = nullptr;
			m_played.reset();
			m_deletedConnection.reset();
		}
		QLM_LOG_ERROR(kPlaybackImageStreamCategory, "Playback data was deleted");
		// the worker stops the timer; nothing here waits for the timer thread
		// Not waited for (the deleting thread may be one the stop waits for), and its answer does not
		// matter: refused (paused, or beside another transition), nothing plays all the same, since
		// every record finds the data gone, and a start is refused from now on.
		if (isStateOneOf({Starting, Running, Pausing, Paused, Resuming}))
			stopAsync();
	}

	bool PlaybackImageStream::topDown() const
	{
		std::lock_guard<std::mutex> lock(m_dataMutex);
		if (!m_set)
			return true;
		bool value = true;
		if (m_set->properties().param("topDown", value))
			return value;
		if (m_set->kind() == Data::Kind::ImageSequence &&
			(m_set->modality() == Data::Modality::XRay || m_set->modality() == Data::Modality::Ultrasound))
			return false;
		return true;
	}

	bool PlaybackImageStream::openImpl() { return true; }

	bool PlaybackImageStream::closeImpl()
	{
		// Announced by the close once this hook has returned.
		if (!m_endAnnounced.exchange(false))
			endFoundInHook();
		// Also when the timer has stopped itself: its last callback of the pass may be under way.
		m_timer->stop();
		// back to the first frame; the state is the close's to set
		m_currentIndex.store(0);
		return true;
	}

	void PlaybackImageStream::waitForFollowers() const
	{
		for (int waited = 0; waited < 5000 && !followersReady() && isStateOneOf({Running}); ++waited)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}

	bool PlaybackImageStream::startImpl()
	{
		m_firstOfRun.store(true);
		m_endAnnounced.store(false);
		if (m_timer->isRunning())
		{
			// A reset asked for meanwhile is this start's to carry out.
			rewindForReset();
			return true;
		}
		const double factor = speedFactor();
		std::vector<double> times;
		{
			std::lock_guard<std::mutex> lock(m_dataMutex);
			if (!m_set)
			{
				QLM_LOG_ERROR(kPlaybackImageStreamCategory, "Playback data was deleted");
				return false;
			}
			if (m_set->empty())
			{
				QLM_LOG_ERROR(kPlaybackImageStreamCategory, "The image set is empty.");
				return false;
			}
			m_set->syncMem();
			const int n = m_set->size();
			times.reserve(static_cast<std::size_t>(n));
			for (int i = 0; i < n; ++i)
				times.push_back(m_timestampsValid ? m_set->timestamp(i) : static_cast<double>(i));
		}
		if (!m_timestampsValid)
		{
			std::ostringstream text;
			text << "Timestamps are invalid. Assuming constant rate of " << factor << " Hz";
			QLM_LOG_WARN(kPlaybackImageStreamCategory, text.str());
		}
		// The clock divides the recorded times by its speed, the speed factor.
		m_timer->setRangeTimestamps(times, true);
		takeReset();
		m_timer->start(m_currentIndex.load());
		return true;
	}

	bool PlaybackImageStream::stopImpl()
	{
		// Also when the timer has stopped itself at the end of a pass played once: the stop waits
		// for the callback of the last frame, which then finds the stream's gate closed, or drops
		// it before it passes the timer's gate (no record of this run comes after the stop).
		m_timer->stop();
		// A reset asked for before or during the stop: it ends at the first frame.
		takeReset();
		return true;
	}

	bool PlaybackImageStream::pauseImpl()
	{
		if (!m_timer->isRunning() || m_timer->isPaused())
			return false;
		m_timer->pause();
		// Paused at the first frame, when a reset was asked for.
		rewindForReset();
		return true;
	}

	bool PlaybackImageStream::resumeImpl()
	{
		if (!m_timer->isRunning() || !m_timer->isPaused())
			return false;
		m_firstOfRun.store(true);
		rewindForReset();
		m_timer->resume();
		return true;
	}

	bool PlaybackImageStream::reset()
	{
		if (!data())
			return false;
		return resetToTheFirstRecord();
	}

	Stream::WorkResult PlaybackImageStream::doWork() { return WorkResult{std::nullopt, false}; }

	void PlaybackImageStream::emitFrame(int index)
	{
		const std::uint64_t asked = resetsAsked();
		SharedImageSet::TimedImage frame;
		std::shared_ptr<const PlayedComponents> played;
		int size = 0;
		{
			// Everything read from the set is read here: its deletion waits for this block and
			// clears the pointer, after which no frame reads it. The image and its time stamp in
			// one go, under the set's lock: the owner may trim the set meanwhile.
			std::lock_guard<std::mutex> lock(m_dataMutex);
			if (!m_set)
				return;
			size = m_set->size();
			if (index >= 0 && index < size)
				frame = m_set->timedImage(index);
			played = m_played;
		}
		// Before the pass: a stop or a close waits for the pass, and a start it waits for sets the
		// stream Running before the first frame is handed over.
		waitWhileStartSettles();
		// One pass around the frame and the end of a pass of the set: the end takes effect only for
		// the run that emitted the frame (no stop or close came meanwhile), and a stop that returns
		// has waited for both.
		Threading::CallbackGate::Pass pass(callbackGate());
		if (!pass)
			return;
		// A reset that no transition took up: the clock begins again at the first frame instead.
		if (takeResetWhilePlaying())
			return;
		// A reset pending for a transition under way, or asked for since this tick began (a hook
		// may have taken it already): this frame was due before it and is
		// dropped, so that the first frame is the next one emitted. The last frame of a pass
		// played once begins the pass again, for that transition to place.
		if (resetCameDuring(asked))
		{
			if (!m_timer->isRunning())
				m_timer->start(0);
			return;
		}
		// The first frame of a pass waits for the streams that follow this one (a group's
		// members), so that each of them takes it.
		if (m_firstOfRun.exchange(false))
			waitForFollowers();
		// Only a frame of the run under way moves the index (a stop keeps it).
		m_currentIndex.store(index);
		if (frame.image)
		{
			auto record = std::make_shared<ImageStreamData>(this, frame.image->clone());
			record->setTimestampArrival(std::chrono::system_clock::now());
			record->setTimestampDevice(truncatedMs(frame.timestamp));
			record->StreamData::components() = played->of(frame.image);
			if (played->geometry)
				record->StreamData::components().add(played->geometry->clone());
			// A slot may have stopped, closed or destroyed the stream.
			if (!emitNewData(std::shared_ptr<const StreamData>(std::move(record))))
				return;
		}
		// The pass ends where the timer stopped itself as it took its last index (not looped then),
		// also for data trimmed, cleared or grown meanwhile; a timer that goes on (looped as it took
		// it, or rewound by a slot) plays on.
		if (index >= std::min(size, m_timer->rangeSize()) - 1 && !m_timer->isRunning())
		{
			m_currentIndex.store(0);
			// Ordered with the transitions that other threads ask for: dropped when one came.
			if (endOnItsOwn(pass))
			{
				m_endAnnounced.store(true);
				emitStreamEnded();
			}
		}
	}
}
