// Panels opened and closed while their algorithm calls back on a thread of its own: for every
// panel whose algorithm announces output or parameters from another thread, that thread announces
// in a tight loop while the GUI thread makes the panel and deletes it again, many times. Where the
// algorithm announces from its input (the poly-data visualization per packet, the recorder after
// every recorded sample) the loop feeds the input and the algorithm announces itself; otherwise the
// loop emits the algorithm's own signals as its thread does. A panel
// must never be called before it is whole, nor while or after its own part is destroyed (the
// sanitizer builds see either as a race or a use after free). And a parameter set on a worker
// while panels come and go reaches the panel that stays, which shows the new value.
#include "display/PolyDataStreamVisualizationAlgorithm.h"
#include "host/algorithm/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/geometry/PointCloud.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStream.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "support/GuiTestApp.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"
#include "video/LiveStreamingAlgorithm.h"

#include <QApplication>
#include <QEvent>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

using namespace Quellmar;

namespace PanelLifetimeGuiTests
{
	constexpr int kPanelRounds = 200;

	/// The algorithm of one row with what it reads from; the algorithm goes first.
	struct Subject
	{
		std::shared_ptr<void> input;
		std::unique_ptr<Algorithm> algorithm;
		/// One turn of the algorithm's thread; empty: it emits both of the algorithm's signals.
		std::function<void()> announce;
		/// Ends the algorithm's own work before the subject goes; may be empty.
		std::function<void()> end;
		/// On the GUI thread before each panel: takes up again what a closed panel stopped; may be empty.
		std::function<void()> resume;
	};

	struct Row
	{
		std::string name;
		std::function<Subject()> make;
		/// Makes the panel as its builders do.
		std::function<AlgorithmController*(Algorithm*)> panel;
	};

	void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

	AlgorithmController* plugInPanel(Algorithm* algorithm)
	{
		return StreamAlgorithmControllerFactory::createFromChain(StreamAlgorithmControllerFactory::controllerChain(), algorithm);
	}

	AlgorithmController* genericPanel(Algorithm* algorithm) { return new WholePanel<DefaultAlgorithmController>(algorithm); }

	template <typename S>
	std::shared_ptr<S> passive()
	{
		return std::make_shared<Quellmar::Test::PassiveStream<S>>("Panel lifetime test stream");
	}

	/// A recorder while it records a tracking stream of 20,000 samples a second (in memory): after
	/// every sample it announces its parameters on the stream's producer; the loop announces its
	/// output as its threads do when a recording stops or restarts. Its own panel stops the
	/// recording when it closes, so each panel finds it recording again.
	Subject recorder()
	{
		auto tracking = std::make_shared<Quellmar::Test::TestTrackingStream>();
		tracking->addInstruments(2);
		auto algorithm = std::make_unique<StreamRecorderAlgorithm>(std::vector<Stream*>{tracking.get()});
		algorithm->setSaveToFile(false);
		algorithm->setTrackingQualityThreshold(0.0);
		algorithm->start();
		tracking->startProducing(20000.0);
		StreamRecorderAlgorithm* recorder = algorithm.get();
		Quellmar::Test::TestTrackingStream* stream = tracking.get();
		return Subject{tracking, std::move(algorithm), [recorder] { recorder->signalOutputChanged.emitSignal(); },
			[recorder, stream] {
				stream->stopProducing();
				recorder->stop();
			},
			[recorder] {
				if (!recorder->isRecording())
					recorder->start();
			}};
	}

	/// The poly-data visualization, which announces its output for every packet of its stream.
	Subject polyData()
	{
		auto input = passive<PolyDataStream>();
		auto algorithm = std::make_unique<PolyDataStreamVisualizationAlgorithm>(input.get());
		PolyDataStream* stream = input.get();
		auto packet = std::make_shared<PolyDataStreamData>(stream, "packet");
		packet->setPointClouds({std::make_shared<PointCloud>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})});
		return Subject{input, std::move(algorithm), [stream, packet] { stream->signalNewData.emitSignal(packet); }, {}, {}};
	}

	std::vector<Row> rows()
	{
		return {
			{"Executor",
				[] {
					auto input = passive<ImageStream>();
					return Subject{input, std::make_unique<StreamAlgorithmExecutor>(input.get()), {}, {}, {}};
				},
				plugInPanel},
			{"PolyDataVisualization", polyData, plugInPanel},
			{"StreamRecorderPanel", recorder, plugInPanel},
			{"GenericPanelOnARecorder", recorder, genericPanel},
			{"LiveStreaming",
				[] {
					auto input = std::make_shared<FakeImageStream>(64, 48, 1, 1);
					return Subject{input, std::make_unique<LiveStreamingAlgorithm>(*input), {}, {}, {}};
				},
				plugInPanel},
			{"CreateDevice", [] { return Subject{nullptr, std::make_unique<IGTL::CreateDataIoAlgorithm>(nullptr, nullptr), {}, {}, {}}; }, plugInPanel},
		};
	}

	class PanelLifetimeGui : public ::testing::TestWithParam<Row>
	{
	protected:
		void SetUp() override { Quellmar::Test::guiApp(); }
	};

	/// The algorithm's own thread announcing as fast as it can, until the test ends.
	class Announcer
	{
	public:
		explicit Announcer(const Subject& subject)
			: m_thread([this, &subject] {
				Algorithm& algorithm = *subject.algorithm;
				while (!m_stop.load())
				{
					if (subject.announce)
						subject.announce();
					else
					{
						algorithm.signalOutputChanged.emitSignal();
						algorithm.signalParametersChanged.emitSignal();
					}
					m_count.fetch_add(1);
				}
			})
		{
		}
		~Announcer()
		{
			m_stop.store(true);
			m_thread.join();
		}
		long count() const { return m_count.load(); }

	private:
		std::atomic<bool> m_stop{false};
		std::atomic<long> m_count{0};
		std::thread m_thread;
	};

	TEST_P(PanelLifetimeGui, APanelMadeAndDeletedWhileItsAlgorithmAnnouncesOnAnotherThread)
	{
		const Row& row = GetParam();
		Subject subject = row.make();
		ASSERT_TRUE(subject.algorithm);
		{
			Announcer announcer(subject);
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return announcer.count() > 0; }));
			for (int i = 0; i < kPanelRounds; ++i)
			{
				if (subject.resume)
					subject.resume();
				std::unique_ptr<AlgorithmController> panel(row.panel(subject.algorithm.get()));
				ASSERT_TRUE(panel) << "round " << i;
				QApplication::processEvents();
				panel.reset();
			}
		}
		if (subject.end)
			subject.end();
		// What the panels posted to themselves died with them.
		QApplication::processEvents();
	}

	INSTANTIATE_TEST_SUITE_P(Rows, PanelLifetimeGui, ::testing::ValuesIn(rows()), [](const auto& info) { return info.param.name; });

	/// An algorithm whose worker changes a parameter; as every owner of parameters must, it
	/// serialises its configuration (the worker's change and the panel's reads).
	class WorkerTunedAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
		void configuration(Properties* properties) const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			Algorithm::configuration(properties);
		}
		void setLevelFromWorker(int value)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			level.setValue(value);
		}

		Parameter<int> level{"level", 0, this};

	private:
		mutable std::mutex m_mutex;
	};

	TEST(PanelParameterAnnouncements, AParameterSetOnAWorkerWhilePanelsComeAndGoReachesThePanelThatStays)
	{
		Quellmar::Test::guiApp();
		WorkerTunedAlgorithm algorithm;
		std::unique_ptr<AlgorithmController> staying(genericPanel(&algorithm));
		staying->init();
		std::atomic<bool> stop{false};
		std::atomic<int> sets{0};
		std::thread worker([&] {
			for (int v = 1; !stop.load(); v = v % 1000 + 1)
			{
				algorithm.setLevelFromWorker(v);
				sets.fetch_add(1);
			}
			algorithm.setLevelFromWorker(4242);
		});
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sets.load() > 0; }));
		for (int i = 0; i < kPanelRounds; ++i)
		{
			std::unique_ptr<AlgorithmController> panel(genericPanel(&algorithm));
			panel->init();
			QApplication::processEvents();
		}
		stop.store(true);
		worker.join();
		auto* box = staying->widget()->findChild<QSpinBox*>();
		ASSERT_NE(box, nullptr);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] {
			QApplication::processEvents();
			return box->value() == 4242;
		})) << "the panel shows " << box->value();
	}

	/// Counts the calls queued to one object.
	class QueuedCallCounter : public QObject
	{
	public:
		int calls = 0;

	protected:
		bool eventFilter(QObject*, QEvent* event) override
		{
			if (event->type() == QEvent::MetaCall)
				++calls;
			return false;
		}
	};

	TEST(PanelParameterAnnouncements, ManyChangesOnAWorkerQueueOneReloadOfTheForm)
	{
		Quellmar::Test::guiApp();
		WorkerTunedAlgorithm algorithm;
		std::unique_ptr<AlgorithmController> panel(genericPanel(&algorithm));
		panel->init();
		QApplication::processEvents();
		QueuedCallCounter counter;
		QWidget* form = panel->widget();
		form->installEventFilter(&counter);
		std::thread worker([&] {
			for (int v = 1; v <= 1000; ++v)
				algorithm.setLevelFromWorker(v);
		});
		worker.join();
		QApplication::processEvents();
		form->removeEventFilter(&counter);
		EXPECT_EQ(counter.calls, 1) << "one reload for all the changes made meanwhile";
		auto* box = form->findChild<QSpinBox*>();
		ASSERT_NE(box, nullptr);
		EXPECT_EQ(box->value(), 1000);
	}
}
