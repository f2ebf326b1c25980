/*
 * Tests the panel that controls a stream made by an IO algorithm, using a main window with its
 * data model and the factory registry. Adding a PanelIoAlgorithm lets the registered factory build
 * its panel, whose initialisation computes the algorithm, moves the stream into the data model and
 * shows its parameters and actions. Removal is tested from both ends: deleting the stream closes
 * panel and algorithm, and removing the algorithm deletes the stream. A count of living
 * PanelStreams, reset in SetUp and checked in TearDown, catches streams that a test leaves behind.
 * Two tests build the panel by hand instead, to set or omit the window themselves.
 */
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/DataGroup.h"
#include "host/core/Properties.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/DataWidget.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "processing/CreateStreamIoAlgorithm.h"
#include "processing/StreamAlgorithm.h"
#include "processing/StreamControllerBase.h"
#include "stream/Stream.h"

#include "support/GuiTestApp.h"
#include "support/TestWait.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	namespace StreamControllerBaseTests
	{
		/// A stream without frames with one configurable value.
		class PanelStream : public Stream
		{
		public:
			PanelStream()
				: Stream("Panel Stream")
			{
				++alive;
			}
			~PanelStream() override
			{
				// Has to be called from this destructor: once the base destructor runs, virtual
				// calls no longer reach the overrides of this class.
				closeForDestruction();
				--alive;
			}
			Data::Kind kind() const override { return Data::Kind::Stream; }
			void configure(const Properties* p) override
			{
				if (p)
					p->param("rate", rate);
			}
			void configuration(Properties* p) const override
			{
				if (p)
				{
					p->setParam("rate", rate);
					p->setParamAttributes("rate", "min: 1, max: 100");
				}
			}
			int rate = 10;
			// Constructions minus destructions over all instances. It must be back at 0 after each
			// test.
			static inline int alive = 0;

		protected:
			bool openImpl() override { return true; }
			bool closeImpl() override { return true; }
			bool startImpl() override { return true; }
			bool stopImpl() override { return true; }
			// Returns no data, so the stream can be running without any frame reaching a receiver.
			WorkResult doWork() override { return WorkResult{std::nullopt, false}; }
		};

		/// The IO algorithm that creates a `PanelStream`, with actions answering a chosen code.
		class PanelIoAlgorithm : public CreateStreamIoAlgorithm<PanelStream, true, true>
		{
		public:
			PanelIoAlgorithm()
			{
				setFactoryInfo(FactoryInfo("Test.PanelStream", "Panel Stream Source", DataList()));
				// The code is read when the action runs, so a test can change the answer between
				// two clicks on the same button.
				registerAction("fail", "Fail", [this]() { return code; });
				// The final argument hides the action, so the panel makes no button for it.
				registerAction("secret", "Secret", []() { return 1; }, true);
			}
			// Counts the calls before passing them on, which lets tests see whether initialising a
			// panel computed the algorithm or used an output that was there already.
			void compute() override
			{
				++computed;
				CreateStreamIoAlgorithm::compute();
			}
			int code = 0;
			int computed = 0;
		};

		/// An algorithm whose output is only a group standing for a stream that is in the model already.
		class GroupAlgorithm : public StreamAlgorithm
		{
		public:
			explicit GroupAlgorithm(Stream* existing)
				: m_existing(existing)
			{
			}
			Stream* stream() override { return m_existing; }
			void resetStream() override { m_existing = nullptr; }
			void compute() override { setStatus(StatusSuccess); }
			// Returns a new group, not the stream itself. The designated member tells the panel
			// which stream in the group it is to control.
			OwningDataList takeOutput() override
			{
				m_outputTaken = true;
				auto group = std::make_unique<DataGroup>("Group");
				group->add(m_existing);
				group->setDesignatedMember(m_existing);
				// Stored before the group is moved into the returned list, which owns it from then
				// on.
				createdGroup = group.get();
				return OwningDataList(std::unique_ptr<Data>(std::move(group)));
			}
			DataGroup* createdGroup = nullptr;

		private:
			// Not owned; the test hands the stream to the window's data model.
			Stream* m_existing;
		};

		/// Gives every `PanelIoAlgorithm` a plain stream panel with the generated UI.
		class PanelControllerFactory : public AlgorithmControllerFactory
		{
		public:
			PanelControllerFactory()
				: AlgorithmControllerFactory("Test", true)
			{
			}
			AlgorithmController* create(Algorithm* a) const override
			{
				// Built once, at the first call, and reused for every algorithm after that.
				static const std::vector<StreamAlgorithmControllerFactory::ChainRow> chain = {
					StreamAlgorithmControllerFactory::derivedFrom<PanelIoAlgorithm, StreamControllerBase>(true)};
				return StreamAlgorithmControllerFactory::createFromChain(chain, a);
			}
		};

		/// How many connections lead from the item model's removal signal to the panel's slot;
		/// they are all dropped by counting them.
		int dropRemovalConnections(DataItemModel* model, StreamControllerBase* panel)
		{
			int count = 0;
			while (count < 100 && QObject::disconnect(model, SIGNAL(dataAboutToBeRemoved(Data*)), panel, SLOT(onDataDeleting(Data*))))
				++count;
			return count;
		}

		class StreamControllerBaseGui : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				// Qt needs its application object before the first widget is made, so this comes
				// ahead of the window.
				Quellmar::Test::guiApp();
				// The registry is shared by the whole process. Clearing it here and in TearDown
				// keeps factories from other tests from supplying the panel.
				FactoryRegistry::get().clear();
				FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new PanelControllerFactory()));
				PanelStream::alive = 0;
				window = std::make_unique<MainWindowBase>();
			}
			void TearDown() override
			{
				// The window goes first because it owns the algorithms, panels and data; only
				// after that can the stream count be 0.
				window.reset();
				FactoryRegistry::get().clear();
				EXPECT_EQ(PanelStream::alive, 0);
			}

			/// Adds a new IO algorithm to the window, which gives it its panel and initialises it.
			StreamControllerBase* addPanel(PanelIoAlgorithm*& algorithm)
			{
				// The window takes ownership, so the caller gets a plain pointer that is valid
				// only until the algorithm is removed. The result is null if the window made no
				// panel of this type.
				auto owned = std::make_unique<PanelIoAlgorithm>();
				algorithm = owned.get();
				return dynamic_cast<StreamControllerBase*>(window->addAlgorithm(std::move(owned)));
			}

			std::unique_ptr<MainWindowBase> window;
		};
	}
}

using namespace Quellmar;
using namespace Quellmar::StreamControllerBaseTests;

TEST_F(StreamControllerBaseGui, InitPutsTheStreamIntoTheDataModelAndShowsItsParameters)
{
	PanelIoAlgorithm* algorithm = nullptr;
	StreamControllerBase* panel = addPanel(algorithm);
	ASSERT_TRUE(panel);
	EXPECT_EQ(algorithm->computed, 1);
	auto* stream = dynamic_cast<PanelStream*>(panel->controlledStream());
	ASSERT_TRUE(stream);
	EXPECT_EQ(stream, algorithm->stream());
	EXPECT_TRUE(window->dataModel()->contains(stream));
	// The test never starts the stream; adding the algorithm to the window is enough to get it
	// running.
	EXPECT_EQ(stream->currentState(), Stream::Running);
	EXPECT_TRUE(window->isAlgorithmRegistered(*algorithm));

	auto* rate = qobject_cast<QSpinBox*>(panel->propertiesWidget()->control("rate"));
	ASSERT_TRUE(rate);
	EXPECT_EQ(rate->value(), 10);
	// Editing the control writes through to the stream at once: rate goes from 10 to 25 without a
	// separate apply step.
	rate->setValue(25);
	EXPECT_EQ(stream->rate, 25);

	// One button per action, without "compute" and without hidden actions.
	QStringList buttons;
	for (QPushButton* b : panel->findChildren<QPushButton*>())
		buttons << b->text();
	EXPECT_EQ(buttons, QStringList{"Fail"});
}

TEST_F(StreamControllerBaseGui, AFailingActionCodeShowsTheBoxOthersShowNothing)
{
	PanelIoAlgorithm* algorithm = nullptr;
	StreamControllerBase* panel = addPanel(algorithm);
	ASSERT_TRUE(panel);
	QPushButton* fail = panel->findChild<QPushButton*>();
	ASSERT_TRUE(fail);

	struct Case
	{
		int code;
		bool box;
	};
	// The sign alone does not decide. 0, -1 and 1001 stay silent, while 1, 1000 and -2 bring up
	// the box, so -1 and 1001 are exceptions next to codes that do count as failures.
	for (const Case c : {Case{0, false}, Case{-1, false}, Case{1001, false}, Case{1, true}, Case{1000, true}, Case{-2, true}})
	{
		algorithm->code = c.code;
		QString title;
		QString text;
		int boxes = 0;
		// The message box is modal and click does not return until it is closed. The timer fires
		// inside the box's own event loop, records its texts and accepts it.
		QTimer closer;
		QObject::connect(&closer, &QTimer::timeout, [&]() {
			if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
			{
				++boxes;
				title = box->windowTitle();
				text = box->text();
				box->accept();
			}
		});
		closer.start(10);
		fail->click();
		closer.stop();
		EXPECT_EQ(boxes, c.box ? 1 : 0) << c.code;
		if (c.box)
		{
			EXPECT_EQ(title, QString("Panel Stream Source"));
			EXPECT_EQ(text, QString("The action fail has failed (Error %1)").arg(c.code));
		}
	}
}

TEST_F(StreamControllerBaseGui, RepeatedInitKeepsOneRegistrationAndOneConnection)
{
	PanelIoAlgorithm* algorithm = nullptr;
	StreamControllerBase* panel = addPanel(algorithm);
	ASSERT_TRUE(panel);
	Stream* stream = panel->controlledStream();

	panel->init();
	panel->init();
	// Further init calls find the stream already taken over and do not compute again, which would
	// create a second stream.
	EXPECT_EQ(algorithm->computed, 1);
	EXPECT_EQ(panel->controlledStream(), stream);
	EXPECT_EQ(window->registeredAlgorithms().size(), 1u);
	EXPECT_EQ(dropRemovalConnections(window->dataItemModel(), panel), 1);
}

TEST_F(StreamControllerBaseGui, DeletingTheStreamClosesThePanelAndItsAlgorithm)
{
	PanelIoAlgorithm* algorithm = nullptr;
	StreamControllerBase* panel = addPanel(algorithm);
	ASSERT_TRUE(panel);
	Stream* stream = panel->controlledStream();
	ASSERT_EQ(window->dataWidget()->deleteData(DataList{stream}), 1);
	EXPECT_EQ(panel->controlledStream(), nullptr);
	EXPECT_EQ(algorithm->stream(), nullptr);   // the algorithm forgot the stream
	ASSERT_TRUE(window->registeredAlgorithm(*algorithm));
	EXPECT_EQ(window->registeredAlgorithm(*algorithm)->updates, 1);
	// The panel may still be handling the removal signal here, so the algorithm stays in the
	// window until the event loop runs; hence the wait below.
	EXPECT_EQ(window->algorithms().size(), 1u);   // closing is queued
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return window->algorithms().empty(); }, std::chrono::seconds(5)));
	EXPECT_EQ(PanelStream::alive, 0);
}

TEST_F(StreamControllerBaseGui, DestroyingThePanelDeletesItsStreamFromTheDataModel)
{
	PanelIoAlgorithm* algorithm = nullptr;
	StreamControllerBase* panel = addPanel(algorithm);
	ASSERT_TRUE(panel);
	Stream* stream = panel->controlledStream();
	int announced = 0;
	// Compares addresses only and adds 1 just for this panel's stream, so other removals would not
	// be counted.
	QObject::connect(window->dataItemModel(), &DataItemModel::dataAboutToBeRemoved, [&](Data* d) { announced += d == stream; });
	EXPECT_TRUE(window->removeAlgorithm(algorithm));
	EXPECT_EQ(announced, 1);
	EXPECT_EQ(window->dataModel()->size(), 0u);
	EXPECT_EQ(PanelStream::alive, 0);
	EXPECT_FALSE(window->removeAlgorithm(algorithm));
}

// The algorithm has already been computed and its stream is in the data model before the panel
// exists. The panel must adopt that stream rather than create another one.
TEST_F(StreamControllerBaseGui, AnOutputTakenBeforeIsRecordedWithoutComputing)
{
	auto owned = std::make_unique<PanelIoAlgorithm>();
	PanelIoAlgorithm* algorithm = owned.get();
	algorithm->compute();
	window->dataModel()->add(algorithm->takeOutput());
	ASSERT_EQ(window->dataModel()->size(), 1u);
	auto* panel = dynamic_cast<StreamControllerBase*>(window->addAlgorithm(std::move(owned)));
	ASSERT_TRUE(panel);
	// The single call is the one made by the test itself above.
	EXPECT_EQ(algorithm->computed, 1);
	EXPECT_EQ(window->dataModel()->size(), 1u);
	EXPECT_EQ(panel->controlledStream(), algorithm->stream());
}

TEST_F(StreamControllerBaseGui, AGroupStandsForItsDesignatedStream)
{
	auto existing = std::make_unique<PanelStream>();
	Stream* stream = existing.get();
	window->dataModel()->add(std::move(existing));
	// Declared before the panel, so the panel is destroyed first and its pointer to the algorithm
	// stays valid until then.
	GroupAlgorithm algorithm(stream);
	WholePanel<StreamControllerBase> panel(&algorithm, false);
	// A panel built by hand has no window yet. Both setters must run before init, which needs the
	// window to reach the data model.
	panel.setMainWindow(window.get());
	panel.setDisplayWidget(window->displayWidget());
	panel.init();
	EXPECT_EQ(panel.controlledStream(), stream);
	ASSERT_TRUE(algorithm.createdGroup);
	EXPECT_EQ(panel.controlledGroup(), algorithm.createdGroup);
	EXPECT_TRUE(window->dataModel()->contains(algorithm.createdGroup));
	// Without the generated panel these do nothing.
	panel.updatePropertiesWidget();
	panel.onParameterChanged();
	EXPECT_EQ(panel.propertiesWidget(), nullptr);
}

// Without a window there is no data model to receive the output, so init has to leave before
// computing; the algorithm stays untouched and no stream is created.
TEST_F(StreamControllerBaseGui, WithoutAMainWindowInitChangesNothing)
{
	PanelIoAlgorithm algorithm;
	WholePanel<StreamControllerBase> panel(&algorithm, true);
	panel.init();
	EXPECT_EQ(algorithm.computed, 0);
	EXPECT_EQ(panel.controlledStream(), nullptr);
}
