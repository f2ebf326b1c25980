#pragma once

#include "display/StreamController.h"
#include "host/algorithm/DataModel.h"
#include "host/core/Properties.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "recording/PlaybackAlgorithm.h"
#include "recording/PlaybackController.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/StreamData.h"

#include "support/GuiTestApp.h"
#include "support/IndexLog.h"
#include "support/TestWait.h"

#include "ui_StreamControllerWidget.h"

#include <QLabel>

#include <Eigen/Core>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::Test
{
	/// A GUI test (of the kind `Base`, a GoogleTest fixture) with a main window for the panels.
	template <class Base>
	class WithMainWindow : public Base
	{
	protected:
		void SetUp() override
		{
			guiApp();
			window = std::make_unique<MainWindowBase>();
		}
		void TearDown() override
		{
			window.reset();
			QCoreApplication::processEvents();
		}
		std::unique_ptr<MainWindowBase> window;
	};

	/// What is recorded: images, tracking, or images with tracking (played as an image playback
	/// whose tracking follows its frames).
	enum class Recorded
	{
		Images,
		Tracking,
		ImagesWithTracking
	};

	/// A recording played as the host plays it: an image set or a tracking sequence of `records`
	/// records, `step` seconds apart (record i at i * step, which tells its index), given to
	/// "Playback" through its panel (`PlaybackController::init` runs the algorithm, with start
	/// delayed and looping as asked, and puts the stream into the window's data model), and the
	/// stream controls over the stream. Every record the stream hands over is kept, in order, and
	/// so is every packet of the tracking that follows the images.
	class PlaybackUnderControl
	{
	public:
		PlaybackUnderControl(MainWindowBase& window, bool tracking, bool looped, int records, double step)
			: PlaybackUnderControl(window, tracking ? Recorded::Tracking : Recorded::Images, looped, records, step)
		{
		}
		PlaybackUnderControl(MainWindowBase& window, Recorded recorded, bool looped, int records, double step)
			: m_window(window)
			, m_step(step)
		{
			const auto recordedTracking = [&] {
				auto sequence = std::make_unique<TrackingSequence>("recorded tracking");
				sequence->setTrackerID(TrackerID("tool", "M-tool", "Tool"));
				for (int i = 0; i < records; ++i)
					sequence->add(Eigen::Matrix4d::Identity(), i * step, 0.5, i);
				return sequence;
			};
			if (recorded == Recorded::Tracking)
			{
				m_sequence = recordedTracking();
				m_algorithm = std::make_unique<PlaybackAlgorithm>(m_sequence.get());
			}
			else
			{
				if (recorded == Recorded::ImagesWithTracking)
				{
					auto set = std::make_unique<TrackedSharedImageSet>();
					set->addTracking(recordedTracking());
					m_set = std::move(set);
				}
				else
					m_set = std::make_unique<SharedImageSet>();
				for (int i = 0; i < records; ++i)
				{
					m_set->add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 2)));
					m_set->setTimestamp(i * step, i);
				}
				m_algorithm = std::make_unique<PlaybackAlgorithm>(m_set.get());
			}
			Properties settings;
			settings.setParam("Delay Start", true);
			settings.setParam("Loop", looped);
			m_algorithm->configure(&settings);

			StreamAlgorithmControllerFactory factory;
			m_playbackPanel.reset(dynamic_cast<PlaybackController*>(factory.create(m_algorithm.get())));
			if (!m_playbackPanel)
				return;
			m_playbackPanel->setMainWindow(&m_window);
			m_playbackPanel->setDisplayWidget(m_window.displayWidget());
			m_playbackPanel->init();
			m_stream = m_playbackPanel->controlledStream();
			if (!m_stream)
				return;
			m_stream->signalNewData.connect([this](std::shared_ptr<const StreamData> data) { m_records.add(indexOf(*data)); });
			if (recorded == Recorded::ImagesWithTracking)
				if (PlaybackTrackingStream* tracking = m_algorithm->trackingStream())
					tracking->signalNewData.connect([this](std::shared_ptr<const StreamData> data) { m_followerRecords.add(indexOf(*data)); });
			m_controls = std::make_unique<StreamController>(std::vector<Stream*>{m_stream});
			m_controls->setMainWindow(&m_window);
			m_controls->setDisplayWidget(m_window.displayWidget());
			m_controls->init();
		}

		/// The panels go, then the stream (out of the data model), the algorithm and the data.
		~PlaybackUnderControl()
		{
			m_controls.reset();
			m_playbackPanel.reset();
			if (m_stream)
				m_window.dataModel()->remove(m_stream);
			m_algorithm.reset();
		}

		PlaybackUnderControl(const PlaybackUnderControl&) = delete;
		PlaybackUnderControl& operator=(const PlaybackUnderControl&) = delete;

		bool ready() const { return m_stream && m_controls && m_playbackPanel && m_playbackPanel->propertiesWidget(); }
		Stream& stream() { return *m_stream; }
		StreamController& controls() { return *m_controls; }
		PlaybackController& playbackPanel() { return *m_playbackPanel; }
		PlaybackAlgorithm& algorithm() { return *m_algorithm; }

		/// The status the stream controls show.
		std::string shown() const { return m_controls->form()->statusLabel->text().toStdString(); }
		/// Waits until the stream is in `state` and the controls show it.
		bool waitUntilShown(Stream::State state)
		{
			return waitFor([&] { return m_stream->currentState() == state && shown() == Stream::stateToString(state); });
		}

		std::vector<int> records() const { return m_records.indices(); }
		std::size_t count() const { return m_records.count(); }
		/// Whether the tracking that follows the images gave one packet for each frame of the
		/// stream, with each frame's time, in order, the last frame's included: every frame of every
		/// run (the first after a start or a resume too) has its packet; a missing one is a failure.
		bool followerKeptUp()
		{
			const std::vector<int> frames = records();
			if (!waitFor([&] { return !followerRecords().empty() && !frames.empty() && followerRecords().back() == frames.back(); }))
				return false;
			const std::vector<int> packets = followerRecords();
			return packets.size() >= frames.size() && std::equal(frames.begin(), frames.end(), packets.begin());
		}
		/// The packets of the tracking that follows the images, in order.
		std::vector<int> followerRecords() const { return m_followerRecords.indices(); }
		/// The record at position `i` (after waiting for it), or -1.
		int recordAt(std::size_t i)
		{
			if (!waitFor([&] { return count() > i; }))
				return -1;
			return m_records.indices()[i];
		}

	private:
		int indexOf(const StreamData& data) const
		{
			return static_cast<int>(static_cast<double>(data.timestampDevice()) / (1000.0 * m_step) + 0.5);
		}

		MainWindowBase& m_window;
		const double m_step;
		std::unique_ptr<SharedImageSet> m_set;
		std::unique_ptr<TrackingSequence> m_sequence;
		std::unique_ptr<PlaybackAlgorithm> m_algorithm;
		std::unique_ptr<PlaybackController> m_playbackPanel;
		std::unique_ptr<StreamController> m_controls;
		Stream* m_stream = nullptr;
		Quellmar::Test::IndexLog m_records;
		Quellmar::Test::IndexLog m_followerRecords;
	};
}
