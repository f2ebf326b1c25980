// The main window as a user drives it: an OpenIGTLink server connection in the data model, "IGTLink
// Data IO" chosen for it with the input image stream of the device "ImagerClient", and the library's
// ImagerClient example sending; the stream's frames show in the 2D view. The window's picture is
// written to the build folder for a look.

#include "ConnectionTestSupport.h"
#include "support/TestPaths.h"
#include "DeviceTestSupport.h"
#include "support/GuiTestApp.h"
#include "support/PeerProcess.h"

#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/Factories.h"
#include "igtl/IgtlImageStream.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"

#include <QAction>
#include <QColor>
#include <QComboBox>
#include <QImage>
#include <QPushButton>
#include <gtest/gtest.h>

#include <filesystem>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;

namespace ImagerClientViewTests
{
	/// Pixels of the view's picture brighter than its background (the example's images are MR
	/// slices: a dark field around a bright head).
	int brightPixels(QWidget& view)
	{
		const QImage picture = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
		int count = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
				if (qGray(picture.pixel(x, y)) > 60)
					++count;
		return count;
	}
}

using namespace ImagerClientViewTests;

TEST(IgtlImagerClientViewGui, FramesOfTheExampleShowInThe2DView)
{
	const std::string program = IgtlLink::exampleProgram("Imager", "ImagerClient");
	if (program.empty())
		GTEST_SKIP() << "The OpenIGTLink example sources are not installed under " QUELLMAR_IGTL_EXAMPLES_DIR;
	guiApp();
	FactoryRegistry::get().clear();
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
	{
		IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
		for (IGTL::DeviceBlueprint& blueprint : IGTL::imageStreamBlueprints())
			if (!factory.getBlueprint(blueprint.name))
				factory.registerBlueprint(std::move(blueprint));
	}

	auto window = std::make_unique<MainWindowBase>();
	window->resize(1200, 800);
	window->show();
	std::unique_ptr<IGTL::Connection> owned = streamServer("IGTLink Connection");
	IGTL::Connection* connection = owned.get();
	const int port = connection->boundPort();
	window->dataModel()->add(std::move(owned));
	window->setSelectedData(DataList({connection}));

	const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor("IGTLink Data IO", false);
	ASSERT_NE(descriptor, nullptr);
	QAction* action = window->algorithmAction(descriptor->id);
	ASSERT_NE(action, nullptr);
	action->trigger();
	IGTL::CreateDataIoAlgorithm* algorithm = nullptr;
	for (Algorithm* a : window->algorithms())
		if (auto* typed = dynamic_cast<IGTL::CreateDataIoAlgorithm*>(a))
			algorithm = typed;
	ASSERT_NE(algorithm, nullptr);
	EXPECT_EQ(algorithm->connection(), connection);
	QWidget* panel = dynamic_cast<QWidget*>(window->controller(algorithm));
	ASSERT_NE(panel, nullptr);
	// The choices, made in the panel.
	auto* deviceType = panel->findChild<QComboBox*>("deviceTypeComboBox");
	auto* messageType = panel->findChild<QComboBox*>("IgtlDataTypeComboBox");
	auto* deviceName = panel->findChild<QComboBox*>("deviceNameComboBox");
	ASSERT_TRUE(deviceType && messageType && deviceName);
	deviceType->setCurrentText("Igtlink Input Image Stream");
	messageType->setCurrentText("IMAGE");
	deviceName->setCurrentText("ImagerClient");
	QPushButton* compute = nullptr;
	for (QPushButton* button : panel->findChildren<QPushButton*>())
		if (button->text() == "Compute")
			compute = button;
	ASSERT_NE(compute, nullptr);
	compute->click();
	IGTL::IgtlImageStream* stream = nullptr;
	ASSERT_TRUE(waitFor([&] {
		for (Data* data : window->dataModel()->dataList())
			if (auto* typed = dynamic_cast<IGTL::IgtlImageStream*>(data))
				stream = typed;
		return stream != nullptr;
	})) << "the stream did not enter the data model";
	EXPECT_EQ(stream->currentState(), Stream::Running);

	PeerProcess peer(program, {"127.0.0.1", std::to_string(port), "10", (std::filesystem::path(QUELLMAR_IGTL_EXAMPLES_DIR) / "Imager" / "img").string()});
	ASSERT_TRUE(peer.isRunning());
	auto* view = window->displayWidget()->view2D(0);
	ASSERT_NE(view, nullptr);
	EXPECT_TRUE(waitFor([&] { return brightPixels(*view) > 3000; }, 30s)) << peer.errorOutput();
	const std::string picture = (std::filesystem::path(Quellmar::Test::buildDir()) / "igtl-imagerclient-2d-view.png").string();
	EXPECT_TRUE(window->grab().save(QString::fromStdString(picture), "PNG"));

	stream->closeAsync().get();
	window.reset();
	FactoryRegistry::get().clear();
}
