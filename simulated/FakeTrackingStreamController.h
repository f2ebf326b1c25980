#pragma once

#include "processing/StreamControllerBase.h"
#include "simulated/CreateStreamIoFakeTracking.h"

#include <string>

class QDoubleSpinBox;
class QGroupBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace Quellmar
{
	class DeviceWidget;
	class FakeTrackingStream;
	class TrackingInstrumentTable;

	/// The control panel of a simulated tracking stream: start and stop, the frame rate, adding
	/// instruments of the three device kinds and removing them, the instrument table, and an editor
	/// for the device of the selected instrument whose every edit reaches the stream at once (the
	/// instrument's name and active flag stay as they are).
	///
	/// Adding an instrument selects it and shows its editor. Removing the selected one selects the
	/// main instrument, or nothing (which disables "Remove") when none is left.
	///
	/// For another stream type the panel logs an error and stays empty. Lives on the GUI thread;
	/// the stream's state changes arrive on its worker thread and only queue `updateGUI`.
	class FakeTrackingStreamController : public StreamControllerBase
	{
		Q_OBJECT

	protected:
		FakeTrackingStreamController(CreateStreamIoFakeTracking* algorithm, bool addDefaultDevice);

	public:
		~FakeTrackingStreamController() override;

		/// Runs the base's `init`, builds the panel and, when asked and the stream has no
		/// instrument, adds a default oscillating device.
		void init() override;

		/// The stream the panel drives; null when it has none (any more).
		FakeTrackingStream* fakeTrackingStream() const;

		/// Rebuilds the editor for the instrument `id` (none for an empty ID or an unknown one)
		/// and enables "Remove" exactly when `id` is not empty.
		void onSelectedInstrumentChanged(const std::string& id);
		/// Selects the last instrument in ID order; logs "Failed to select last instrument" when
		/// the table does not select it (it is already selected).
		void selectLastInstrument();
		/// Selects the instrument just added (by ID); an empty ID does nothing.
		void selectAddedInstrument(const std::string& id);

		/// \name Widgets (null before the panel is built)
		/// @{
		TrackingInstrumentTable* instrumentTable() const { return m_table; }
		DeviceWidget* deviceWidget() const { return m_deviceWidget; }
		QPushButton* startStopButton() const { return m_startStopButton; }
		QPushButton* removeButton() const { return m_removeButton; }
		QToolButton* addButton() const { return m_addButton; }
		QDoubleSpinBox* frequencyBox() const { return m_frequencyBox; }
		/// @}

	public slots:
		void setupGUI();
		/// The Start/Stop caption follows the stream's current state.
		void updateGUI();
		/// Applies the editor's values to the device of instrument `id`.
		void onDeviceChanged(std::string id);
		void onInitClicked();
		void onStartClicked();
		void onRemoveClicked();

	private:
		/// Adds a default device of that kind ("OscillatingDevice", ...) and selects it.
		void addDeviceOfKind(const std::string& kind);
		/// Forgets the stream and drops every connection to it.
		void unbind();

		FakeTrackingStream* m_stream = nullptr;
		/// The same object as `m_stream`, kept to recognise its deletion.
		const Data* m_streamData = nullptr;
		QGroupBox* m_generalBox = nullptr;
		QPushButton* m_initButton = nullptr;
		QPushButton* m_startStopButton = nullptr;
		QDoubleSpinBox* m_frequencyBox = nullptr;
		TrackingInstrumentTable* m_table = nullptr;
		QToolButton* m_addButton = nullptr;
		QPushButton* m_removeButton = nullptr;
		QVBoxLayout* m_editorLayout = nullptr;
		DeviceWidget* m_deviceWidget = nullptr;
		bool m_addDefaultDevice = false;
	};
}
