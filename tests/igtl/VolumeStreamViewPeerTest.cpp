// Live volumes over a real socket into the main window: an OpenIGTLink server connection in the
// data model, "IGTLink Data IO" chosen for it with an input image stream, and a Python peer that
// sends 24 x 16 x 8 volumes (8 and 16 bits) at 15 per second. The stream enters the data model
// before its first frame, as a 2D image stream shown in the 2D view; its first volume turns it
// into a volume stream, which must then be drawn in the 3D view. The window's picture is written
// to the build folder for a look.

#include "DeviceTestSupport.h"
#include "support/GuiTestApp.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

#include "display/ImageStreamDisplayHandler.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/Factories.h"
#include "igtl/IgtlImageStream.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"

#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QPushButton>
#include <gtest/gtest.h>

#include <filesystem>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;

namespace VolumeStreamViewPeerTests
{
	std::string imagePeerScript() { return (std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "igtl" / "igtl_image_peer.py").string(); }

	/// Bright pixels of the view's picture: the peer's volumes hold a bright box in a dark
	/// field, and the 3D view's background is a dark gradient.
	int brightPixels(QWidget& view)
	{
		const QImage picture = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
		int count = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
				if (qGray(picture.pixel(x, y)) > 180)
					++count;
		return count;
	}

	ImageStreamDisplayHandler* imageHandler(DisplayWidgetMulti& display)
	{
		for (DataDisplayHandler* h : display.displayHandlers())
			if (auto* handler = dynamic_cast<ImageStreamDisplayHandler*>(h))
				return handler;
		return nullptr;
	}

	/// How often the view's volume renderer lists the data object.
	int listedIn3D(ImageView3D& view, const Data* data)
	{
		int count = 0;
		for (const auto& entry : view.volumeView().vr()->data())
			count += static_cast<const Data*>(entry.first) == data ? 1 : 0;
		return count;
	}

	class IgtlVolumeStreamViewPeer : public ::testing::TestWithParam<int>
	{
	protected:
		void SetUp() override
		{
			guiApp();
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
			for (IGTL::DeviceBlueprint& blueprint : IGTL::imageStreamBlueprints())
				if (!factory.getBlueprint(blueprint.name))
					factory.registerBlueprint(std::move(blueprint));
		}
		void TearDown() override
		{
			window.reset();
			QCoreApplication::processEvents();
			FactoryRegistry::get().clear();
		}

		std::unique_ptr<MainWindowBase> window;
	};
}

using namespace VolumeStreamViewPeerTests;

TEST_P(IgtlVolumeStreamViewPeer, AVolumeStreamThatWasShownAsAnImageStreamIsDrawnInThe3DView)
{
	const int bits = GetParam();
	window = std::make_unique<MainWindowBase>();
	window->resize(1200, 800);
	window->show();
	std::unique_ptr<IGTL::Connection> owned = streamServer("IGTLink Connection");
	IGTL::Connection* connection = owned.get();
	const int port = connection->boundPort();
	window->dataModel()->add(std::move(owned));
	window->setSelectedData(DataList({connection}));

	// The user chooses "IGTLink Data IO" for the connection and creates the input image stream.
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
	auto* panel = dynamic_cast<QWidget*>(window->controller(algorithm));
	ASSERT_NE(panel, nullptr);
	auto* deviceType = panel->findChild<QComboBox*>("deviceTypeComboBox");
	auto* messageType = panel->findChild<QComboBox*>("IgtlDataTypeComboBox");
	auto* deviceName = panel->findChild<QComboBox*>("deviceNameComboBox");
	ASSERT_TRUE(deviceType && messageType && deviceName);
	deviceType->setCurrentText("Igtlink Input Image Stream");
	messageType->setCurrentText("IMAGE");
	deviceName->setCurrentText("Volumes");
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
	ASSERT_EQ(stream->currentState(), Stream::Running);

	// Before its first frame the stream is a 2D image stream, in the 2D view only.
	DisplayWidgetMulti& display = *window->displayWidget();
	ImageView2D& view2D = *display.view2D(0);
	ImageView3D& view3D = *display.view3D(0);
	EXPECT_EQ(stream->kind(), Data::Kind::ImageStream);
	EXPECT_TRUE(display.handlerShownData(&view2D).contains(stream));
	EXPECT_FALSE(display.handlerShownData(&view3D).contains(stream));
	EXPECT_EQ(brightPixels(view3D), 0);

	PeerProcess peer("/usr/bin/python3", {imagePeerScript(), "send", std::to_string(port)});
	ASSERT_TRUE(peer.waitForLine("connected", 20s)) << peer.errorOutput();
	ASSERT_TRUE(peer.writeLine("volume Volumes 24 16 8 " + std::to_string(bits) + " 15 15"));
	ASSERT_TRUE(peer.waitForLine("sent 15", 30s)) << peer.errorOutput();

	ImageStreamDisplayHandler* handler = imageHandler(display);
	ASSERT_NE(handler, nullptr);
	ASSERT_TRUE(waitFor([&] { return stream->kind() == Data::Kind::VolumeStream; }));
	ASSERT_TRUE(waitFor([&] {
		SharedImageSet* set = handler->displaySet(stream);
		SharedImage* image = set ? set->get(-1) : nullptr;
		return image && image->descriptor().slices == 8 && listedIn3D(view3D, set) == 1;
	})) << "the volume stream is not in the 3D view's volume renderer";
	EXPECT_TRUE(display.handlerShownData(&view3D).contains(stream));
	EXPECT_FALSE(display.handlerShownData(&view2D).contains(stream)) << "a volume stream has no place in the 2D view";
	EXPECT_TRUE(view2D.sliceView().slice()->data().empty());
	const SharedImage* volume = handler->displaySet(stream)->get(-1);
	EXPECT_EQ(volume->descriptor().width, 24);
	EXPECT_EQ(volume->descriptor().height, 16);
	EXPECT_EQ(volume->descriptor().pixelType, bits == 8 ? 5121 : 5123);
	EXPECT_TRUE(waitFor([&] { return brightPixels(view3D) > 300; })) << "the box in the volumes is not drawn in the 3D view";

	const std::string picture = (std::filesystem::path(Quellmar::Test::buildDir()) / ("igtl-volume-" + std::to_string(bits) + "bit-3d-view.png")).string();
	EXPECT_TRUE(window->grab().save(QString::fromStdString(picture), "PNG"));
	ASSERT_TRUE(peer.writeLine("quit"));
	stream->closeAsync().get();
}

INSTANTIATE_TEST_SUITE_P(Bits, IgtlVolumeStreamViewPeer, ::testing::Values(8, 16), [](const auto& info) { return std::to_string(info.param) + "Bit"; });
