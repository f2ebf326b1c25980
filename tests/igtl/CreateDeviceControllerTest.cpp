// The device creation panel, driven as a user would: its lists, the stored and typed names, an
// input data device that waits for its first image, and an out-stream with its forwarder. The
// panel's picture inside the main window is written to the build folder for a look.

#include "ConnectionTestSupport.h"
#include "DeviceTestSupport.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"

#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/SharedImageSet.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/CreateDeviceController.h"
#include "igtl/Factories.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/ImageData.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "processing/StreamForwarder.h"
#include "ui_IgtlCreateDeviceController.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <filesystem>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;
using IGTL::CreateDeviceController;

namespace CreateDeviceControllerTests
{
	// Texts in the order the box shows them, so comparing with an expected list checks the order
	// as well as the contents.
	QStringList items(const QComboBox& box)
	{
		QStringList list;
		for (int i = 0; i < box.count(); ++i)
			list.append(box.itemText(i));
		return list;
	}

	void registerAll()
	{
		IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
		// The order of the groups matters: image, tracking, then poly data is the order
		// ListsAndNames expects in the device type list. The name check lets each test call this
		// again on the same process-wide factory.
		for (auto group : {&IGTL::imageStreamBlueprints, &IGTL::trackingStreamBlueprints, &IGTL::polyDataBlueprints})
			for (IGTL::DeviceBlueprint& blueprint : group())
				if (!factory.getBlueprint(blueprint.name))
					factory.registerBlueprint(std::move(blueprint));
	}

	/// The host's registry with the plug-in's algorithm and controller factories, for one test.
	struct Registry
	{
		Registry()
		{
			// Cleared first so that factories left by other tests cannot offer a second algorithm
			// or panel. Both kinds are needed: one makes the algorithm, the other the panel that
			// belongs to it.
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
		}
		// The registry outlives the test, so it is emptied again for the next one. Tests declare
		// this object before the window, which keeps the factories until the window is gone.
		~Registry() { FactoryRegistry::get().clear(); }
	};

	// A plain wait would block the GUI thread, and work queued for it, such as showing or removing
	// a panel, would never run. Events are therefore processed before each look at the condition.
	// Returns false when the time runs out.
	bool processUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
	{
		return waitFor([&] {
			QApplication::processEvents();
			return condition();
		}, timeout);
	}

	// The first object of type T in the window's data model, or null. The model keeps ownership,
	// so the pointer is good only while the object stays there.
	template <typename T>
	T* inModel(MainWindowBase& window)
	{
		for (Data* data : window.dataModel()->dataList())
			if (auto* typed = dynamic_cast<T*>(data))
				return typed;
		return nullptr;
	}

	// The same search among the algorithms the window holds; null once the algorithm has been
	// removed, which the tests use to see that it is gone.
	template <typename T>
	T* algorithmOf(MainWindowBase& window)
	{
		for (Algorithm* algorithm : window.algorithms())
			if (auto* typed = dynamic_cast<T*>(algorithm))
				return typed;
		return nullptr;
	}
}

using namespace CreateDeviceControllerTests;

TEST(IgtlCreateDeviceControllerGui, ListsAndNames)
{
	// Qt needs its application object before the first widget is made.
	guiApp();
	registerAll();
	Registry registry;
	LinkedPair link;
	// Names the server has seen: a TDATA device and a TRANSFORM device.
	igtl::TrackingDataMessage::Pointer tdata = igtl::TrackingDataMessage::New();
	// The message carries no tracking elements; only its type and name matter for the list of seen
	// devices.
	tdata->SetDeviceName("Tracker1");
	igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
	transform->SetDeviceName("Pose7");
	ASSERT_TRUE(link.client->sendMessage(*tdata));
	ASSERT_TRUE(link.client->sendMessage(*transform));
	ASSERT_TRUE(waitFor([&] { return link.server->getConnectedDevices().size() == 2; }));

	// Without input data: the six input types in the factory's order.
	IGTL::CreateDataIoAlgorithm algorithm(link.server.get(), nullptr);
	// Set before the panel exists, because init() reads these values and selects them in the
	// lists.
	algorithm.streamType.setValue("Igtlink Input Tracking Stream");
	algorithm.type.setValue("TDATA");
	algorithm.deviceName.setValue("Tracker1");
	{
		WholePanel<CreateDeviceController> panel(&algorithm);
		panel.init();
		Ui_IgtlCreateDeviceController& form = panel.form();
		// The data types are offered next to the streams, and no output type appears because the
		// algorithm has nothing to send.
		EXPECT_EQ(items(*form.deviceTypeComboBox),
				  (QStringList{"Igtlink Input Image Stream", "Igtlink Input Image Data", "Igtlink Input Tracking Stream",
							   "Igtlink Input PolyData Stream", "Igtlink Input Mesh Data", "Igtlink Input Point Cloud Data"}));
		EXPECT_EQ(form.deviceTypeComboBox->currentText(), "Igtlink Input Tracking Stream");
		// These are the message types of the selected device type only. The stored TDATA is
		// selected although it stands second, so the panel does not simply fall back to the first
		// entry.
		EXPECT_EQ(items(*form.IgtlDataTypeComboBox), (QStringList{"TRACKING_QLM", "TDATA", "TRANSFORM"}));
		EXPECT_EQ(form.IgtlDataTypeComboBox->currentText(), "TDATA");
		// Every name the link has seen, whatever its message type, in the link's order; the stored
		// one, already listed, once.
		EXPECT_EQ(items(*form.deviceNameComboBox), (QStringList{"Tracker1", "Pose7"}));
		EXPECT_EQ(form.deviceNameComboBox->currentText(), "Tracker1");
		EXPECT_TRUE(form.deviceNameComboBox->isEditable());
		EXPECT_EQ(form.computeButton->text(), "Compute");
		EXPECT_EQ(panel.objectName(), "IgtlCreateDeviceController");
		// Another message type keeps the list: it is asked with the device type.
		form.IgtlDataTypeComboBox->setCurrentText("TRANSFORM");
		// Asked with the message type instead, the link would leave out the TRANSFORM pair and
		// Pose7 would vanish from the list.
		EXPECT_EQ(items(*form.deviceNameComboBox), (QStringList{"Tracker1", "Pose7"}));
	}

	// A stored name the link has not seen is appended and shown; a typed name is what Compute passes.
	algorithm.deviceName.setValue("NotSeen");
	{
		// A second panel on the same algorithm. The first was destroyed at the end of its block,
		// so the two never drive the algorithm together.
		WholePanel<CreateDeviceController> panel(&algorithm);
		panel.init();
		Ui_IgtlCreateDeviceController& form = panel.form();
		EXPECT_EQ(items(*form.deviceNameComboBox), (QStringList{"Tracker1", "Pose7", "NotSeen"}));
		EXPECT_EQ(form.deviceNameComboBox->currentText(), "NotSeen");
		// This text is not an entry of the list. Compute must take what the edit field shows
		// rather than the selected entry, which is still "NotSeen".
		form.deviceNameComboBox->lineEdit()->setText("typed-name");
		// The click runs compute() before it returns, so the results can be checked without
		// waiting for events.
		form.computeButton->click();
		EXPECT_EQ(algorithm.deviceName.value(), "typed-name");
		EXPECT_EQ(algorithm.streamType.value(), "Igtlink Input Tracking Stream");
		EXPECT_EQ(algorithm.type.value(), "TDATA");
		EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	}

	// With an image stream to send: only the output types that take it.
	PlainImageStream input;
	// The input data switches the panel from input to output devices, with the same connection as
	// before.
	IGTL::CreateDataIoAlgorithm sending(link.server.get(), &input);
	WholePanel<CreateDeviceController> panel(&sending);
	panel.init();
	EXPECT_EQ(items(*panel.form().deviceTypeComboBox), (QStringList{"Igtlink Output Image Stream"}));
	EXPECT_EQ(items(*panel.form().IgtlDataTypeComboBox), (QStringList{"IMAGE"}));
}

TEST(IgtlCreateDeviceControllerGui, InputImageDataWaitsHiddenThenJoinsTheDataModel)
{
	guiApp();
	registerAll();
	Registry registry;
	LogCapture log;
	auto window = std::make_unique<MainWindowBase>();
	window->resize(1280, 800);
	window->show();
	LinkedPair link;
	IGTL::Connection* server = link.server.get();
	const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor("IGTLink Data IO", false);
	// The descriptor is used through its pointer on the next line, so a missing factory has to end
	// the test here.
	ASSERT_NE(descriptor, nullptr);
	// Only the connection is passed, so the algorithm has no data to send and the panel offers
	// input devices.
	ASSERT_NE(window->createAlgorithm(descriptor->id, DataList({server})), nullptr);
	auto* algorithm = algorithmOf<IGTL::CreateDataIoAlgorithm>(*window);
	ASSERT_NE(algorithm, nullptr);
	auto* panel = dynamic_cast<CreateDeviceController*>(window->controller(algorithm));
	ASSERT_NE(panel, nullptr) << "the controller chain makes the panel";
	// Turns null by itself when the panel is deleted. The plain pointer would dangle then, so the
	// wait further down looks at this one.
	QPointer<QWidget> guard(panel);
	ASSERT_TRUE(processUntil([&] { return panel->isVisible(); }));

	panel->form().deviceTypeComboBox->setCurrentText("Igtlink Input Image Data");
	panel->form().deviceNameComboBox->lineEdit()->setText("probe");
	// The panel names its connection, and each list shows its whole text.
	EXPECT_EQ(panel->form().connectionNameLabel->text().toStdString(), server->name());
	// Without this check the comparison above would also hold for two empty names.
	EXPECT_FALSE(panel->form().connectionNameLabel->text().isEmpty());
	ASSERT_TRUE(processUntil([&] { return panel->isVisible(); }));
	// Every entry is measured, not just the current one: the box must be at least as wide as the
	// longest text in pixels plus 16, or a later choice would be cut off.
	for (QComboBox* box : {panel->form().deviceTypeComboBox, panel->form().IgtlDataTypeComboBox})
		for (int i = 0; i < box->count(); ++i)
			EXPECT_GE(box->width(), box->fontMetrics().horizontalAdvance(box->itemText(i)) + 16) << box->itemText(i).toStdString();
	const std::string picture = (std::filesystem::path(Quellmar::Test::buildDir()) / "igtl-create-device-panel.png").string();
	// Taken before Compute is clicked, since the panel hides itself afterwards.
	EXPECT_TRUE(window->grab().save(QString::fromStdString(picture), "PNG"));
	panel->form().computeButton->click();
	EXPECT_EQ(algorithm->status(), Algorithm::StatusIncomplete);
	EXPECT_FALSE(panel->isVisible()) << "hidden while waiting";
	// Only the panel is hidden. The window still holds the algorithm, which has to stay alive to
	// receive the first image.
	EXPECT_EQ(window->algorithms().size(), 1u);

	IGTL::IgtlImageOutStream sender(*link.client, "probe");
	// The name must equal the one typed into the panel, since the device takes only messages sent
	// under its own name.
	igtl::ImageMessage::Pointer image = imageMessage("probe", 8, 6);
	ASSERT_TRUE(link.client->sendMessage(*image));
	// Both conditions are awaited together, because the set joining the model and the panel being
	// deleted need not happen in the same round of events.
	ASSERT_TRUE(processUntil([&] { return inModel<SharedImageSet>(*window) != nullptr && guard.isNull(); }))
		<< "the image set joins the data model; panel and algorithm go";
	EXPECT_TRUE(window->algorithms().empty());
	EXPECT_EQ(log.count(Log::Info, "", "data received even from slot"), 1);
	// The image that ended the wait is in the set when it reaches the data model.
	EXPECT_EQ(inModel<SharedImageSet>(*window)->size(), 1);
	// The link was made after the window and would be destroyed first at the end of the test.
	// Resetting here takes the window, and the devices in its model, down while the connections
	// still exist.
	window.reset();
}

TEST(IgtlCreateDeviceControllerGui, OutputImageStreamGetsAForwarderOwnedByTheWindow)
{
	guiApp();
	registerAll();
	Registry registry;
	auto window = std::make_unique<MainWindowBase>();
	window->show();
	LinkedPair link;
	auto ownedInput = std::make_unique<PlainImageStream>();
	// Kept because ownership moves to the data model below, while the stream is still needed for
	// the algorithm's input.
	PlainImageStream* input = ownedInput.get();
	window->dataModel()->add(std::move(ownedInput));
	const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor("IGTLink Data IO", false);
	ASSERT_NE(descriptor, nullptr);
	// A connection with one further item: the stream becomes the data to send.
	ASSERT_NE(window->createAlgorithm(descriptor->id, DataList({link.client.get(), input})), nullptr);
	auto* algorithm = algorithmOf<IGTL::CreateDataIoAlgorithm>(*window);
	ASSERT_NE(algorithm, nullptr);
	auto* panel = dynamic_cast<CreateDeviceController*>(window->controller(algorithm));
	ASSERT_NE(panel, nullptr);
	QPointer<QWidget> guard(panel);
	// One device type takes an image stream, so it is selected without any action by the user.
	EXPECT_EQ(panel->form().deviceTypeComboBox->currentText(), "Igtlink Output Image Stream");
	panel->form().deviceNameComboBox->lineEdit()->setText("out");
	panel->form().computeButton->click();

	// From here on the algorithm and panel pointers are stale and must not be used; the checks
	// below look everything up again in the window.
	ASSERT_TRUE(processUntil([&] { return guard.isNull() && algorithmOf<IGTL::CreateDataIoAlgorithm>(*window) == nullptr; }));
	auto* out = inModel<IGTL::IgtlImageOutStream>(*window);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->deviceName(), "out");
	// The out-stream only sends what it is given, so a forwarder has to carry the images over from
	// the input stream. It is an algorithm of the window and stays after the one that made the
	// device has gone.
	auto* forwarder = algorithmOf<StreamForwarder>(*window);
	ASSERT_NE(forwarder, nullptr) << "the window owns the forwarder";
	// The one left is the forwarder, so the create-device algorithm was really removed.
	EXPECT_EQ(window->algorithms().size(), 1u);
	window.reset();
}

TEST(IgtlCreateDeviceControllerGui, FailedComputeRemovesPanelAndAlgorithm)
{
	guiApp();
	registerAll();
	Registry registry;
	LogCapture log;
	auto window = std::make_unique<MainWindowBase>();
	window->show();
	LinkedPair link;
	const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor("IGTLink Data IO", false);
	ASSERT_NE(window->createAlgorithm(descriptor->id, DataList({link.server.get()})), nullptr);
	auto* algorithm = algorithmOf<IGTL::CreateDataIoAlgorithm>(*window);
	auto* panel = dynamic_cast<CreateDeviceController*>(window->controller(algorithm));
	ASSERT_NE(panel, nullptr);
	// A message type the device type does not handle: the factory makes nothing.
	panel->form().deviceTypeComboBox->setCurrentText("Igtlink Input Image Stream");
	// The image stream type lists only IMAGE, so the entry has to be added before it can be
	// selected. It is added after the device type is chosen, since the message types shown belong
	// to that type.
	panel->form().IgtlDataTypeComboBox->addItem("TDATA");
	panel->form().IgtlDataTypeComboBox->setCurrentText("TDATA");
	panel->form().computeButton->click();
	EXPECT_EQ(log.count(Log::Error, "", "Failed to compute algorithm: IGTLinkCreateDeviceAlgorithm"), 1);
	// A failure must not leave an algorithm behind that can no longer finish. The removal goes
	// through the event loop, hence the wait.
	ASSERT_TRUE(processUntil([&] { return window->algorithms().empty(); }));
	window.reset();
}
