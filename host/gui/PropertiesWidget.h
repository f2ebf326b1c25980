#pragma once

#include "host/core/Properties.h"

#include <QMetaType>
#include <QWidget>

#include <string>
#include <vector>

// Parameter paths travel in Qt signals (also queued ones).
Q_DECLARE_METATYPE(std::string)

class QFormLayout;
class QLineEdit;
class QVBoxLayout;

namespace Quellmar
{
	/// A form generated from a `Properties` block: one control per parameter, one group box per
	/// sub-block.
	///
	/// The control follows the parameter's type hint and value type: a check box for booleans, a
	/// spin box for integers, a double spin box for floating point values, a combo box for
	/// enumerations (type hint 8, or an integer or text with a "values" attribute; "values" names
	/// the enumeration values 0, 1, 2 ... or, with a "keys" attribute, the values listed there),
	/// a line edit for texts (with a browse button for paths, type hint 7) and a line edit holding
	/// the numbers of vectors and matrices. Attributes used: "label" (row label, else the key),
	/// "tooltip", "min", "max", "step", "decimals" and "hidden" (no control; the value is kept).
	///
	/// User edits emit `parameterChanged` with the parameter's path ("key", or "block/key" inside
	/// sub-blocks). Loading a block or updating values emits nothing. Reading the values back
	/// (`configuration`) gives the loaded block with every edited value replaced; values the user
	/// did not touch are given back exactly as loaded.
	class PropertiesWidget : public QWidget
	{
		Q_OBJECT

	public:
		/// Builds the form for `properties` (a copy is kept; null gives an empty form).
		/// `dialogParent` is the parent of the dialogs the form opens (this widget when null).
		explicit PropertiesWidget(const Properties* properties = nullptr, QWidget* dialogParent = nullptr, QWidget* parent = nullptr);
		~PropertiesWidget() override;

		/// Rebuilds every control from the block; null empties the form.
		void setProperties(const Properties* properties);
		/// Same as `setProperties`.
		void configure(const Properties* properties) { setProperties(properties); }

		/// Takes the values of the block's parameters into the existing controls (by path; unknown
		/// keys are ignored) without emitting anything; afterwards no value counts as edited.
		void updateControls(const Properties& values);

		/// Writes the loaded block with the current values into `properties`: its parameters of
		/// the same keys are replaced, others stay. A null block does nothing.
		void configuration(Properties* properties) const;
		/// The current values as a new block.
		Properties values() const;

		/// The control of the parameter at `path`, or null (hidden parameters have none).
		QWidget* control(const std::string& path) const;
		/// Paths of the parameters that have a control, in form order.
		std::vector<std::string> controlPaths() const;

		/// The outer layout; callers may add widgets (a spacer, buttons) below the form.
		QVBoxLayout* mainLayout() const { return m_layout; }

	signals:
		/// A parameter was edited by the user.
		void parameterChanged(const std::string& path);

	private:
		enum class ControlKind
		{
			Check,
			Spin,
			DoubleSpin,
			IntCombo,
			TextCombo,
			Line,
			Path,
			NumbersText
		};

		struct Entry
		{
			std::string path;
			std::vector<int> blockIndices;   ///< where the parameter's block sits below the loaded block
			std::string key;
			ControlKind kind = ControlKind::Line;
			QWidget* control = nullptr;       ///< the control (for Path: the line edit)
			bool edited = false;
		};

		void buildBlock(const Properties& block, const std::string& prefix, const std::vector<int>& indices, QFormLayout* form);
		/// Adds the row of one parameter: its control, chosen by `controlKindOf`, and its label.
		void addControl(const Properties::Param& param, const std::string& prefix, const std::vector<int>& indices, QFormLayout* form);
		static ControlKind controlKindOf(const Properties::Param& param);
		/// Makes the control of `entry` (stored in `entry.control`), wired to report edits of
		/// entry `index`; returns the widget of the row (the control, or a row holding it).
		QWidget* createControl(Entry& entry, const Properties::Param& param, std::size_t index);
		QWidget* createSpinBox(const Properties::Param& param, std::size_t index);
		QWidget* createDoubleSpinBox(const Properties::Param& param, std::size_t index);
		QWidget* createComboBox(const Properties::Param& param, bool integerKeys, std::size_t index);
		/// A line edit that reports an edit when editing ends with a changed text.
		QLineEdit* createLineEdit(QWidget* parent, std::size_t index);
		/// A line edit with a browse button; the line edit is the entry's control.
		QWidget* createPathRow(Entry& entry, std::size_t index);
		/// Adds the row with its label and tool tip to the form.
		void addRow(QFormLayout* form, const Properties::Param& param, QWidget* rowWidget);
		void setControlValue(Entry& entry, const Properties::Value& value);
		bool readControlValue(const Entry& entry, const Properties::Value& original, Properties::Value& out) const;
		void onEdited(std::size_t index);
		static Properties* blockAt(Properties& root, const std::vector<int>& indices);
		static const Properties* blockAt(const Properties& root, const std::vector<int>& indices);

		Properties m_block;
		std::vector<Entry> m_entries;
		QWidget* m_dialogParent = nullptr;
		QVBoxLayout* m_layout = nullptr;
		QWidget* m_form = nullptr;
		bool m_loading = false;
	};
}
