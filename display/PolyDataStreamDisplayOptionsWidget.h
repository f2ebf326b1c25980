#pragma once

#include "display/PolyDataStreamDisplayHandler.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QListWidget;
class QListWidgetItem;

namespace Quellmar
{
	class ColorPickerWidget;
	class DoubleAdjusterWidget;
	class PolyDataStream;
	class PolyDataStreamDisplayOptions;
	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// Edits a poly-data stream's display options, as listed when the editor is made: a checkable
	/// list of meshes with lighting, render mode and colour of the selected one, and a checkable
	/// list of point clouds with point size and colour of the selected one. A section exists
	/// only when its option list is not empty. Edits go straight into the stream's
	/// `PolyDataStreamDisplayOptions`; the display handler applies them with the stream's next
	/// packet, and the display is asked to redraw after every edit. An edit for a row the option
	/// list no longer has (the handler shrank it since) changes nothing. GUI thread.
	class PolyDataStreamDisplayOptionsWidget : public QWidget
	{
	public:
		/// `records` labels the list items with the names of the rendered meshes and clouds; the
		/// view is not kept.
		PolyDataStreamDisplayOptionsWidget(PolyDataStream* stream, const PolyDataStreamDisplayHandler::Records& records, GUI::DisplayBase* display,
			GUI::View* view);
		~PolyDataStreamDisplayOptionsWidget() override;

		QListWidget* meshList() const { return m_meshList; }
		QCheckBox* lightingCheckBox() const { return m_lightingCheckBox; }
		QComboBox* renderModeComboBox() const { return m_renderModeComboBox; }
		ColorPickerWidget* meshColorPicker() const { return m_meshColorPicker; }
		QListWidget* pointCloudList() const { return m_pointCloudList; }
		DoubleAdjusterWidget* pointSizeAdjuster() const { return m_pointSizeAdjuster; }
		ColorPickerWidget* pointCloudColorPicker() const { return m_pointCloudColorPicker; }

		/// Gives the list a fixed size that shows every item without scrolling.
		static void adjustListSize(QListWidget* list);

	private:
		void setupGui(PolyDataStream* stream);
		void setupConnections();
		void onMeshChanged(QListWidgetItem* current, QListWidgetItem* previous);
		void onPointCloudChanged(QListWidgetItem* current, QListWidgetItem* previous);
		void onMeshToggled(QListWidgetItem* item);
		void onPointCloudToggled(QListWidgetItem* item);
		void redraw();

		PolyDataStreamDisplayOptions* m_options = nullptr;
		QListWidget* m_meshList = nullptr;
		QCheckBox* m_lightingCheckBox = nullptr;
		QComboBox* m_renderModeComboBox = nullptr;
		ColorPickerWidget* m_meshColorPicker = nullptr;
		QListWidget* m_pointCloudList = nullptr;
		DoubleAdjusterWidget* m_pointSizeAdjuster = nullptr;
		ColorPickerWidget* m_pointCloudColorPicker = nullptr;
		const PolyDataStreamDisplayHandler::Records& m_records;
		GUI::DisplayBase* m_display;
	};
}
