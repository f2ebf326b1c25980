// The camera settings dialog: offered for one camera with settings, one dialog per device name,
// edits and Apply/Reset reaching the camera, and a camera that changes, or goes away, on its own.
#include "CameraTestSupport.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "support/GuiTestApp.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "stream/ImageStream.h"
#include "video/VideoCameraStreamPropertiesInspector.h"
#include "video/VideoCameraStreamPropertiesInspectorController.h"

#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::CameraTest::SettingsBlockCamera;

namespace VideoCameraStreamPropertiesInspectorGuiTests
{
	using CameraDialog = WholePanel<VideoCameraStreamPropertiesInspectorController>;
	// Both texts are compared in full with what the dialog shows, line break included, so a change
	// of wording there has to be repeated here.
	const QString kDuplicate = QStringLiteral("There is already a Settings Window open for this device!\nPlease use the other one!");
	const QString kNoCamera = QStringLiteral("No matching Settings Controller found");

	/// An inspector of `item` with its dialog, as the host pairs them (dialog destroyed first).
	struct InspectorDialog
	{
		// Members are initialised in the order of their declaration, so the inspector exists by
		// the time the controller takes its pointer.
		explicit InspectorDialog(Data* item)
			: inspector(std::make_unique<VideoCameraStreamPropertiesInspector>(item))
			, controller(std::make_unique<CameraDialog>(inspector.get()))
		{
		}
		// Names the order outright. Reverse member destruction gives the same one, but only as
		// long as the controller stays declared after the inspector.
		~InspectorDialog() { controller.reset(); }

		// Lets a test write dialog-> for the camera dialog itself and dialog. for the helpers of
		// this struct.
		CameraDialog* operator->() const { return controller.get(); }
		// Null when the dialog shows only a message and has no properties widget, and also when
		// the control at the path is of another kind.
		QDoubleSpinBox* doubleBox(const std::string& path) const
		{
			return controller->propertiesWidget() ? qobject_cast<QDoubleSpinBox*>(controller->propertiesWidget()->control(path)) : nullptr;
		}
		// For whole-number settings such as "Image/brightness". QSpinBox and QDoubleSpinBox are
		// unrelated below QAbstractSpinBox, so asking the wrong helper gives null.
		QSpinBox* intBox(const std::string& path) const
		{
			return controller->propertiesWidget() ? qobject_cast<QSpinBox*>(controller->propertiesWidget()->control(path)) : nullptr;
		}

		std::unique_ptr<VideoCameraStreamPropertiesInspector> inspector;
		std::unique_ptr<CameraDialog> controller;
	};

	class VideoCameraStreamPropertiesInspectorGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			// The list of open windows is shared by all camera dialogs. A name left in it would
			// turn the next dialog of that name into a duplicate.
			ASSERT_TRUE(CameraDialog::openWindows().empty());
		}
		// The locals of the test body are destroyed by now, so every dialog must have given its
		// name back.
		void TearDown() override { EXPECT_TRUE(CameraDialog::openWindows().empty()); }
	};

	TEST_F(VideoCameraStreamPropertiesInspectorGui, IsOfferedForExactlyOneCameraWithSettingsAndGetsItsDialog)
	{
		SettingsBlockCamera camera;
		SettingsBlockCamera other("Other Camera");
		// The second argument turns the settings off; the inspector must then not be offered.
		SettingsBlockCamera plain("Plain Camera", false);
		Quellmar::Test::PassiveStream<ImageStream> notACamera("Image Stream");

		struct Case
		{
			const char* what;
			DataList data;
			bool offered;
		};
		const std::vector<Case> cases = {
			{"one camera with settings", DataList{&camera}, true},
			{"nothing", DataList{}, false},
			{"two cameras", DataList{&camera, &other}, false},
			{"a camera without settings", DataList{&plain}, false},
			{"an image stream that is no camera", DataList{&notACamera}, false},
		};
		for (const Case& c : cases)
		{
			// Asked twice on purpose: with null the call only answers whether the inspector fits,
			// with a pointer it also creates one. Both answers have to agree.
			EXPECT_EQ(VideoCameraStreamPropertiesInspector::createCompatible(c.data, nullptr), c.offered) << c.what;
			Algorithm* created = nullptr;
			EXPECT_EQ(VideoCameraStreamPropertiesInspector::createCompatible(c.data, &created), c.offered) << c.what;
			// Takes over what was created, so each round frees its inspector. When nothing fits,
			// the pointer is still null.
			std::unique_ptr<Algorithm> owned(created);
			EXPECT_EQ(created != nullptr, c.offered) << c.what;
			if (created)
			{
				EXPECT_EQ(static_cast<PropertiesInspector*>(created)->item(), &camera);
			}
		}

		// Registered at its place in the catalogue, and the controller chain gives it its dialog.
		StreamAlgorithmFactory factory;
		const auto* descriptor = factory.algorithmDescriptor("Stream.VideoCameraStreamPropertiesInspector");
		ASSERT_TRUE(descriptor);
		EXPECT_EQ(descriptor->name, "Streaming;Camera Settings");
		EXPECT_FALSE(descriptor->io);
		const auto all = factory.algorithmDescriptors();
		// Gives the index of the id in catalogue order, or the size of the list when the id is
		// absent.
		const auto position = [&](const std::string& id) { return std::find_if(all.begin(), all.end(), [&](const auto* d) { return d->id == id; }) - all.begin(); };
		EXPECT_LT(position("Stream.SetImageStreamModality"), position("Stream.VideoCameraStreamPropertiesInspector"));
		// The camera settings sit directly before the stream extraction, while the modality entry
		// only has to come somewhere earlier.
		EXPECT_EQ(position("Stream.VideoCameraStreamPropertiesInspector") + 1, position("Stream.VideoStreamExtraction"));

		auto inspector = factory.instantiateAlgorithm("Stream.VideoCameraStreamPropertiesInspector", DataList{&camera});
		ASSERT_TRUE(inspector);
		StreamAlgorithmControllerFactory controllers;
		std::unique_ptr<AlgorithmController> controller(controllers.create(inspector.get()));
		auto* dialog = dynamic_cast<CameraDialog*>(controller.get());
		ASSERT_TRUE(dialog);
		EXPECT_EQ(dialog->algorithm(), inspector.get());
		// The dialog goes before the inspector it points to, in the same order as in
		// InspectorDialog.
		controller.reset();
	}

	TEST_F(VideoCameraStreamPropertiesInspectorGui, ShowsTheCameraSettingsUnderTheDeviceName)
	{
		SettingsBlockCamera camera("USB Cam 3");
		InspectorDialog dialog(&camera);
		EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Camera Property Settings (USB Cam 3)"));
		EXPECT_EQ(dialog->parentWidget(), nullptr);
		EXPECT_EQ(dialog->sizeHint(), QSize(400, 640));
		EXPECT_EQ(dialog->minimumSizeHint(), QSize(400, 480));
		EXPECT_EQ(dialog->supportedLocations(), std::vector<int>{0});
		EXPECT_EQ(dialog->preferredLocation(), 0);
		EXPECT_EQ(dialog->applyButton()->text(), QStringLiteral("Apply"));
		EXPECT_EQ(dialog->resetButton()->text(), QStringLiteral("Reset"));
		EXPECT_TRUE(dialog->messageText().isEmpty());
		ASSERT_TRUE(dialog->propertiesWidget());
		// Top-level settings come first and those of a block follow under the block's name, joined
		// with a slash.
		EXPECT_EQ(dialog->propertiesWidget()->controlPaths(), (std::vector<std::string>{"exposure", "Image/gain", "Image/brightness"}));
		ASSERT_TRUE(dialog.doubleBox("Image/gain"));
		EXPECT_DOUBLE_EQ(dialog.doubleBox("Image/gain")->value(), 1.5);
		EXPECT_DOUBLE_EQ(dialog.doubleBox("exposure")->value(), 20.0);
		const auto spinBoxes = dialog->findChildren<QAbstractSpinBox*>();
		EXPECT_EQ(spinBoxes.size(), 3);
		// With keyboard tracking on, typing 250 would send 2, 25 and 250 to the camera one after
		// the other. Off, the value goes out once the entry is finished.
		for (const QAbstractSpinBox* box : spinBoxes)
			EXPECT_FALSE(box->keyboardTracking()) << box->objectName().toStdString();
		// The name is claimed on construction, before init() shows the dialog.
		EXPECT_EQ(CameraDialog::openWindows().count("USB Cam 3"), 1u);

		dialog->init();
		EXPECT_TRUE(dialog->isVisible());
		EXPECT_FALSE(dialog->isModal());
		// Opening sent nothing to the camera.
		EXPECT_TRUE(camera.tryCalls().empty());
		EXPECT_TRUE(camera.forceCalls().empty());
	}

	TEST_F(VideoCameraStreamPropertiesInspectorGui, OneDialogPerDeviceNameAndClosingTheFirstFreesTheName)
	{
		// The second round uses cameras without a device name, where the claim has to fall back to
		// another name.
		for (const std::string name : {"Test Camera", ""})
		{
			SCOPED_TRACE("device name '" + name + "'");
			// Two stream objects whose devices carry the same name count as one device.
			SettingsBlockCamera first(name);
			SettingsBlockCamera second(name);
			// A camera without a device name is known by its stream's name.
			const std::string key = CameraDialog::cameraName(first);
			EXPECT_EQ(key, name.empty() ? first.name() : name);
			// Held by pointer so that it can be closed in the middle of the round. (*dialog)->
			// then goes through InspectorDialog to the camera dialog.
			auto dialog = std::make_unique<InspectorDialog>(&first);
			ASSERT_TRUE((*dialog)->propertiesWidget());
			{
				InspectorDialog duplicate(&second);
				EXPECT_EQ(duplicate->messageText(), kDuplicate);
				EXPECT_EQ(duplicate->propertiesWidget(), nullptr);
				EXPECT_EQ(duplicate->windowTitle(), QStringLiteral("Camera Property Settings"));
				// A duplicate still has both buttons, but they must not reach the camera.
				duplicate->applyButton()->click();
				duplicate->resetButton()->click();
				EXPECT_TRUE(second.forceCalls().empty());
				// The same camera object is refused as well: the claim goes by name and not by who
				// asks.
				InspectorDialog sameCamera(&first);
				EXPECT_EQ(sameCamera->messageText(), kDuplicate);
			}
			// The duplicates did not take the first dialog's claim with them.
			EXPECT_EQ(CameraDialog::openWindows().count(key), 1u);
			// Stays open across the closing of the first dialog. It does not inherit the name,
			// which is why the count below drops to 0.
			InspectorDialog third(&second);
			EXPECT_EQ(third->messageText(), kDuplicate);

			dialog.reset();
			EXPECT_EQ(CameraDialog::openWindows().count(key), 0u);
			// Gets the free name although the refused third dialog is still open.
			InspectorDialog again(&second);
			EXPECT_TRUE(again->messageText().isEmpty());
			EXPECT_TRUE(again->propertiesWidget());
		}
	}

	TEST_F(VideoCameraStreamPropertiesInspectorGui, DataThatIsNoCameraShowsTheMessageAndSendsNothing)
	{
		Quellmar::Test::PassiveStream<ImageStream> stream("Image Stream");
		// The casts give both elements the type Data*, which the braced list needs to deduce its
		// own type.
		for (Data* item : {static_cast<Data*>(&stream), static_cast<Data*>(nullptr)})
		{
			InspectorDialog dialog(item);
			EXPECT_EQ(dialog->messageText(), kNoCamera);
			EXPECT_EQ(dialog->propertiesWidget(), nullptr);
			dialog->applyButton()->click();
			dialog->resetButton()->click();
			// Called directly, as a camera notice or an edit would do, to show that both are
			// ignored without a camera.
			dialog->onStreamParamsChanged();
			dialog->onParameterChanged("Image/gain");
		}
		EXPECT_TRUE(CameraDialog::openWindows().empty());
	}

	TEST_F(VideoCameraStreamPropertiesInspectorGui, AnEditSendsOneParameterAndShowsWhatTheCameraReports)
	{
		SettingsBlockCamera camera;
		InspectorDialog dialog(&camera);
		ASSERT_TRUE(dialog.doubleBox("Image/gain"));

		// Setting the value from code emits the change at once, even with keyboard tracking off,
		// so the call can be checked without running the event loop.
		dialog.doubleBox("Image/gain")->setValue(2.5);
		auto calls = camera.tryCalls();
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].paramCount(true), 1);
		EXPECT_EQ(calls[0].paramNames(), std::vector<std::string>{"Image/gain"});
		const Properties::Param* sent = calls[0].findParam("Image/gain");
		ASSERT_TRUE(sent);
		// The edit travels as text and not as a number, and the camera converts it: "2.5" becomes
		// 2.5 in the check below.
		EXPECT_EQ(sent->value.type(), PropertiesDetail::ValueType::String);
		std::string text;
		sent->value.get(text);
		EXPECT_EQ(text, "2.5");
		EXPECT_DOUBLE_EQ(camera.setting("Image/gain"), 2.5);

		// A top-level parameter travels under its own key; the camera's answer is shown.
		dialog.doubleBox("exposure")->setValue(250.0);   // more than the camera allows
		calls = camera.tryCalls();
		ASSERT_EQ(calls.size(), 2u);
		EXPECT_EQ(calls[1].paramNames(), std::vector<std::string>{"exposure"});
		// The camera limits 250 to 100, and the dialog reads that back, so the box ends at 100 and
		// not at what was entered.
		EXPECT_DOUBLE_EQ(camera.setting("exposure"), 100.0);
		EXPECT_DOUBLE_EQ(dialog.doubleBox("exposure")->value(), 100.0);

		// A change notice the camera emits while applying is not sent back to it.
		camera.emitOnApply = true;
		// The notice makes the dialog refresh its boxes while the edit is still under way. Treated
		// as an edit, that refresh would show up as a fourth call.
		dialog.intBox("Image/brightness")->setValue(-7);
		calls = camera.tryCalls();
		ASSERT_EQ(calls.size(), 3u);
		EXPECT_EQ(calls[2].paramNames(), std::vector<std::string>{"Image/brightness"});
		EXPECT_EQ(camera.setting("Image/brightness"), -7.0);
		// Single edits go through the try path alone; the force path belongs to Apply and Reset.
		EXPECT_TRUE(camera.forceCalls().empty());
	}

	/// A camera whose one setting sits two blocks deep: "Sensor" / "Timing" / "rate".
	class NestedSettingsCamera : public VideoCameraStream
	{
	public:
		// ImageStream is a virtual base, so the most derived class has to initialise it itself.
		NestedSettingsCamera()
			: ImageStream("Nested Camera")
			, VideoCameraStream("Nested Camera")
		{
			// The dialog takes its title and its claim from the device name.
			deviceInfo.name = "Nested Camera";
		}
		// Closes here, where virtual calls still reach this class's overrides; from a base
		// destructor they no longer would.
		~NestedSettingsCamera() override { closeForDestruction(); }
		void configuration(Properties* properties) const override
		{
			if (properties)
				properties->addSubProperties("Sensor")->addSubProperties("Timing")->setParam("rate", 30.0);
		}
		Properties tryApplySettings(const Properties* settings) override
		{
			// A null pointer is recorded as an empty set, so the number of entries equals the
			// number of calls.
			sent.push_back(settings ? *settings : Properties());
			// The empty answer reports that no setting was taken. The test looks only at what was
			// sent.
			return Properties();
		}
		std::vector<Properties> sent;

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return WorkResult(); }
	};

	TEST_F(VideoCameraStreamPropertiesInspectorGui, AnEditTwoBlocksDeepSendsItsValueUnderItsPath)
	{
		NestedSettingsCamera camera;
		InspectorDialog dialog(&camera);
		ASSERT_TRUE(dialog.doubleBox("Sensor/Timing/rate"));
		dialog.doubleBox("Sensor/Timing/rate")->setValue(25.0);
		ASSERT_EQ(camera.sent.size(), 1u);
		std::string text;
		EXPECT_TRUE(camera.sent[0].param("Sensor/Timing/rate", text));
		// The text carries no needless decimals: 25.0 is sent as "25".
		EXPECT_EQ(text, "25");
		EXPECT_EQ(camera.sent[0].paramCount(true), 1);
	}

	TEST_F(VideoCameraStreamPropertiesInspectorGui, ApplySendsTheFormAndResetTheOpeningValues)
	{
		SettingsBlockCamera camera;
		// Read before the dialog is built and before any edit, so it holds the same values the
		// dialog opens with.
		Properties opening;
		camera.configuration(&opening);
		InspectorDialog dialog(&camera);
		ASSERT_TRUE(dialog.doubleBox("Image/gain"));

		dialog.doubleBox("Image/gain")->setValue(4.0);
		dialog.doubleBox("exposure")->setValue(33.0);
		dialog.intBox("Image/brightness")->setValue(12);
		// Three edits, three calls. The count stays at 3 through Apply and Reset, which shows that
		// neither works by sending single edits.
		ASSERT_EQ(camera.tryCalls().size(), 3u);

		dialog->applyButton()->click();
		auto forced = camera.forceCalls();
		ASSERT_EQ(forced.size(), 1u);
		double value = 0.0;
		EXPECT_TRUE(forced[0].param("exposure", value));
		EXPECT_DOUBLE_EQ(value, 33.0);
		// Apply keeps the nesting: "gain" sits inside a block "Image". A single edit instead uses
		// the whole path "Image/gain" as the parameter name.
		ASSERT_TRUE(forced[0].subProperties("Image"));
		EXPECT_TRUE(forced[0].subProperties("Image")->param("gain", value));
		EXPECT_DOUBLE_EQ(value, 4.0);
		EXPECT_EQ(camera.tryCalls().size(), 3u);

		// Reset shows and sends, all at once, what the dialog opened with; a notice emitted while
		// the camera applies it is shown.
		camera.emitOnApply = true;
		dialog->resetButton()->click();
		forced = camera.forceCalls();
		ASSERT_EQ(forced.size(), 2u);
		Properties expected = opening;
		// The name of the block is not under test, so it is made equal and the comparison rests on
		// the contents.
		expected.setName(forced[1].name());
		EXPECT_EQ(forced[1], expected);
		// Putting the old values back into the boxes must not count as edits, or up to three more
		// calls would appear here.
		EXPECT_EQ(camera.tryCalls().size(), 3u);
		EXPECT_DOUBLE_EQ(dialog.doubleBox("Image/gain")->value(), 1.5);
		EXPECT_DOUBLE_EQ(dialog.doubleBox("exposure")->value(), 20.0);
		EXPECT_EQ(dialog.intBox("Image/brightness")->value(), 0);
		EXPECT_DOUBLE_EQ(camera.setting("Image/gain"), 1.5);
	}

	TEST_F(VideoCameraStreamPropertiesInspectorGui, FollowsTheCameraAlsoWhenItsNoticeComesFromAnotherThread)
	{
		SettingsBlockCamera camera;
		InspectorDialog dialog(&camera);
		ASSERT_TRUE(dialog.doubleBox("Image/gain"));

		// On the GUI thread the notice is shown at once.
		camera.setSetting("Image/gain", 3.0);
		camera.signalParametersChanged.emitSignal();
		EXPECT_DOUBLE_EQ(dialog.doubleBox("Image/gain")->value(), 3.0);

		// From another thread it is handed to the GUI thread, which reads the camera.
		const std::thread::id gui = std::this_thread::get_id();
		camera.setSetting("Image/gain", 7.0);
		std::thread::id notifier;
		std::thread thread([&]() {
			notifier = std::this_thread::get_id();
			for (int i = 0; i < 50; ++i)
				camera.signalParametersChanged.emitSignal();
		});
		// The GUI thread is blocked in the join, so all fifty notices have been emitted before it
		// can handle the first.
		thread.join();
		EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return dialog.doubleBox("Image/gain")->value() == 7.0; }, std::chrono::seconds(10)));
		const auto readers = camera.configurationThreads();
		// The emitting thread must not read the camera itself; the dialog's widgets belong to the
		// GUI thread.
		EXPECT_EQ(std::count(readers.begin(), readers.end(), notifier), 0);
		EXPECT_EQ(readers.back(), gui);
		// The fifty notices waited as one.
		EXPECT_LE(readers.size(), 4u);
		EXPECT_TRUE(camera.tryCalls().empty());
	}

	TEST_F(VideoCameraStreamPropertiesInspectorGui, NoNoticeReachesADestroyedDialog)
	{
		SettingsBlockCamera camera;
		std::size_t reads = 0;
		{
			InspectorDialog dialog(&camera);
			// The reads made while opening are the baseline. Any later read would mean that a
			// notice got through.
			reads = camera.configurationThreads().size();
			// A notice from another thread still waits in the event queue when the dialog goes.
			std::thread([&]() { camera.signalParametersChanged.emitSignal(); }).join();
		}
		// This one is emitted after the dialog is gone, while the event loop run below gives the
		// notice queued earlier its chance to arrive.
		camera.signalParametersChanged.emitSignal();
		QCoreApplication::processEvents();
		EXPECT_EQ(camera.configurationThreads().size(), reads);
		EXPECT_TRUE(CameraDialog::openWindows().empty());
	}

	TEST_F(VideoCameraStreamPropertiesInspectorGui, ACameraDeletedWhileOpenLeavesTheMessageAndNothingIsSent)
	{
		auto camera = std::make_unique<SettingsBlockCamera>("Going Camera");
		InspectorDialog dialog(camera.get());
		ASSERT_TRUE(dialog->propertiesWidget());
		EXPECT_EQ(dialog.inspector->item(), camera.get());

		// The dialog learns of the deletion during this call: everything checked next holds
		// without running the event loop.
		camera.reset();
		EXPECT_EQ(dialog.inspector->item(), nullptr);
		EXPECT_EQ(dialog->inspectedCamera(), nullptr);
		EXPECT_EQ(dialog->messageText(), kNoCamera);
		EXPECT_EQ(dialog->propertiesWidget(), nullptr);
		// The device is free for a dialog of a camera opened again.
		EXPECT_EQ(CameraDialog::openWindows().count("Going Camera"), 0u);
		// The buttons and slots are still reachable on the open dialog and must not touch the
		// deleted camera.
		dialog->applyButton()->click();
		dialog->resetButton()->click();
		dialog->onStreamParamsChanged();
		dialog->onParameterChanged("Image/gain");
		QCoreApplication::processEvents();

		SettingsBlockCamera reopened("Going Camera");
		// Opens while the old dialog is still on screen with its message, so the name must have
		// been freed by the camera's deletion and not by the closing of the dialog.
		InspectorDialog next(&reopened);
		EXPECT_TRUE(next->propertiesWidget());
		EXPECT_EQ(CameraDialog::openWindows().count("Going Camera"), 1u);
	}

	/// The dialog as the host's main window runs it.
	class VideoCameraStreamPropertiesInspectorWindowGui : public VideoCameraStreamPropertiesInspectorGui
	{
	protected:
		void SetUp() override
		{
			VideoCameraStreamPropertiesInspectorGui::SetUp();
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			window = std::make_unique<MainWindowBase>();
			// The data model owns the camera; the fixture keeps only the pointer that add()
			// returns.
			camera = dynamic_cast<SettingsBlockCamera*>(window->dataModel()->add(std::make_unique<SettingsBlockCamera>("Window Camera")));
			ASSERT_TRUE(camera);
		}
		void TearDown() override
		{
			// The window closes its dialogs, so it has to go before the base class checks that no
			// name is still claimed.
			window.reset();
			FactoryRegistry::get().clear();
			VideoCameraStreamPropertiesInspectorGui::TearDown();
		}

		// Null when the inspector is not created for the camera or when the window gives it
		// another kind of controller.
		CameraDialog* open()
		{
			Algorithm* algorithm = window->createAlgorithm("Stream.VideoCameraStreamPropertiesInspector", DataList{camera});
			return algorithm ? dynamic_cast<CameraDialog*>(window->controller(algorithm)) : nullptr;
		}

		std::unique_ptr<MainWindowBase> window;
		// Borrowed from the data model. A test that removes the camera sets this to null.
		SettingsBlockCamera* camera = nullptr;
	};

	TEST_F(VideoCameraStreamPropertiesInspectorWindowGui, OpensAsAWindowOfItsOwnAndClosingItClosesTheAlgorithm)
	{
		// The menu depends on the selection, so the camera has to be selected before the entry is
		// looked for.
		window->setSelectedData(DataList{camera});
		const std::vector<std::string> paths = window->algorithmMenuPaths();
		EXPECT_NE(std::find(paths.begin(), paths.end(), "Streaming;Camera Settings"), paths.end());

		CameraDialog* dialog = open();
		ASSERT_TRUE(dialog);
		EXPECT_TRUE(dialog->isVisible());
		EXPECT_TRUE(dialog->isWindow());
		EXPECT_EQ(dialog->getDecorator(), nullptr);
		EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Camera Property Settings (Window Camera)"));

		CameraDialog* second = open();
		ASSERT_TRUE(second);
		EXPECT_EQ(second->messageText(), kDuplicate);
		// Closing the dialog ends its algorithm through the window, but not necessarily before
		// this call returns, hence the wait for a single one left.
		second->reject();
		ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return window->algorithms().size() == 1; }, std::chrono::seconds(10)));
		// Closing the duplicate must leave the first dialog's claim in place, here also when the
		// window does the cleaning up.
		EXPECT_EQ(CameraDialog::openWindows().count("Window Camera"), 1u);

		dialog->reject();
		ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return window->algorithms().empty(); }, std::chrono::seconds(10)));
		EXPECT_TRUE(CameraDialog::openWindows().empty());
		// Once the first dialog is closed, the same camera can be opened again in full.
		CameraDialog* again = open();
		ASSERT_TRUE(again);
		EXPECT_TRUE(again->propertiesWidget());
	}

	TEST_F(VideoCameraStreamPropertiesInspectorWindowGui, RemovingTheCameraFromTheDataModelClosesTheDialog)
	{
		CameraDialog* dialog = open();
		ASSERT_TRUE(dialog);
		ASSERT_TRUE(dialog->propertiesWidget());
		EXPECT_TRUE(window->dataModel()->remove(camera));
		// The camera is gone with its removal from the model, so the fixture's pointer would
		// dangle.
		camera = nullptr;
		// Until the window's queued close runs the dialog shows its message.
		ASSERT_EQ(window->algorithms().size(), 1u);
		EXPECT_EQ(dialog->messageText(), kNoCamera);
		// Only now does the event loop run, and the window closes the algorithm on its own,
		// without a reject() from the test.
		EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return window->algorithms().empty(); }, std::chrono::seconds(10)));
		EXPECT_TRUE(CameraDialog::openWindows().empty());
	}
}
