#include "recording/PlaybackAlgorithm.h"

#include "host/algorithm/PluginManager.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/StreamGroup.h"
#include "stream/SubstreamWrapper.h"

#include <exception>
#include <typeinfo>

namespace Quellmar
{
	namespace
	{
		constexpr const char* kPlaybackAlgorithmCategory = "PlaybackAlgorithm";

		/// The image playback stream of a set with tracking: its only member is the tracking
		/// playback stream, wrapped when the output is taken. Image frames and tracking packets
		/// are emitted on their own streams' signals; no compound record is made.
		class PlaybackStreamGroup
			: public PlaybackImageStream
			, public StreamGroup<PlaybackStreamGroup>
		{
		public:
			explicit PlaybackStreamGroup(SharedImageSet& set)
				: PlaybackImageStream(set)
			{
			}
			/// Closes the group (the member follows), then the members go, then the image part.
			~PlaybackStreamGroup() override { closeForDestruction(); }

		protected:
			/// The tracking member runs: it is started (or resumed) as the group announces Running,
			/// and the first frame of a run waits for that, so that the frame has its packet.
			bool followersReady() const override
			{
				for (Stream* member : substreams())
					if (member && !member->isStateOneOf({Stream::Running}))
						return false;
				return true;
			}
			/// The tracking member goes back to its first sample with the frames it follows (in index
			/// mode it steps one sample per frame).
			void resetTaken() override
			{
				for (Stream* member : substreams())
					if (member && !member->reset())
						QLM_LOG_WARN(kPlaybackAlgorithmCategory, "The tracking of the playback did not go back to its first sample.");
			}
		};

		bool waitForResult(const std::shared_future<bool>& future) { return future.get(); }
	}

	PlaybackAlgorithm::PlaybackAlgorithm(SharedImageSet* set)
		: m_inputImageSet(set)
		, m_trackedSet(dynamic_cast<TrackedSharedImageSet*>(set))
	{
		watchInput();
	}

	PlaybackAlgorithm::PlaybackAlgorithm(std::vector<TrackingSequence*> sequences)
		: m_ownTrackedSet(std::make_unique<TrackedSharedImageSet>())
	{
		m_trackedSet = m_ownTrackedSet.get();
		if (sequences.empty())
		{
			QLM_LOG_ERROR(kPlaybackAlgorithmCategory, "No tracking sequence.");
			return;
		}
		if (sequences.front())
			m_ownTrackedSet->setName(sequences.front()->name());
		for (TrackingSequence* sequence : sequences)
			m_ownTrackedSet->addTracking(std::unique_ptr<TrackingSequence>(sequence));
		watchInput();
	}

	PlaybackAlgorithm::PlaybackAlgorithm(TrackingSequence* sequence)
		: PlaybackAlgorithm(std::vector<TrackingSequence*>{sequence})
	{
	}

	PlaybackAlgorithm::~PlaybackAlgorithm()
	{
		disconnectAll();
		m_heldTrackingStream.reset();
		m_heldImageStream.reset();
		if (m_ownTrackedSet)
		{
			// the sequences are the data model's: detached, last first, never destroyed here
			for (int i = m_ownTrackedSet->numTracking() - 1; i >= 0; --i)
				(void)m_ownTrackedSet->removeTracking(m_ownTrackedSet->tracking(i)).release();
			m_ownTrackedSet.reset();
		}
	}

	void PlaybackAlgorithm::watchInput()
	{
		if (m_inputImageSet)
		{
			m_inputImageSet->signalDeleted.connect(this, [this](const Data*) {
				m_inputImageSet = nullptr;
				m_trackedSet = nullptr;
			});
		}
		if (m_ownTrackedSet)
		{
			for (int i = 0; i < m_ownTrackedSet->numTracking(); ++i)
			{
				TrackingSequence* sequence = m_ownTrackedSet->tracking(i);
				if (!sequence)
					continue;
				sequence->signalDeleted.connect(this, [this, sequence](const Data*) {
					// deleted by its owner: the own set lets it go without destroying it again
					if (m_ownTrackedSet)
						(void)m_ownTrackedSet->removeTracking(sequence).release();
				});
			}
		}
	}

	bool PlaybackAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const std::vector<SharedImageSet*> sets = data.getAll<SharedImageSet>();
		const std::vector<TrackingSequence*> sequences = data.getAll<TrackingSequence>();
		SharedImageSet* set = sets.empty() ? nullptr : sets.front();
		if (set)
		{
			if (data.size() != 1)
				return false;
		}
		else if (sequences.empty() || sequences.size() != data.size())
			return false;

		if (out)
		{
			*out = set ? new PlaybackAlgorithm(set) : new PlaybackAlgorithm(sequences);
			return true;
		}
		if (set && PluginManager::get().isPluginLoaded("Quellmar.US"))
		{
			const std::type_info& type = typeid(*set);
			if (type != typeid(SharedImageSet) && type != typeid(TrackedSharedImageSet))
				return false;
		}
		return true;
	}

	Stream* PlaybackAlgorithm::stream()
	{
		if (m_imageStream)
			return m_imageStream;
		return m_trackingStream;
	}

	void PlaybackAlgorithm::setLoop(bool loop)
	{
		m_loop = loop;
		if (m_imageStream)
			m_imageStream->timer().setLooped(loop);
		if (m_trackingStream)
			m_trackingStream->timer().setLooped(loop);
	}

	void PlaybackAlgorithm::compute()
	{
		int status = StatusError;
		try
		{
			status = computeStreams();
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kPlaybackAlgorithmCategory, std::string("Playback could not be started: ") + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR(kPlaybackAlgorithmCategory, "Playback could not be started.");
		}
		setStatus(status);
	}

	int PlaybackAlgorithm::computeStreams()
	{
		std::vector<TrackingSequence*> sequences;
		if (m_trackedSet)
			for (int i = 0; i < m_trackedSet->numTracking(); ++i)
				if (TrackingSequence* sequence = m_trackedSet->tracking(i))
					sequences.push_back(sequence);

		if (!m_inputImageSet && sequences.empty())
		{
			QLM_LOG_ERROR(kPlaybackAlgorithmCategory, m_ownTrackedSet ? "No tracking sequence." : "No image set to play back.");
			return StatusError;
		}
		if (m_inputImageSet && m_inputImageSet->empty())
		{
			QLM_LOG_ERROR(kPlaybackAlgorithmCategory, "The image set is empty.");
			return StatusError;
		}

		// streams still held from an earlier run go, the follower first
		m_heldTrackingStream.reset();
		m_heldImageStream.reset();
		m_trackingStream = nullptr;
		m_imageStream = nullptr;

		bool ok = true;
		if (m_inputImageSet)
		{
			m_inputImageSet->syncMem();
			// a tracked set without sequences plays as a plain image set
			if (!sequences.empty())
				m_heldImageStream = std::make_unique<PlaybackStreamGroup>(*m_inputImageSet);
			else
				m_heldImageStream = std::make_unique<PlaybackImageStream>(*m_inputImageSet);
			PlaybackImageStream& stream = *m_heldImageStream;
			stream.timer().setLooped(m_loop);
			// A refused factor is logged; the stream plays at 1.0 then.
			(void)stream.setSpeedFactor(m_speedFactor);
			stream.timer().setSkipDelayedFrames(m_skipDelayedFrames);
			ok = waitForResult(stream.openAsync()) && ok;
			m_imageStream = &stream;
		}
		if (!sequences.empty())
		{
			ImageStream* follow = (m_heldImageStream && m_synchronizedMode) ? m_heldImageStream.get() : nullptr;
			m_heldTrackingStream = std::make_unique<PlaybackTrackingStream>(sequences, follow);
			PlaybackTrackingStream& stream = *m_heldTrackingStream;
			stream.setIgnoreCalibration(m_ignoreCalibration);
			stream.timer().setLooped(m_loop);
			(void)stream.setSpeedFactor(m_speedFactor);
			stream.timer().setSkipDelayedFrames(m_skipDelayedFrames);
			ok = waitForResult(stream.openAsync()) && ok;
			m_trackingStream = &stream;
		}
		if (!m_delayStart)
		{
			// The tracking that follows the frames first: it takes the first frame, due at once.
			const bool follows = m_heldTrackingStream && m_heldTrackingStream->followedStream();
			if (follows)
				ok = waitForResult(m_heldTrackingStream->startAsync()) && ok;
			if (m_heldImageStream)
				ok = waitForResult(m_heldImageStream->startAsync()) && ok;
			if (m_heldTrackingStream && !follows)
				ok = waitForResult(m_heldTrackingStream->startAsync()) && ok;
		}
		if (!ok)
			QLM_LOG_ERROR(kPlaybackAlgorithmCategory, "Playback could not be started: a stream refused to open or start.");
		return ok ? StatusSuccess : StatusError;
	}

	OwningDataList PlaybackAlgorithm::takeOutput()
	{
		m_outputTaken = true;
		Stream* handedOut = nullptr;
		if (m_heldImageStream)
		{
			if (m_heldTrackingStream)
			{
				if (auto* group = dynamic_cast<PlaybackStreamGroup*>(m_heldImageStream.get()))
				{
					auto wrapper = std::make_unique<SubstreamWrapper>(std::move(m_heldTrackingStream), group);
					group->addSubstream(std::move(wrapper));
				}
				else
					m_heldTrackingStream.reset();
			}
			handedOut = m_heldImageStream.release();
		}
		else if (m_heldTrackingStream)
			handedOut = m_heldTrackingStream.release();

		OwningDataList output;
		if (!handedOut)
			return output;
		handedOut->signalDeleted.connect(this, [this, handedOut](const Data*) {
			if (stream() == handedOut)
				resetStream();
		});
		output.add(std::unique_ptr<Data>(handedOut));
		return output;
	}

	void PlaybackAlgorithm::resetStream()
	{
		m_outputTaken = false;
		m_heldTrackingStream.reset();
		m_heldImageStream.reset();
		m_imageStream = nullptr;
		m_trackingStream = nullptr;
	}

	void PlaybackAlgorithm::applySpeedFactor()
	{
		// a restart that throws must not reach the panel's event handler
		try
		{
			// A factor the streams refuse is logged by them and leaves them at the speed they play
			// at; the algorithm keeps the value as given, which its configuration writes back.
			if (m_imageStream)
				(void)m_imageStream->setSpeedFactor(m_speedFactor);
			if (m_trackingStream)
				(void)m_trackingStream->setSpeedFactor(m_speedFactor);
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kPlaybackAlgorithmCategory, std::string("Changing the speed factor failed: ") + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR(kPlaybackAlgorithmCategory, "Changing the speed factor failed.");
		}
	}

	void PlaybackAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		properties->param("Synchronized Mode", m_synchronizedMode);
		properties->param("Ignore Calibration", m_ignoreCalibration);
		properties->param("Delay Start", m_delayStart);
		if (properties->param("Loop", m_loop))
			setLoop(m_loop);
		if (properties->param("Speed Factor", m_speedFactor))
			applySpeedFactor();
		if (properties->param("Skip Delayed Frames", m_skipDelayedFrames))
		{
			if (m_imageStream)
				m_imageStream->timer().setSkipDelayedFrames(m_skipDelayedFrames);
			if (m_trackingStream)
				m_trackingStream->timer().setSkipDelayedFrames(m_skipDelayedFrames);
		}
	}

	void PlaybackAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		const auto hidden = [properties](const std::string& key, bool value) {
			properties->setParam(key, value, value);
			properties->setParamAttribute(key, "hidden", "true");
		};
		hidden("Synchronized Mode", m_synchronizedMode);
		hidden("Ignore Calibration", m_ignoreCalibration);
		hidden("Delay Start", m_delayStart);
		properties->setParam("Loop", m_loop, true);
		properties->setParam("Speed Factor", m_speedFactor, 1.0);
		properties->setParamAttributes("Speed Factor", "withSlider: true, min: 0.1, max: 10.0, step: 0.1");
		properties->setParam("Skip Delayed Frames", m_skipDelayedFrames, false);
	}
}
