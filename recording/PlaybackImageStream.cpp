#include "recording/PlaybackImageStream.h"

#include "host/core/DataComponentBase.h"
#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "stream/ImageStreamData.h"

#include <chrono>
#include <thread>
#include <cmath>
#include <sstream>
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
		for (const auto& component : set.Data::components().components())
		{
			if (component && component->id() == "FrameGeometryMetadata")
			{
				m_frameGeometry = component.get();
				break;
			}
		}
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
			m_frameGeometry = nullptr;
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
		if (!announceEndInHook())
			return false;
		// Also when the timer has stopped itself: its last callback of the pass may be under way.
		m_timer->stop();
		// back to the first frame; the state is the close's to set
		m_currentIndex.store(0);
		return true;
	}

	bool PlaybackImageStream::startImpl()
	{
		if (m_timer->isRunning())
		{
			// A reset asked for meanwhile is this start's to carry out.
			if (takeReset())
				m_timer->rewind(0);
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
		if (takeReset())
			m_timer->rewind(0);
		return true;
	}

	bool PlaybackImageStream::resumeImpl()
	{
		if (!m_timer->isRunning() || !m_timer->isPaused())
			return false;
		if (takeReset())
			m_timer->rewind(0);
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
		std::shared_ptr<SharedImage> image;
		double timestamp = 0.0;
		DataComponentList perImage;
		std::unique_ptr<DataComponentBase> geometry;
		int size = 0;
		{
			// Everything read from the set is read here: its deletion waits for this block and
			// clears the pointer, after which no frame reads it.
			std::lock_guard<std::mutex> lock(m_dataMutex);
			if (!m_set)
				return;
			size = m_set->size();
			if (index >= 0 && index < size)
				image = m_set->getShared(index);
			if (image)
			{
				timestamp = m_set->timestamp(index);
				perImage = static_cast<const SharedImageSet*>(m_set)->components(index);
				if (m_frameGeometry)
					geometry = m_frameGeometry->clone();
			}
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
		// Only a frame of the run under way moves the index (a stop keeps it).
		m_currentIndex.store(index);
		if (image)
		{
			auto record = std::make_shared<ImageStreamData>(this, image->clone());
			record->setTimestampArrival(std::chrono::system_clock::now());
			record->setTimestampDevice(truncatedMs(timestamp));
			record->StreamData::components() = perImage;
			if (geometry)
				record->StreamData::components().add(std::move(geometry));
			// A slot may have stopped, closed or destroyed the stream.
			if (!emitNewData(std::shared_ptr<const StreamData>(std::move(record))))
				return;
		}
		// The pass ends where the timer stopped itself as it took this last index (not looped then);
		// a timer that goes on (looped as it took it, or rewound by a slot) plays on.
		if (index >= size - 1 && !m_timer->isRunning())
		{
			m_currentIndex.store(0);
			// Ordered with the transitions that other threads ask for: dropped when one came.
			if (endOnItsOwn(pass))
				emitStreamEnded();
		}
	}
}
