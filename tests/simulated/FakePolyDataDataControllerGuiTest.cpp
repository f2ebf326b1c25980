// The panel of the simulated poly-data stream, offscreen.
#include "simulated/FakePolyDataDataController.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/geometry/Mesh.h"
#include "host/gui/DataWidget.h"
#include "host/gui/MainWindowBase.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamDataAnnotationFactory.h"
#include "simulated/FakePolyDataStream.h"
#include "support/GuiTestApp.h"
#include "support/HostRegistry.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include "ui_FakePolyDataDataController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Quellmar;

// createCompatible is called twice for a case: with a null target it just answers, with a target
// it also builds the panel. Both calls must agree, and a refused list must leave the pointer null.
TEST(FakePolyDataDataControllerGui, AcceptsExactlyOneSimulatedPolyDataStream)
{
	// Qt needs an application object before a widget is built, so this comes ahead of the panels
	// made through createCompatible.
	Quellmar::Test::guiApp();
	auto a = std::make_unique<FakePolyDataStream>();
	auto b = std::make_unique<FakePolyDataStream>();
	Mesh mesh;
	const struct
	{
		const char* what;
		DataList list;
		bool accepted;
	} cases[] = {
		{"one stream", DataList{a.get()}, true},
		{"two streams", DataList{a.get(), b.get()}, false},
		{"a mesh", DataList{&mesh}, false},
		{"nothing", DataList{}, false},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.what);
		EXPECT_EQ(FakePolyDataDataController::createCompatible(c.list, nullptr), c.accepted);
		DataController* out = nullptr;
		EXPECT_EQ(FakePolyDataDataController::createCompatible(c.list, &out), c.accepted);
		EXPECT_EQ(out != nullptr, c.accepted);
		// The caller owns the panel that createCompatible hands out. After a refusal the cast of
		// null is null too, and the block below is skipped.
		std::unique_ptr<FakePolyDataDataController> owned(dynamic_cast<FakePolyDataDataController*>(out));
		if (owned)
		{
			EXPECT_EQ(owned->stream(), a.get());
		}
	}

	StreamAlgorithmControllerFactory controllers;
	EXPECT_EQ(controllers.dataControllerName<FakePolyDataDataController>(), "Stream;Fake PolyData Stream Controls");
	const auto names = controllers.dataControllerNames();
	// Gives a name's index in the list, so the two comparisons below check the order of the
	// entries and not their exact places.
	const auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
	EXPECT_LT(at("Stream;Attach Spacing Information"), at("Stream;Fake PolyData Stream Controls"));
	EXPECT_LT(at("Stream;Fake PolyData Stream Controls"), at("Stream;Remote Video Stream"));
}

TEST(FakePolyDataDataControllerGui, TheFormAsDesigned)
{
	Quellmar::Test::guiApp();
	auto stream = std::make_unique<FakePolyDataStream>();
	FakePolyDataDataController panel(stream.get());
	Ui_FakePolyDataDataController& ui = *panel.form();
	EXPECT_EQ(panel.objectName(), "FakePolyDataDataController");
	EXPECT_EQ(panel.size(), QSize(266, 173));
	EXPECT_EQ(panel.windowTitle(), "Form");
	EXPECT_EQ(ui.verticalLayout->contentsMargins(), QMargins(15, 15, 15, 15));
	EXPECT_EQ(ui.gridLayout->contentsMargins(), QMargins(10, 10, 10, 10));
	EXPECT_EQ(ui.label->text(), "PolyData Type:");
	EXPECT_EQ(ui.label_2->text(), "FPS:");
	// An ASSERT, because the lines below read entries 0 and 1, and other tests pick "Point Cloud"
	// by index 1.
	ASSERT_EQ(ui.cb_dataType->count(), 2);
	EXPECT_EQ(ui.cb_dataType->itemText(0), "Mesh");
	EXPECT_EQ(ui.cb_dataType->itemText(1), "Point Cloud");
	EXPECT_EQ(ui.cb_dataType->currentText(), "Mesh");
	// The same lower bound the stream enforces: setFPS refuses rates below 1, so the box cannot
	// offer one.
	EXPECT_EQ(ui.sb_fps->minimum(), 1);
	EXPECT_EQ(ui.sb_fps->value(), 1);
	EXPECT_EQ(ui.checkBox_normals->text(), "Enable normals");
	EXPECT_EQ(ui.checkBox_colors->text(), "Enable colors");
	EXPECT_TRUE(ui.checkBox_normals->isChecked());
	EXPECT_TRUE(ui.checkBox_colors->isChecked());
	EXPECT_EQ(ui.gridLayout->itemAtPosition(0, 1)->widget(), ui.cb_dataType);
	EXPECT_EQ(ui.gridLayout->itemAtPosition(1, 1)->widget(), ui.sb_fps);
	EXPECT_EQ(ui.verticalLayout_2->itemAt(0)->widget(), ui.checkBox_normals);
	EXPECT_EQ(ui.verticalLayout_2->itemAt(1)->widget(), ui.checkBox_colors);
	EXPECT_TRUE(panel.isEnabled());

	// A panel may be built without a stream; it then has nothing to control and stays disabled.
	FakePolyDataDataController empty(nullptr);
	EXPECT_FALSE(empty.isEnabled());
}

TEST(FakePolyDataDataControllerGui, InitPushesColoursNormalsAndRateAndEditsReachTheStream)
{
	Quellmar::Test::guiApp();
	auto stream = std::make_unique<FakePolyDataStream>();
	// Rate 9 and type PointCloud both differ from what the form shows (1 and "Mesh"). After init,
	// the rate shows what was pushed and the type shows what was left alone.
	stream->setFPS(9);
	stream->setDataType(FakePolyDataStream::PolyDataType::PointCloud);
	FakePolyDataDataController panel(stream.get());
	Ui_FakePolyDataDataController& ui = *panel.form();
	{
		Quellmar::Test::LogCapture log;
		panel.init();
		// Both flags are false on a new stream and both boxes start checked, so true here can come
		// from init alone.
		EXPECT_TRUE(stream->applyColors.value());
		EXPECT_TRUE(stream->applyNormals.value());
		EXPECT_EQ(stream->fps.value(), 1);
		// The rate goes from 9 to 1 without the info line that a later edit of the box writes.
		EXPECT_TRUE(log.atLeast(Log::Info).empty()) << log.dump();
	}
	// The panel shows "Mesh"; the stream keeps its type until the choice changes.
	EXPECT_EQ(ui.cb_dataType->currentText(), "Mesh");
	EXPECT_EQ(stream->polyDataType.value(), FakePolyDataStream::PolyDataType::PointCloud);
	// The box already stands at 0, and choosing the current index again signals no change. Going
	// to 1 first makes the return to 0 a real edit that reaches the stream.
	ui.cb_dataType->setCurrentIndex(1);
	ui.cb_dataType->setCurrentIndex(0);
	EXPECT_EQ(stream->polyDataType.value(), FakePolyDataStream::PolyDataType::Mesh);
	ui.cb_dataType->setCurrentIndex(1);
	EXPECT_EQ(stream->polyDataType.value(), FakePolyDataStream::PolyDataType::PointCloud);

	// Every rate change: one info line and the stream's rate; the box stops at 1.
	for (const auto& [typed, expected] : {std::pair<int, int>{7, 7}, {0, 1}, {-3, 1}, {30, 30}})
	{
		SCOPED_TRACE(typed);
		// A spin box signals only real changes, so the expected log count depends on the old
		// value. Starting at 1: 7 logs once, 0 is clamped to 1 and logs once, -3 is clamped to 1
		// again and logs nothing, 30 logs once.
		const int before = ui.sb_fps->value();
		Quellmar::Test::LogCapture log;
		ui.sb_fps->setValue(typed);
		EXPECT_EQ(ui.sb_fps->value(), expected);
		EXPECT_EQ(stream->fps.value(), expected);
		EXPECT_EQ(log.count(Log::Info, "", "PolyData Stream FPS: " + std::to_string(expected)), before == expected ? 0 : 1) << log.dump();
		// Counts entries of every level, so an extra warning or error beside the info line would
		// fail too.
		EXPECT_EQ(log.entries().size(), before == expected ? 0u : 1u) << log.dump();
	}

	ui.checkBox_colors->setChecked(false);
	EXPECT_FALSE(stream->applyColors.value());
	EXPECT_TRUE(stream->applyNormals.value());
	ui.checkBox_normals->setChecked(false);
	EXPECT_FALSE(stream->applyNormals.value());

	// An unknown text changes nothing.
	Quellmar::Test::LogCapture log;
	// The match is exact and case-sensitive: "Mesh" is a valid choice, "mesh" is not.
	panel.onDataTypeChanged("Triangle soup");
	panel.onDataTypeChanged("mesh");
	// The source text expected here is FakeMeshDataController, which differs from the panel's
	// class name. Changing the logged text means changing this line as well.
	EXPECT_EQ(log.count(Log::Error, "FakeMeshDataController::onDataTypeChanged", "Incorrect string data type."), 2) << log.dump();
	EXPECT_EQ(stream->polyDataType.value(), FakePolyDataStream::PolyDataType::PointCloud);

	// The stream going first leaves a disabled panel that reaches nothing.
	stream.reset();
	EXPECT_EQ(panel.stream(), nullptr);
	EXPECT_FALSE(panel.isEnabled());
	// These edits still fire the panel's handlers. They must cope with the null stream; touching
	// the destroyed one would be undefined behaviour.
	ui.sb_fps->setValue(12);
	ui.cb_dataType->setCurrentIndex(0);
	ui.checkBox_colors->setChecked(true);
}

TEST(FakePolyDataDataControllerGui, DeletingTheStreamClosesThePanelInTheWindow)
{
	Quellmar::Test::guiApp();
	// The window finds the panel by its registered name, so the registry is reset and the stream
	// factories are added before the window exists.
	Quellmar::Test::resetRegistryWithHostFactories();
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
	FactoryRegistry::get().registerFactory(std::unique_ptr<DataAnnotationFactory>(new StreamDataAnnotationFactory()));
	{
		auto window = std::make_unique<MainWindowBase>();
		window->resize(1000, 700);
		window->show();
		// The data model takes ownership and returns a plain pointer, which must not be used once
		// deleteData has run below.
		auto* stream = static_cast<FakePolyDataStream*>(window->dataModel()->add(std::make_unique<FakePolyDataStream>()));
		DataController* panel = window->addDataController("Stream;Fake PolyData Stream Controls", DataList{stream});
		ASSERT_TRUE(panel);
		auto* fake = dynamic_cast<FakePolyDataDataController*>(panel);
		ASSERT_TRUE(fake);
		// The flag is false by default, so true shows that addDataController also ran the panel's
		// init.
		EXPECT_TRUE(stream->applyColors.value()) << "initialised by the window";
		window->dataWidget()->deleteData(DataList{stream});
		// The panel need not be gone when deleteData returns, so events are pumped until the
		// window's list of controllers is empty.
		EXPECT_TRUE(Quellmar::Test::waitFor([&] {
			QCoreApplication::processEvents();
			return window->dataControllers().empty();
		}));
	}
	// Runs after the inner scope has destroyed the window, so the window never outlives the
	// factories it was built with, and later tests start from an empty registry.
	FactoryRegistry::get().clear();
}
