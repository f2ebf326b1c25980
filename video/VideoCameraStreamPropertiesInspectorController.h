#pragma once

#include "host/core/Properties.h"
#include "host/gui/AlgorithmController.h"

#include <QDialog>

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;

namespace Quellmar
{
	class PropertiesWidget;
	class VideoCameraStream;
	class VideoCameraStreamPropertiesInspector;

	/// The camera settings dialog: a modeless window showing the camera's settings in a generated
	/// properties form. Each edit goes to the camera through `tryApplySettings` (one parameter),
	/// Apply sends the whole form and Reset the settings the dialog opened with through
	/// `forceApplySettings`. Only one dialog at a time shows the settings of a device (by the
	/// device's name); another one for the same device shows a message instead.
	///
	/// Threads: the dialog lives on the GUI thread. A change notice of the camera
	/// (`signalParametersChanged`) emitted on another thread is handed to the GUI thread through a
	/// queued call (notices that arrive while one is pending are merged into it). The dialog
	/// disconnects from the camera when it is destroyed, and when the camera is deleted first it
	/// shows its message and sends nothing more.
	class VideoCameraStreamPropertiesInspectorController
		: public QDialog
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		explicit VideoCameraStreamPropertiesInspectorController(VideoCameraStreamPropertiesInspector* inspector);

	public:
		~VideoCameraStreamPropertiesInspectorController() override;

		/// Shows the dialog.
		void init() override;
		/// Nothing to do: the dialog follows the camera by itself.
		void updateWidget() override;
		std::vector<int> supportedLocations() const override;
		int preferredLocation() const override;

		QSize sizeHint() const override;
		QSize minimumSizeHint() const override;

		/// The form showing the settings; null while the dialog shows a message instead.
		PropertiesWidget* propertiesWidget() const { return settingsWidget; }
		/// The inspected camera; null when the data is no camera, another dialog shows its device or
		/// the camera was deleted.
		VideoCameraStream* inspectedCamera() const { return camera; }
		/// The text of the message shown instead of the settings; empty while settings are shown.
		QString messageText() const;
		QPushButton* applyButton() const { return m_applyButton; }
		QPushButton* resetButton() const { return m_resetButton; }

		/// Device names whose settings an open dialog shows.
		static const std::unordered_set<std::string>& openWindows() { return m_openWindows; }

		/// The name the dialog knows a camera by: its device's name, or, for a camera without one
		/// (a remote camera), the stream's own name.
		static std::string cameraName(const VideoCameraStream& camera);

		/// A parameter key in words, for a form label: "emitVitalsData" reads "Emit vitals data",
		/// "fps" "Frame rate (fps)", "numImages" "Number of images".
		static std::string keyInWords(const std::string& key);

		/// `block` with a "label" attribute (`keyInWords`) on every parameter and sub-block that has
		/// none, at every depth.
		static Properties withLabels(const Properties& block);

	public slots:
		void onFinished(int result);
		void onParameterChanged(std::string name);
		void onButtonApplyClicked();
		void onButtonResetClicked();
		/// Reserved: no control reaches it.
		void onButtonLoadClicked();
		/// Reserved: no control reaches it.
		void onButtonSaveClicked();
		/// Shows the camera's settings as the camera reports them now. Called on another thread, it
		/// queues itself to the dialog's thread.
		void onStreamParamsChanged();

	private:
		void buildSettingsWidget();
		/// Replaces whatever the scroll area shows by a label with `text`.
		void showMessage(const QString& text);
		/// The camera is gone: forget it, give up the device name and show the message.
		void onCameraDeleted();
		/// Gives up this dialog's claim on the device name, if it holds one.
		void releaseDeviceName();

		Properties currentProperties;
		Properties initialProperties;
		bool updating = false;
		PropertiesWidget* settingsWidget = nullptr;
		VideoCameraStream* camera = nullptr;

		QScrollArea* m_scrollArea = nullptr;
		QLabel* m_message = nullptr;
		QPushButton* m_applyButton = nullptr;
		QPushButton* m_resetButton = nullptr;
		/// The device name this dialog entered into `m_openWindows`; empty (with `m_claimed`
		/// false) when it holds no claim.
		std::string m_deviceName;
		bool m_claimed = false;
		/// Set by a deletion notice from another thread until the GUI thread has handled it.
		std::atomic<bool> m_cameraGone{false};
		/// A change notice from another thread waits in the event queue.
		std::atomic<bool> m_noticePending{false};

		static std::unordered_set<std::string> m_openWindows;
	};
}
