// The tracking stream visualization: the rate-limited transfer into the live container, the
// buffer limit, the rows with their live/stale status, showing and hiding, the indicator
// choice, the selected instrument's pose, the stored configuration with its refusals, and the
// clean-up when the live container or the panel goes.
#include "display/TrackingStreamVisualizationAlgorithm.h"
#include "display/TrackingStreamVisualizationController.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlTrackingSequence.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/gui/View.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "stream/ImageStream.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include "ui_TrackingStreamVisualization.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace TrackingStreamVisualizationGuiTests
{
	class TrackingStreamVisualizationGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			stream = std::make_unique<Quellmar::Test::TestTrackingStream>("Tracker V");
			stream->addInstruments(2);
		}
		void TearDown() override
		{
			stream->stopProducing();
			controller.reset();
			output = OwningDataList();
			algorithm.reset();
			QCoreApplication::processEvents();
			stream.reset();
		}

		/// The algorithm and its panel as the host makes them: compute, take the output, init.
		void open(bool withController = true)
		{
			algorithm = std::make_unique<TrackingStreamVisualizationAlgorithm>(stream.get());
			if (withController)
				controller = std::make_unique<WholePanel<TrackingStreamVisualizationController>>(algorithm.get());
			algorithm->compute();
			output = algorithm->takeOutput();
			if (controller)
				controller->init();
			else
				algorithm->start();
		}

		/// Emits `count` packets on this thread, as the producer would: packet n translates every
		/// instrument by n along x, with quality 1 (the live processing keeps only good samples).
		void emitPackets(int count)
		{
			for (int i = 0; i < count; ++i)
			{
				const std::uint64_t n = m_next++;
				Flags<InstrumentModification> changed;
				for (const TrackingInstrument& instrument : stream->store().instruments())
				{
					Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
					pose(0, 3) = static_cast<double>(n);
					changed |= stream->store().update(instrument.id.ID(), pose, 1.0, n, 0);
				}
				stream->emitSignals(changed);
			}
		}

		TrackedSharedImageSet* live() const { return algorithm->liveContainer(); }
		int liveSize(int index) const
		{
			TrackingSequence* s = live() ? live()->tracking(index) : nullptr;
			return s ? s->size() : -1;
		}
		/// Waits until the debouncer has moved everything buffered so far.
		bool waitForSamples(int index, int count)
		{
			return Quellmar::Test::waitFor([&] { return liveSize(index) == count; });
		}
		QString rowText(int row) const { return controller->model()->item(row, 0)->text(); }

		std::unique_ptr<Quellmar::Test::TestTrackingStream> stream;
		std::unique_ptr<TrackingStreamVisualizationAlgorithm> algorithm;
		std::unique_ptr<TrackingStreamVisualizationController> controller;
		OwningDataList output;

	private:
		std::uint64_t m_next = 0;
	};
}
using namespace TrackingStreamVisualizationGuiTests;

TEST_F(TrackingStreamVisualizationGui, OffersItselfForExactlyOneTrackingStream)
{
	Quellmar::Test::TestTrackingStream other("Tracker W");
	Quellmar::Test::PassiveStream<ImageStream> image("Image");
	Algorithm* created = nullptr;
	EXPECT_FALSE(TrackingStreamVisualizationAlgorithm::createCompatible(DataList({stream.get(), &other}), &created));
	EXPECT_FALSE(TrackingStreamVisualizationAlgorithm::createCompatible(DataList({&image}), &created));
	EXPECT_FALSE(TrackingStreamVisualizationAlgorithm::createCompatible(DataList(), &created));
	EXPECT_EQ(created, nullptr);
	ASSERT_TRUE(TrackingStreamVisualizationAlgorithm::createCompatible(DataList({stream.get()}), &created));
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_NE(dynamic_cast<TrackingStreamVisualizationAlgorithm*>(created), nullptr);
}

TEST_F(TrackingStreamVisualizationGui, DefaultsAndStoredKeys)
{
	open(false);
	EXPECT_EQ(algorithm->trackingUpdateFPS(), 60);
	EXPECT_DOUBLE_EQ(algorithm->debouncerLimit(), 60.0);
	EXPECT_EQ(algorithm->trackingBufferSize(), 0);
	EXPECT_TRUE(algorithm->trackingChangedClearsLive());
	Properties stored;
	algorithm->configuration(&stored);
	EXPECT_EQ(stored.paramNames(), (std::vector<std::string>{"clearLiveOnTrackingChanged", "trackingMaxFPS", "trackingBufferSize"}));
	EXPECT_EQ(output.size(), 1u);
	EXPECT_EQ(live()->name(), "Tracker V live");
	// Nothing buffered is transferred before the first packet.
	EXPECT_EQ(live()->numTracking(), 0);
}

TEST_F(TrackingStreamVisualizationGui, ConfigurationReadsItsKeysAndRefusesBadOnes)
{
	open(false);
	Properties block;
	block.setParam("trackingMaxFPS", 10);
	block.setParam("trackingBufferSize", -5);
	block.setParam("clearLiveOnTrackingChanged", false);
	algorithm->configure(&block);
	EXPECT_EQ(algorithm->trackingUpdateFPS(), 10);
	EXPECT_DOUBLE_EQ(algorithm->debouncerLimit(), 10.0);
	EXPECT_EQ(algorithm->trackingBufferSize(), 0);   // negative: no limit
	EXPECT_FALSE(algorithm->trackingChangedClearsLive());

	struct Case
	{
		const char* key;
		Properties block;
	};
	std::vector<Case> cases(5);
	cases[0].key = "trackingMaxFPS";
	cases[0].block.setParam("trackingMaxFPS", 0);
	cases[1].key = "trackingMaxFPS";
	cases[1].block.setParam("trackingMaxFPS", -30);
	cases[2].key = "trackingMaxFPS";
	cases[2].block.setParam("trackingMaxFPS", std::string("fast"));
	cases[3].key = "trackingBufferSize";
	cases[3].block.setParam("trackingBufferSize", std::string("many"));
	cases[4].key = "clearLiveOnTrackingChanged";
	cases[4].block.setParam("clearLiveOnTrackingChanged", std::string("perhaps"));
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.key);
		// A good value beside the bad one is not applied either.
		if (std::string(c.key) != "trackingBufferSize")
			c.block.setParam("trackingBufferSize", 7);
		Quellmar::Test::LogCapture log;
		algorithm->configure(&c.block);
		const auto errors = log.atLeast(Log::Error);
		ASSERT_EQ(errors.size(), 1u) << log.dump();
		EXPECT_NE(errors[0].message.find(std::string("\"") + c.key + "\""), std::string::npos) << errors[0].message;
		EXPECT_EQ(algorithm->trackingUpdateFPS(), 10);
		EXPECT_DOUBLE_EQ(algorithm->debouncerLimit(), 10.0);
		EXPECT_EQ(algorithm->trackingBufferSize(), 0);
		EXPECT_FALSE(algorithm->trackingChangedClearsLive());
	}

	// The setter refuses a rate below 1 the same way; it never reaches the debouncer.
	Quellmar::Test::LogCapture log;
	EXPECT_FALSE(algorithm->setTrackingUpdateFPS(0));
	EXPECT_EQ(log.atLeast(Log::Error).size(), 1u);
	EXPECT_DOUBLE_EQ(algorithm->debouncerLimit(), 10.0);
}

TEST_F(TrackingStreamVisualizationGui, BufferLimitKeepsTheNewestSamples)
{
	open();
	EXPECT_EQ(algorithm->trackingBufferSize(), 100);
	EXPECT_TRUE(controller->form()->checkBoxMaxTrackingBuffer->isChecked());
	EXPECT_EQ(controller->form()->spinBoxMaxTrackingBuffer->value(), 100);

	emitPackets(250);
	ASSERT_TRUE(waitForSamples(0, 100)) << liveSize(0);
	ASSERT_EQ(live()->numTracking(), 2);
	EXPECT_EQ(liveSize(1), 100);
	// The newest ones: the poses of packets 150 to 249 (translated by the packet number).
	EXPECT_DOUBLE_EQ(live()->tracking(0)->rawMatrix(0)(0, 3), 150.0);
	EXPECT_DOUBLE_EQ(live()->tracking(0)->rawMatrix(99)(0, 3), 249.0);

	// Unchecking the limit keeps every later sample.
	controller->form()->checkBoxMaxTrackingBuffer->click();
	EXPECT_FALSE(controller->form()->spinBoxMaxTrackingBuffer->isEnabled());
	EXPECT_EQ(algorithm->trackingBufferSize(), 0);
	emitPackets(150);
	ASSERT_TRUE(waitForSamples(0, 250)) << liveSize(0);

	// Checking it again applies the spin box's value at the next transfer.
	controller->form()->checkBoxMaxTrackingBuffer->click();
	controller->form()->spinBoxMaxTrackingBuffer->setValue(20);
	EXPECT_EQ(algorithm->trackingBufferSize(), 20);
	emitPackets(1);
	ASSERT_TRUE(waitForSamples(0, 20)) << liveSize(0);
}

TEST_F(TrackingStreamVisualizationGui, StoredNegativeBufferSizeMeansNoLimit)
{
	open(false);
	Properties block;
	block.setParam("trackingBufferSize", -5);
	algorithm->configure(&block);
	emitPackets(250);
	ASSERT_TRUE(waitForSamples(0, 250)) << liveSize(0);
}

TEST_F(TrackingStreamVisualizationGui, TransfersStayWithinTheConfiguredRateAndTheLastPacketArrives)
{
	open();
	Properties block;
	block.setParam("trackingMaxFPS", 10);
	algorithm->configure(&block);
	// Every sample counts as good (the test stream's quality falls below the default threshold
	// for a fifth of its packets, which would repeat the last good pose instead).
	algorithm->qualityThreshold.setValue(0.0);
	stream->startProducing(500.0);
	ASSERT_TRUE(stream->waitForPackets(20));
	// Measured over a window that starts after the first transfer.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return algorithm->transferCount() > 0; }));
	const int before = algorithm->transferCount();
	const auto start = std::chrono::steady_clock::now();
	Quellmar::Test::waitFor([] { return false; }, 1500ms);
	const int transfers = algorithm->transferCount() - before;
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	stream->stopProducing();
	// At most the configured rate; how many a busy machine makes is not promised.
	EXPECT_LE(transfers, static_cast<int>(10.0 * seconds) + 1) << transfers << " transfers in " << seconds << " s";

	// The trailing transfer brings the newest packet.
	const double newest = static_cast<double>(stream->packetsProduced() - 1);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] {
		TrackingSequence* s = live()->tracking(0);
		return s && s->size() > 0 && s->rawMatrix(s->size() - 1)(0, 3) == newest;
	})) << "newest " << newest << ", last drawn "
		<< (live()->tracking(0) && live()->tracking(0)->size() > 0 ? live()->tracking(0)->rawMatrix(live()->tracking(0)->size() - 1)(0, 3) : -1.0)
		<< ", size " << (live()->tracking(0) ? live()->tracking(0)->size() : -1) << ", threshold " << algorithm->qualityThreshold.value();
}

TEST_F(TrackingStreamVisualizationGui, RowsTurnLiveAtTheRefreshAndStaleASecondAfterTheLastSample)
{
	open();
	emitPackets(1);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->model()->rowCount() == 2; }));
	EXPECT_EQ(rowText(0), QString("Instrument 0 - Status: Stale"));
	EXPECT_EQ(rowText(1), QString("Instrument 1 - Status: Stale"));
	EXPECT_EQ(controller->model()->item(0, 0)->checkState(), Qt::Checked);
	controller->refreshStatus();
	EXPECT_EQ(rowText(0), QString("Instrument 0 - Status: Live"));

	// No sample for a second: stale at the next refresh.
	Quellmar::Test::waitFor([] { return false; }, 1100ms);
	controller->refreshStatus();
	EXPECT_EQ(rowText(0), QString("Instrument 0 - Status: Stale"));
	EXPECT_EQ(rowText(1), QString("Instrument 1 - Status: Stale"));

	// Samples again make it live; the panel's own timer refreshes too. They keep coming, as from
	// an instrument that sends: a lone sample is live only until a second has passed, and a busy
	// machine may hold the timer's next refresh past that.
	auto nextSample = std::chrono::steady_clock::now();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] {
		if (std::chrono::steady_clock::now() >= nextSample)
		{
			emitPackets(1);
			nextSample += 100ms;
		}
		return rowText(0) == "Instrument 0 - Status: Live";
	}, 30s));
}

TEST_F(TrackingStreamVisualizationGui, ShowAndHideAllReachEveryRenderer)
{
	open();
	emitPackets(3);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->glSequences().size() == 2; }));
	controller->form()->pushButtonHideAll->click();
	for (int row = 0; row < 2; ++row)
	{
		EXPECT_EQ(controller->model()->item(row, 0)->checkState(), Qt::Unchecked);
		EXPECT_FALSE(controller->glSequences()[static_cast<std::size_t>(row)]->isVisible());
	}
	controller->form()->pushButtonShowAll->click();
	for (int row = 0; row < 2; ++row)
		EXPECT_TRUE(controller->glSequences()[static_cast<std::size_t>(row)]->isVisible());
	// One row by hand.
	controller->model()->item(1, 0)->setCheckState(Qt::Unchecked);
	EXPECT_TRUE(controller->glSequences()[0]->isVisible());
	EXPECT_FALSE(controller->glSequences()[1]->isVisible());
}

TEST_F(TrackingStreamVisualizationGui, IndicatorChoiceAppliesNowAndAfterRebuilds)
{
	open();
	emitPackets(1);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->glSequences().size() == 2; }));
	auto optionsOf = [&](int i) -> GlTrackingSequence::DisplayOptions& {
		return live()->tracking(i)->components().getOrCreate<GlTrackingSequence::DisplayOptions>();
	};
	EXPECT_EQ(controller->form()->widgetComboBox->currentIndex(), 2);
	EXPECT_EQ(optionsOf(0).indicatorType.value(), GlTrackingSequence::CoordinateSystem);
	EXPECT_DOUBLE_EQ(optionsOf(0).lineWidth.value(), 2.0);
	EXPECT_EQ(&controller->glSequences()[0]->displayOptions(), &optionsOf(0));

	controller->form()->widgetComboBox->setCurrentIndex(0);
	EXPECT_EQ(controller->visType(), 0);
	EXPECT_EQ(optionsOf(0).indicatorType.value(), GlTrackingSequence::None);
	EXPECT_EQ(optionsOf(1).indicatorType.value(), GlTrackingSequence::None);

	// A new instrument rebuilds: its renderer gets the choice too, and the current row stays.
	controller->listView()->setCurrentIndex(controller->model()->index(1, 0));
	stream->addInstruments(1, "late");
	emitPackets(1);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->glSequences().size() == 3; }));
	EXPECT_EQ(controller->model()->rowCount(), 3);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(optionsOf(i).indicatorType.value(), GlTrackingSequence::None) << i;
	EXPECT_EQ(controller->listView()->currentIndex().row(), 1);
	EXPECT_TRUE(controller->matrixWidget()->isEnabled());
}

TEST_F(TrackingStreamVisualizationGui, SelectedInstrumentShowsItsNewestPoseWithTheNextSample)
{
	open();
	EXPECT_FALSE(controller->matrixWidget()->isEnabled());
	emitPackets(1);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->model()->rowCount() == 2; }));
	controller->listView()->setCurrentIndex(controller->model()->index(0, 0));
	EXPECT_TRUE(controller->matrixWidget()->isEnabled());
	emitPackets(5);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->matrixWidget()->matrix()(0, 3) == 5.0; }));
}

TEST_F(TrackingStreamVisualizationGui, DeletedLiveContainerTakesRowsAndRenderersAndStopsTheTransfer)
{
	open();
	emitPackets(2);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->glSequences().size() == 2; }));
	controller->listView()->setCurrentIndex(controller->model()->index(0, 0));
	output = OwningDataList();   // the user deletes the live container
	EXPECT_EQ(algorithm->liveContainer(), nullptr);
	EXPECT_EQ(controller->model()->rowCount(), 0);
	EXPECT_TRUE(controller->glSequences().empty());
	EXPECT_FALSE(controller->matrixWidget()->isEnabled());
	EXPECT_FALSE(algorithm->isRunning());
	// Later packets bring nothing back.
	emitPackets(5);
	Quellmar::Test::waitFor([] { return false; }, 200ms);
	controller->refreshStatus();
	EXPECT_EQ(controller->model()->rowCount(), 0);
	EXPECT_EQ(algorithm->liveContainer(), nullptr);
}

TEST_F(TrackingStreamVisualizationGui, DrawsInTheMainWindowsThreeDViewAndLeavesEveryViewWhenClosed)
{
	FactoryRegistry::get().clear();
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
	const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor("Visualization;Tracking Stream Visualization", false);
	ASSERT_NE(descriptor, nullptr);
	EXPECT_EQ(descriptor->id, "Stream.TrackingStreamVisualization");

	auto main = std::make_unique<MainWindowBase>();
	auto* tracker = static_cast<Quellmar::Test::TestTrackingStream*>(main->dataModel()->add(std::make_unique<Quellmar::Test::TestTrackingStream>("Tracker M")));
	tracker->addInstruments(2);
	const std::size_t dataBefore = main->dataModel()->size();
	Algorithm* created = main->createAlgorithm(descriptor->id, DataList({tracker}));
	ASSERT_NE(created, nullptr);
	auto* panel = dynamic_cast<TrackingStreamVisualizationController*>(main->controller(created));
	ASSERT_NE(panel, nullptr);
	// The live container is in the data model.
	EXPECT_EQ(main->dataModel()->size(), dataBefore + 1);

	tracker->startProducing(200.0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return panel->glSequences().size() == 2; }));
	ImageView3D* view = main->displayWidget()->view3D(0);
	ASSERT_NE(view, nullptr);
	auto shown = [&](const GlTrackingSequence* renderer) {
		for (GUI::ViewObject* object : view->objects())
			if (object == renderer)
				return true;
		return false;
	};
	std::vector<const GlTrackingSequence*> renderers;
	for (const auto& renderer : panel->glSequences())
	{
		EXPECT_TRUE(shown(renderer.get()));
		renderers.push_back(renderer.get());
	}
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return panel->model()->item(0, 0) && panel->model()->item(0, 0)->text().endsWith("Live"); }, 5s));

	// Closing the algorithm takes its renderers out of every view.
	ASSERT_TRUE(main->removeAlgorithm(created));
	for (GUI::View* v : main->displayWidget()->views())
		for (GUI::ViewObject* object : v->objects())
			for (const GlTrackingSequence* renderer : renderers)
				EXPECT_NE(object, renderer);
	tracker->stopProducing();
	main.reset();
	QCoreApplication::processEvents();
	FactoryRegistry::get().clear();
}
