#pragma once

#include "host/core/SignalReceiver.h"

#include <QWidget>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QTableWidget;

namespace Quellmar
{
	class Data;
	class DisplayOptions2d;
	class DisplayOptions3d;
	class LabelDataComponent;
	class SharedImageSet;
	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// Editor of display options with the fields visible, opacity, window, level and
	/// interpolation (shared by the 2D and 3D options editors). Every edit changes the options
	/// and redraws the display; changes made elsewhere show in the fields. The editor lets go
	/// of options whose data object is deleted. Used on the GUI thread.
	class DisplayOptionsWidgetBase
		: public QWidget
		, public SignalReceiver
	{
		Q_OBJECT

	public:
		~DisplayOptionsWidgetBase() override;

		/// The fields, named "visible", "opacity", "window", "level", "interpolation".
		QCheckBox* visibleBox() const { return m_visible; }
		QDoubleSpinBox* opacityBox() const { return m_opacity; }
		QDoubleSpinBox* windowBox() const { return m_window; }
		QDoubleSpinBox* levelBox() const { return m_level; }
		QCheckBox* interpolationBox() const { return m_interpolation; }

		/// The data object shown as reference (name in the title), or null.
		SharedImageSet* referenceData() const { return m_reference; }

	protected:
		DisplayOptionsWidgetBase(GUI::DisplayBase& display, GUI::View* view, QWidget* parent);
		/// Reads the options into the fields (no change is written back).
		virtual void load() = 0;
		/// Writes the fields into the options.
		virtual void store() = 0;
		virtual bool hasOptions() const = 0;
		virtual void dropOptions() = 0;
		void setReference(SharedImageSet* reference, Data* optionsOwner);
		void onEdited();

		GUI::DisplayBase& m_display;
		GUI::View* m_view = nullptr;
		SharedImageSet* m_reference = nullptr;
		QLabel* m_title = nullptr;
		QCheckBox* m_visible = nullptr;
		QDoubleSpinBox* m_opacity = nullptr;
		QDoubleSpinBox* m_window = nullptr;
		QDoubleSpinBox* m_level = nullptr;
		QCheckBox* m_interpolation = nullptr;
		bool m_loading = false;
	};

	/// Editor of a data object's 2D display options.
	class DisplayOptions2dWidget : public DisplayOptionsWidgetBase
	{
		Q_OBJECT

	public:
		DisplayOptions2dWidget(GUI::DisplayBase& display, GUI::View* view, QWidget* parent = nullptr);
		/// Edits `options` with `reference` as the data whose picture they concern.
		void setDisplayOptions(DisplayOptions2d* options, SharedImageSet* reference);
		DisplayOptions2d* displayOptions() const { return m_options; }

	protected:
		void load() override;
		void store() override;
		bool hasOptions() const override { return m_options != nullptr; }
		void dropOptions() override { m_options = nullptr; }

	private:
		DisplayOptions2d* m_options = nullptr;
	};

	/// Editor of a data object's 3D display options.
	class DisplayOptions3dWidget : public DisplayOptionsWidgetBase
	{
		Q_OBJECT

	public:
		DisplayOptions3dWidget(GUI::DisplayBase& display, GUI::View* view, QWidget* parent = nullptr);
		void setDataOptions(DisplayOptions3d* options, SharedImageSet* reference);
		DisplayOptions3d* dataOptions() const { return m_options; }

	protected:
		void load() override;
		void store() override;
		bool hasOptions() const override { return m_options != nullptr; }
		void dropOptions() override { m_options = nullptr; }

	private:
		DisplayOptions3d* m_options = nullptr;
	};

	/// Editor of a label map's labels: one row per label value found in the reference image
	/// (and per label entry), with its name, colour and (visibility mode 0: shown in 2D,
	/// 1: shown in 3D) a visibility check box.
	class LabelDataComponentWidget
		: public QWidget
		, public SignalReceiver
	{
		Q_OBJECT

	public:
		LabelDataComponentWidget(GUI::DisplayBase& display, int visibilityMode, QWidget* parent = nullptr);
		~LabelDataComponentWidget() override;

		/// Edits `component` for the label map `reference`, its image at `index` (-1: focused).
		void setReferenceData(LabelDataComponent* component, SharedImageSet* reference, int index);

		LabelDataComponent* component() const { return m_component; }
		SharedImageSet* referenceData() const { return m_reference; }
		int visibilityMode() const { return m_visibilityMode; }
		QTableWidget* table() const { return m_table; }

	private:
		void rebuild();
		void onCellChanged(int row, int column);

		GUI::DisplayBase& m_display;
		int m_visibilityMode = 0;
		LabelDataComponent* m_component = nullptr;
		SharedImageSet* m_reference = nullptr;
		int m_index = -1;
		QTableWidget* m_table = nullptr;
		bool m_loading = false;
	};
}
