// Rows of EndedInItsOwnCallbackNet for the streams of the stream core that produce on threads of
// their own: the simulated image stream (its worker), the simulated tracking stream with a device
// (its worker), the simulated poly-data stream (its worker), and the playback streams of images and of tracking (their timer's thread), each
// for the records it emits and, where it ends by itself, for `signalStreamEnded`; ended by a stop
// or a close, waited for or not, or destroyed.

#include "OwnCallbackEndingLastRecord.h"
#include "OwnCallbackEndingStreamRow.h"

#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakePolyDataStream.h"
#include "simulated/FakeTrackingStream.h"
#include "stream/Stream.h"

#include <memory>
#include <type_traits>
#include <string>
#include <vector>

namespace own_callback_stream_rows
{
	using namespace Quellmar;
	using namespace Quellmar::Test;

	/// Which signal of the stream calls back.
	enum class StreamSignal
	{
		Data,
		Ended
	};

	/// A stream of type `S`, called back by one of its signals, started as a whole (opened and
	/// started) and ended by a stop or a close request.
	template <typename S>
	class StreamOwnerRow : public StreamEndingRow
	{
	public:
		StreamOwnerRow(StreamEnd end, StreamSignal signal)
			: StreamEndingRow(end)
			, m_signal(signal)
		{
		}
		~StreamOwnerRow() override { m_stream.reset(); }

		void destroy() override { m_stream.reset(); }

		/// A playback's timer callback that ends a pass by itself is done once its timer has
		/// stopped (which waits for it); nothing for the other streams.
		void waitForItsOwnThread() override
		{
			if constexpr (std::is_base_of_v<PlaybackStreamBase<S>, S>)
				if (m_stream)
					m_stream->timer().stop();
		}

	protected:
		/// Takes the stream made by the row and connects the callback to the row's signal.
		void own(std::unique_ptr<S> stream)
		{
			m_stream = std::move(stream);
			setStream(m_stream.get());
			if (m_signal == StreamSignal::Data)
				m_stream->signalNewData.connect([this](std::shared_ptr<const StreamData>) { callback(); });
			else
				m_stream->signalStreamEnded.connect([this] {
					// A short recording may end before its start has returned: that end counts too.
					waitUntilStartSeen();
					callback();
				});
		}

	private:
		const StreamSignal m_signal;
		std::unique_ptr<S> m_stream;
	};

	/// The simulated image stream: frames on its worker.
	class FakeImageRow : public StreamOwnerRow<FakeImageStream>
	{
	public:
		explicit FakeImageRow(StreamEnd end)
			: StreamOwnerRow(end, StreamSignal::Data)
		{
			auto stream = std::make_unique<FakeImageStream>(32, 32, 1, 1);
			stream->fps.setValue(200.0);
			own(std::move(stream));
		}
	};

	/// The simulated tracking stream with one oscillating device: packets on its worker.
	class FakeTrackingRow : public StreamOwnerRow<FakeTrackingStream>
	{
	public:
		explicit FakeTrackingRow(StreamEnd end)
			: StreamOwnerRow(end, StreamSignal::Data)
		{
			auto stream = std::make_unique<FakeTrackingStream>("tracker");
			stream->fps.setValue(200.0);
			stream->addDevice(FakeTrackingStream::OscillatingDevice::createDefault());
			own(std::move(stream));
		}
	};

	/// The simulated poly-data stream: a mesh per packet on its worker.
	class FakePolyDataRow : public StreamOwnerRow<FakePolyDataStream>
	{
	public:
		explicit FakePolyDataRow(StreamEnd end)
			: StreamOwnerRow(end, StreamSignal::Data)
		{
			auto stream = std::make_unique<FakePolyDataStream>();
			stream->fps.setValue(100);
			own(std::move(stream));
		}
	};

	/// The time stamps of a short recording: `count` samples 5 ms apart.
	std::vector<double> playbackStamps(int count)
	{
		std::vector<double> stamps;
		for (int i = 0; i < count; ++i)
			stamps.push_back(i * 0.005);
		return stamps;
	}

	/// Image playback of a few frames: looped for its frames, played once for its end (every start
	/// plays it again from the first frame).
	class PlaybackImageRow
		: public StreamOwnerRow<PlaybackImageStream>
		, public PlaybackLastRecordHold
	{
	public:
		PlaybackImageRow(StreamEnd end, StreamSignal signal)
			: StreamOwnerRow(end, signal)
		{
			const std::vector<double> stamps = playbackStamps(4);
			for (std::size_t i = 0; i < stamps.size(); ++i)
			{
				m_set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 8, 8)));
				m_set.setTimestamp(stamps[i], static_cast<int>(i));
			}
			auto stream = std::make_unique<PlaybackImageStream>(m_set);
			stream->timer().setLooped(signal == StreamSignal::Data);
			watchPlayback(*stream, stream->timer(), 4, [s = stream.get()] { return s->currentIndex(); });
			own(std::move(stream));
		}
		// The stream goes before the set it plays.
		~PlaybackImageRow() override { destroy(); }

	private:
		SharedImageSet m_set;
	};

	/// Tracking playback of one instrument, as above.
	class PlaybackTrackingRow
		: public StreamOwnerRow<PlaybackTrackingStream>
		, public PlaybackLastRecordHold
	{
	public:
		PlaybackTrackingRow(StreamEnd end, StreamSignal signal)
			: StreamOwnerRow(end, signal)
			, m_sequence(std::make_unique<TrackingSequence>("tool recording"))
		{
			m_sequence->setTrackerID(TrackerID("tool", "M-1", "Tool"));
			const std::vector<double> stamps = playbackStamps(4);
			for (std::size_t i = 0; i < stamps.size(); ++i)
				m_sequence->add(Eigen::Matrix4d::Identity(), stamps[i]);
			auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{m_sequence.get()}, nullptr);
			stream->timer().setLooped(signal == StreamSignal::Data);
			watchPlayback(*stream, stream->timer(), 4, [s = stream.get()] { return s->currentIndex(); });
			own(std::move(stream));
		}
		// The stream goes before the sequence it plays.
		~PlaybackTrackingRow() override { destroy(); }

	private:
		std::unique_ptr<TrackingSequence> m_sequence;
	};

	std::vector<CallbackOwnerCase> streamRows()
	{
		std::vector<CallbackOwnerCase> rows;
		addStreamEndingRows(rows, "FakeImageStreamData", [](StreamEnd end) { return std::unique_ptr<CallbackOwner>(new FakeImageRow(end)); });
		addStreamEndingRows(rows, "FakeTrackingStreamData", [](StreamEnd end) { return std::unique_ptr<CallbackOwner>(new FakeTrackingRow(end)); });
		addStreamEndingRows(rows, "FakePolyDataStreamData", [](StreamEnd end) { return std::unique_ptr<CallbackOwner>(new FakePolyDataRow(end)); });
		for (StreamSignal signal : {StreamSignal::Data, StreamSignal::Ended})
		{
			const std::string what = signal == StreamSignal::Data ? "Data" : "Ended";
			addStreamEndingRows(rows, "PlaybackImageStream" + what,
				[signal](StreamEnd end) { return std::unique_ptr<CallbackOwner>(new PlaybackImageRow(end, signal)); });
			addStreamEndingRows(rows, "PlaybackTrackingStream" + what,
				[signal](StreamEnd end) { return std::unique_ptr<CallbackOwner>(new PlaybackTrackingRow(end, signal)); });
			// Played once, they end by themselves, at the last record of a pass; a stop asked for in
			// their end's slot finds the stream stopped already, and so never waits for that slot.
			if (signal == StreamSignal::Ended)
				for (std::size_t i = rows.size() - 4; i < rows.size(); ++i)
				{
					rows[i].ways |= EndedByItselfWhileEndedFromOutside | EndedAndStartedBesideItsLastRecord;
					if (rows[i].name.size() > 4 && rows[i].name.compare(rows[i].name.size() - 4, 4, "Stop") == 0)
						rows[i].ways &= ~static_cast<unsigned>(DestroyedThereWhileEndedFromOutside);
				}
		}
		return rows;
	}

	/// What the start while the ending callback is held open does, per row.
	/// The simulated streams call back on their worker, where the slot's end runs right away. The
	/// playback streams call back on their timer's thread: the end the slot asked for runs on the
	/// worker meanwhile (but a stop asked for once the recording ended, which finds the stream
	/// stopped already).
	const std::vector<StatedOutcome> kOutcomes = {
		{"FakeImageStreamDataStop", RestartOutcome::Started, "", ""},
		{"FakeImageStreamDataClose", RestartOutcome::Started, "", ""},
		{"FakeTrackingStreamDataStop", RestartOutcome::Started, "", ""},
		{"FakeTrackingStreamDataClose", RestartOutcome::Started, "", ""},
		{"FakePolyDataStreamDataStop", RestartOutcome::Started, "", ""},
		{"FakePolyDataStreamDataClose", RestartOutcome::Started, "", ""},
		{"PlaybackImageStreamDataStop", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"PlaybackImageStreamDataClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"PlaybackTrackingStreamDataStop", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"PlaybackTrackingStreamDataClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"PlaybackImageStreamEndedStop", RestartOutcome::Started, "", ""},
		{"PlaybackImageStreamEndedClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
		{"PlaybackTrackingStreamEndedStop", RestartOutcome::Started, "", ""},
		{"PlaybackTrackingStreamEndedClose", RestartOutcome::Either, kStreamRefusal, kOnTheWorker},
	};

}

namespace Quellmar::Test
{
	INSTANTIATE_TEST_SUITE_P(Streams, EndedInItsOwnCallbackNet, ::testing::ValuesIn(tableRows(own_callback_stream_rows::streamRows(), own_callback_stream_rows::kOutcomes)), callbackOwnerCaseName);
}
