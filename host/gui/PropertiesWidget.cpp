/*
 * Turns a Properties block into a form and reads the edited form back. Loading copies the block
 * into m_block, then walks it recursively, creating one control and one entry per visible
 * parameter. An entry finds its parameter again through sub-block positions and key, and control
 * signals refer to it by its index in m_entries. User edits only mark the entry and emit a signal;
 * the control is read when the configuration is asked for, and untouched entries take their value
 * from m_block. m_loading silences edits while the code itself fills controls.
 */
#include "host/gui/PropertiesWidget.h"

#include "host/core/QtHelpers.h"
#include "host/core/StringUtils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace Quellmar
{
	namespace
	{
		using PropertiesDetail::ValueType;

		// Gives the same empty string for a missing attribute and for one set to nothing;
		// hasAttribute tells the two apart.
		std::string attributeOf(const Properties::Param& param, const std::string& name)
		{
			for (const auto& a : param.attributes)
				if (a.name == name)
					return a.value;
			return std::string();
		}

		bool hasAttribute(const Properties::Param& param, const std::string& name)
		{
			for (const auto& a : param.attributes)
				if (a.name == name)
					return true;
			return false;
		}

		// The mere presence of the attribute hides the parameter, unless its text is "false" or
		// "0" after trimming and lower-casing. So " False " leaves the parameter visible, while
		// "yes" hides it.
		bool isHiddenParam(const Properties::Param& param)
		{
			if (!hasAttribute(param, "hidden"))
				return false;
			const std::string v = String::toLowerCopy(String::trimCopy(attributeOf(param, "hidden")));
			return v != "false" && v != "0";
		}

		/// The ", "-separated entries of a list attribute, trimmed.
		std::vector<std::string> listOf(const std::string& text)
		{
			std::vector<std::string> items;
			// Blank text yields no entries at all, so a combo box without names starts with an
			// empty list.
			if (String::trimCopy(text).empty())
				return items;
			for (const auto& part : String::split(text, ","))
				items.push_back(String::trimCopy(part));
			return items;
		}

		// Blank text counts as no number, which lets callers keep their own default for a missing
		// attribute.
		bool numberOf(const std::string& text, double& out)
		{
			return Properties::Value(String::trimCopy(text)).get(out) && !String::trimCopy(text).empty();
		}

		// OptionalInt is left out on purpose of the callers: it has no plain integer to put in a
		// spin box and ends up as a text control.
		bool isIntegerType(ValueType t)
		{
			return t == ValueType::Int || t == ValueType::Int64 || t == ValueType::UInt16 || t == ValueType::UInt32 || t == ValueType::UInt64;
		}

		bool isUnsignedType(ValueType t) { return t == ValueType::UInt16 || t == ValueType::UInt32 || t == ValueType::UInt64; }

		/// An integer value of the given integer type; empty when it does not fit.
		std::optional<Properties::Value> integerValue(ValueType type, long long v)
		{
			// The sign is tested before the cast because -1 would otherwise wrap to
			// 18446744073709551615.
			if (isUnsignedType(type))
				return v < 0 ? std::nullopt : Properties::Value::unsignedOf(type, static_cast<unsigned long long>(v));
			return Properties::Value::signedOf(type, v);
		}

		/// The value in the type of `original`, parsed from text; empty when the text does not fit.
		std::optional<Properties::Value> parsedValue(ValueType type, const std::string& text)
		{
			const Properties::Value source(text);
			// Each case parses into the exact type of the parameter, so a read-back never changes
			// the value type. Text that does not parse leaves the switch and gives an empty
			// result.
			switch (type)
			{
			case ValueType::Vector2d: { Eigen::Vector2d v; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::Vector3d: { Eigen::Vector3d v; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::Vector4d: { Eigen::Vector4d v; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::Vector2i: { Eigen::Vector2i v; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::Vector3i: { Eigen::Vector3i v; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::Vector4i: { Eigen::Vector4i v; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::Matrix4d: { Eigen::Matrix4d v; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::OptionalInt: { std::optional<int> v; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::Int64:
			case ValueType::UInt16:
			case ValueType::UInt32:
			case ValueType::UInt64:
			case ValueType::Int:
			{
				// Signed and unsigned types are parsed separately because a UInt64 above
				// 9223372036854775807 does not fit a long long.
				long long v = 0;
				unsigned long long u = 0;
				if (isUnsignedType(type) && source.get(u))
					return Properties::Value::unsignedOf(type, u);
				if (!isUnsignedType(type) && source.get(v))
					return Properties::Value::signedOf(type, v);
				break;
			}
			case ValueType::Double: { double v = 0; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::Bool: { bool v = false; if (source.get(v)) return Properties::Value(v); break; }
			case ValueType::String: return Properties::Value(text);
			}
			return std::nullopt;
		}
	}

	PropertiesWidget::PropertiesWidget(const Properties* properties, QWidget* dialogParent, QWidget* parent)
		: QWidget(parent)
		, m_dialogParent(dialogParent)
	{
		qRegisterMetaType<std::string>("std::string");
		m_layout = new QVBoxLayout(this);
		m_layout->setContentsMargins(0, 0, 0, 0);
		// Needs m_layout, since the new form is inserted into it.
		setProperties(properties);
	}

	PropertiesWidget::~PropertiesWidget() = default;

	// Follows positions, not names: {1, 0} is the first sub-block of the second sub-block, and an
	// empty list is the root itself. A position that is out of range or holds null gives null,
	// which happens when the given block is built differently from the loaded one.
	Properties* PropertiesWidget::blockAt(Properties& root, const std::vector<int>& indices)
	{
		Properties* block = &root;
		for (int index : indices)
		{
			const auto subs = block->subProperties();
			if (index < 0 || index >= static_cast<int>(subs.size()) || !subs[static_cast<std::size_t>(index)])
				return nullptr;
			block = subs[static_cast<std::size_t>(index)];
		}
		return block;
	}

	const Properties* PropertiesWidget::blockAt(const Properties& root, const std::vector<int>& indices)
	{
		// Shares the walk of the other overload, which writes nothing; the result is const again.
		return blockAt(const_cast<Properties&>(root), indices);
	}

	void PropertiesWidget::setProperties(const Properties* properties)
	{
		// Controls raise change signals while they are filled; onEdited drops them as long as this
		// is set.
		m_loading = true;
		// The entries hold raw pointers to controls of the old form, so they go before that form
		// does.
		m_entries.clear();
		if (m_form)
		{
			// The form may be rebuilt from inside one of its controls' signals: it goes later.
			m_layout->removeWidget(m_form);
			m_form->hide();
			m_form->setParent(nullptr);
			m_form->deleteLater();
			m_form = nullptr;
		}
		// The copy frees the widget from the caller's block, which may be gone by the time the
		// values are read back.
		m_block = properties ? *properties : Properties();
		m_form = new QWidget(this);
		auto* form = new QFormLayout(m_form);
		form->setContentsMargins(0, 0, 0, 0);
		// Position 0 keeps the form above widgets that callers added to the outer layout, also
		// after a rebuild.
		m_layout->insertWidget(0, m_form);
		buildBlock(m_block, std::string(), {}, form);
		m_loading = false;
	}

	// Adds the block's own parameters first and then one group box per sub-block, recursing with a
	// longer prefix and position list. Parameter "gain" in sub-block "camera" gets the path
	// "camera/gain".
	void PropertiesWidget::buildBlock(const Properties& block, const std::string& prefix, const std::vector<int>& indices, QFormLayout* form)
	{
		for (const auto& param : block.params())
			if (!isHiddenParam(param))
				addControl(param, prefix, indices, form);
		const auto subs = block.subProperties();
		for (std::size_t i = 0; i < subs.size(); ++i)
		{
			const Properties* sub = subs[i];
			if (!sub)
				continue;
			std::string title = sub->attribute("label");
			if (title.empty())
				title = sub->name();
			auto* box = new QGroupBox(QString::fromStdString(title), m_form);
			box->setObjectName(QString::fromStdString(prefix + sub->name()));
			auto* subForm = new QFormLayout(box);
			std::vector<int> subIndices = indices;
			// The position counts null sub-blocks too, although they get no box, because blockAt
			// indexes the same unfiltered list. With {null, A}, A is reached through 1.
			subIndices.push_back(static_cast<int>(i));
			buildBlock(*sub, prefix + sub->name() + "/", subIndices, subForm);
			form->addRow(box);
		}
	}

	// The order of the tests matters. Enumerations come before plain integers and texts, otherwise
	// a parameter with a "values" attribute would get a spin box or a line edit.
	PropertiesWidget::ControlKind PropertiesWidget::controlKindOf(const Properties::Param& param)
	{
		const ValueType type = param.value.type();
		const bool hasValues = hasAttribute(param, "values");
		if (type == ValueType::Bool || param.type == PropertiesDetail::Bool)
			return ControlKind::Check;
		if (isIntegerType(type) && (param.type == PropertiesDetail::Enumeration || hasValues))
			return ControlKind::IntCombo;
		if (type == ValueType::String && (param.type == PropertiesDetail::TextEnumeration || hasValues))
			return ControlKind::TextCombo;
		if (isIntegerType(type))
		{
			long long v = 0;
			// QSpinBox works on int, so only types whose whole range fits it get one. Int64,
			// UInt32 and UInt64 go to a text control even when the current value is as small as 5,
			// since a later value may not fit.
			const bool fitsInt = param.value.get(v) && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()
				&& type != ValueType::UInt64 && type != ValueType::Int64 && type != ValueType::UInt32;
			return fitsInt ? ControlKind::Spin : ControlKind::NumbersText;
		}
		if (type == ValueType::Double)
			return ControlKind::DoubleSpin;
		if (type == ValueType::String)
			return param.type == PropertiesDetail::Path ? ControlKind::Path : ControlKind::Line;
		return ControlKind::NumbersText;
	}

	// Builds the entry completely before storing it, then sets the value through the stored entry.
	void PropertiesWidget::addControl(const Properties::Param& param, const std::string& prefix, const std::vector<int>& indices, QFormLayout* form)
	{
		Entry entry;
		entry.path = prefix + param.key;
		entry.blockIndices = indices;
		entry.key = param.key;
		entry.kind = controlKindOf(param);

		// The current size is the index the entry will have once it is pushed below. Signal
		// handlers capture that index instead of a pointer, because the vector moves its entries
		// when it grows.
		QWidget* rowWidget = createControl(entry, param, m_entries.size());
		entry.control->setObjectName(QString::fromStdString(entry.path));
		addRow(form, param, rowWidget);
		m_entries.push_back(std::move(entry));
		setControlValue(m_entries.back(), param.value);
	}

	QWidget* PropertiesWidget::createControl(Entry& entry, const Properties::Param& param, std::size_t index)
	{
		switch (entry.kind)
		{
		case ControlKind::Check:
		{
			auto* box = new QCheckBox(m_form);
			connect(box, &QCheckBox::toggled, this, [this, index](bool) { onEdited(index); });
			return entry.control = box;
		}
		case ControlKind::Spin:
			return entry.control = createSpinBox(param, index);
		case ControlKind::DoubleSpin:
			return entry.control = createDoubleSpinBox(param, index);
		case ControlKind::IntCombo:
		case ControlKind::TextCombo:
			return entry.control = createComboBox(param, entry.kind == ControlKind::IntCombo, index);
		case ControlKind::Line:
		case ControlKind::NumbersText:
			return entry.control = createLineEdit(m_form, index);
		case ControlKind::Path:
			// The one case where the row widget differs from the entry's control; createPathRow
			// sets entry.control itself.
			return createPathRow(entry, index);
		}
		return nullptr;
	}

	QWidget* PropertiesWidget::createSpinBox(const Properties::Param& param, std::size_t index)
	{
		const ValueType type = param.value.type();
		auto* box = new QSpinBox(m_form);
		double number = 0;
		int lo = isUnsignedType(type) ? 0 : std::numeric_limits<int>::min();
		// The type's own limits apply until the attributes replace them: 0 to 65535 for UInt16.
		int hi = type == ValueType::UInt16 ? 65535 : std::numeric_limits<int>::max();
		if (numberOf(attributeOf(param, "min"), number))
			lo = static_cast<int>(std::max<double>(std::ceil(number), std::numeric_limits<int>::min()));
		if (numberOf(attributeOf(param, "max"), number))
			hi = static_cast<int>(std::min<double>(std::floor(number), std::numeric_limits<int>::max()));
		// A maximum below the minimum is raised to it, which leaves a single selectable value.
		box->setRange(lo, std::max(lo, hi));
		// The step is cut to an integer, so 2.7 becomes 2; anything below 1 would become 0 and is
		// ignored.
		if (numberOf(attributeOf(param, "step"), number) && number >= 1)
			box->setSingleStep(static_cast<int>(number));
		// Without this, typing 120 would report the values 1, 12 and 120 as three edits.
		box->setKeyboardTracking(false);
		connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this, [this, index](int) { onEdited(index); });
		return box;
	}

	QWidget* PropertiesWidget::createDoubleSpinBox(const Properties::Param& param, std::size_t index)
	{
		auto* box = new QDoubleSpinBox(m_form);
		double number = 0;
		double lo = -1e12;
		double hi = 1e12;
		if (numberOf(attributeOf(param, "min"), number))
			lo = number;
		if (numberOf(attributeOf(param, "max"), number))
			hi = number;
		// Four decimals unless the attribute names a count from 0 to 12. Rounding in the display
		// does not touch the stored value: 0.123456 shows as 0.1235 but is read back as loaded
		// until the user edits it.
		int decimals = 4;
		if (numberOf(attributeOf(param, "decimals"), number) && number >= 0 && number <= 12)
			decimals = static_cast<int>(number);
		// Decimals go first because the box rounds its limits to them. At the default of two
		// decimals a minimum of 0.0005 would become 0.
		box->setDecimals(decimals);
		box->setRange(lo, std::max(lo, hi));
		if (numberOf(attributeOf(param, "step"), number) && number > 0)
			box->setSingleStep(number);
		box->setKeyboardTracking(false);
		connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this, index](double) { onEdited(index); });
		return box;
	}

	// Each item shows a name and carries the parameter value as its data. Names "Off, Low, High"
	// with keys "0, 5, 10" carry 0, 5 and 10; without keys, integers carry 0, 1 and 2, and texts
	// carry the names themselves.
	QWidget* PropertiesWidget::createComboBox(const Properties::Param& param, bool integerKeys, std::size_t index)
	{
		auto* box = new QComboBox(m_form);
		const auto names = listOf(attributeOf(param, "values"));
		const auto keys = listOf(attributeOf(param, "keys"));
		for (std::size_t i = 0; i < names.size(); ++i)
		{
			QVariant data;
			if (integerKeys)
			{
				// The position stands in for a key that is missing or is not a number.
				long long key = static_cast<long long>(i);
				if (i < keys.size())
				{
					double k = 0;
					if (numberOf(keys[i], k))
						key = static_cast<long long>(std::llround(k));
				}
				// Stored as qlonglong, the same type setControlValue searches for and
				// readControlValue converts back.
				data = QVariant(static_cast<qlonglong>(key));
			}
			else
				data = QVariant(QString::fromStdString(i < keys.size() ? keys[i] : names[i]));
			box->addItem(QString::fromStdString(names[i]), data);
		}
		connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this, index](int) { onEdited(index); });
		return box;
	}

	QLineEdit* PropertiesWidget::createLineEdit(QWidget* parent, std::size_t index)
	{
		auto* edit = new QLineEdit(parent);
		connect(edit, &QLineEdit::editingFinished, this, [this, index, edit]() {
			// editingFinished also fires when the focus leaves an unchanged field. Clearing the
			// flag makes Return followed by a loss of focus report one edit, not two.
			if (edit->isModified())
			{
				edit->setModified(false);
				onEdited(index);
			}
		});
		return edit;
	}

	QWidget* PropertiesWidget::createPathRow(Entry& entry, std::size_t index)
	{
		auto* row = new QWidget(m_form);
		auto* rowLayout = new QHBoxLayout(row);
		rowLayout->setContentsMargins(0, 0, 0, 0);
		QLineEdit* edit = createLineEdit(row, index);
		auto* browse = new QToolButton(row);
		browse->setText(QStringLiteral("..."));
		rowLayout->addWidget(edit);
		rowLayout->addWidget(browse);
		const QString key = QString::fromStdString("PropertiesWidget/" + entry.path);
		connect(browse, &QToolButton::clicked, this, [this, index, edit, key]() {
			const QString path = QtHelpers::getOpenFilename(m_dialogParent ? m_dialogParent : this, key, tr("Choose file"));
			if (path.isEmpty())
				return;
			edit->setText(path);
			// setText does not emit editingFinished and clears the modified flag, so the chosen
			// path has to be reported here.
			onEdited(index);
		});
		entry.control = edit;
		return row;
	}

	void PropertiesWidget::addRow(QFormLayout* form, const Properties::Param& param, QWidget* rowWidget)
	{
		const std::string tooltip = attributeOf(param, "tooltip");
		if (!tooltip.empty())
			rowWidget->setToolTip(QString::fromStdString(tooltip));
		std::string label = attributeOf(param, "label");
		if (label.empty())
			label = param.key;
		auto* labelWidget = new QLabel(QString::fromStdString(label), m_form);
		if (!tooltip.empty())
			labelWidget->setToolTip(QString::fromStdString(tooltip));
		form->addRow(labelWidget, rowWidget);
	}

	void PropertiesWidget::setControlValue(Entry& entry, const Properties::Value& value)
	{
		// The flag is restored, not cleared, because this also runs in the middle of
		// setProperties. Clearing it there would let the remaining controls report edits during
		// the build.
		const bool wasLoading = m_loading;
		m_loading = true;
		switch (entry.kind)
		{
		case ControlKind::Check:
		{
			bool v = false;
			value.get(v);
			QtHelpers::setSilent(static_cast<QCheckBox*>(entry.control), v);
			break;
		}
		case ControlKind::Spin:
		{
			int v = 0;
			value.get(v);
			QtHelpers::setSilent(static_cast<QSpinBox*>(entry.control), v);
			break;
		}
		case ControlKind::DoubleSpin:
		{
			double v = 0;
			value.get(v);
			QtHelpers::setSilent(static_cast<QDoubleSpinBox*>(entry.control), v);
			break;
		}
		case ControlKind::IntCombo:
		case ControlKind::TextCombo:
		{
			auto* box = static_cast<QComboBox*>(entry.control);
			QVariant data;
			QString text;
			if (entry.kind == ControlKind::IntCombo)
			{
				long long v = 0;
				value.get(v);
				data = QVariant(static_cast<qlonglong>(v));
				text = QString::number(v);
			}
			else
			{
				std::string v;
				value.get(v);
				data = QVariant(QString::fromStdString(v));
				text = QString::fromStdString(v);
			}
			// Items are matched by their data, not by the shown name.
			int found = box->findData(data);
			if (found < 0)
			{
				// A value the list does not name is kept selectable, so it survives a read-back.
				const QSignalBlocker blocker(box);
				box->addItem(text, data);
				found = box->count() - 1;
			}
			QtHelpers::setSilent(box, found);
			break;
		}
		case ControlKind::Line:
		case ControlKind::Path:
		case ControlKind::NumbersText:
		{
			std::string v;
			value.get(v);
			auto* edit = static_cast<QLineEdit*>(entry.control);
			QtHelpers::setSilent(edit, QString::fromStdString(v));
			edit->setModified(false);
			break;
		}
		}
		// The control now shows a loaded value, so reading back takes it from m_block.
		entry.edited = false;
		m_loading = wasLoading;
	}

	// Converts the control's content to the type of `original`. Returns false and leaves `out`
	// alone when there is no such value, as with a combo box without a current item or a vector
	// text that does not parse.
	bool PropertiesWidget::readControlValue(const Entry& entry, const Properties::Value& original, Properties::Value& out) const
	{
		switch (entry.kind)
		{
		case ControlKind::Check:
			out = Properties::Value(static_cast<QCheckBox*>(entry.control)->isChecked());
			return true;
		case ControlKind::Spin:
		{
			const auto v = integerValue(original.type(), static_cast<QSpinBox*>(entry.control)->value());
			if (v)
				out = *v;
			return v.has_value();
		}
		case ControlKind::DoubleSpin:
			out = Properties::Value(static_cast<QDoubleSpinBox*>(entry.control)->value());
			return true;
		case ControlKind::IntCombo:
		{
			const QVariant data = static_cast<QComboBox*>(entry.control)->currentData();
			if (!data.isValid())
				return false;
			const auto v = integerValue(original.type(), data.toLongLong());
			if (v)
				out = *v;
			return v.has_value();
		}
		case ControlKind::TextCombo:
		{
			const QVariant data = static_cast<QComboBox*>(entry.control)->currentData();
			if (!data.isValid())
				return false;
			out = Properties::Value(data.toString().toStdString());
			return true;
		}
		case ControlKind::Line:
		case ControlKind::Path:
			out = Properties::Value(static_cast<QLineEdit*>(entry.control)->text().toStdString());
			return true;
		case ControlKind::NumbersText:
		{
			const auto v = parsedValue(original.type(), static_cast<QLineEdit*>(entry.control)->text().toStdString());
			if (v)
				out = *v;
			return v.has_value();
		}
		}
		return false;
	}

	void PropertiesWidget::onEdited(std::size_t index)
	{
		if (m_loading || index >= m_entries.size())
			return;
		m_entries[index].edited = true;
		// A copy, because a slot may call setProperties, which destroys the entries while the
		// signal is still being delivered.
		const std::string path = m_entries[index].path;
		emit parameterChanged(path);
	}

	void PropertiesWidget::updateControls(const Properties& values)
	{
		for (auto& entry : m_entries)
		{
			const Properties* source = blockAt(values, entry.blockIndices);
			Properties* loaded = blockAt(m_block, entry.blockIndices);
			if (!source || !loaded)
				continue;
			const Properties::Param* p = source->findParam(entry.key);
			if (!p)
				continue;
			// m_block has to follow the control: the entry no longer counts as edited, so
			// configuration would otherwise give back the old value.
			loaded->setParamValue(entry.key, p->value);
			setControlValue(entry, p->value);
		}
	}

	// Applies the edited entries to a copy of the loaded block and merges that copy into the
	// target. An edit that cannot be converted is passed over, so the parameter keeps its loaded
	// value.
	void PropertiesWidget::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Properties current = m_block;
		for (const auto& entry : m_entries)
		{
			if (!entry.edited)
				continue;
			Properties* block = blockAt(current, entry.blockIndices);
			if (!block)
				continue;
			const Properties::Param* p = block->findParam(entry.key);
			if (!p)
				continue;
			Properties::Value value;
			if (readControlValue(entry, p->value, value))
				block->setParamValue(entry.key, value);
		}
		properties->copyFrom(current, Properties::CopyKeepName | Properties::CopyMerge);
	}

	Properties PropertiesWidget::values() const
	{
		Properties result;
		configuration(&result);
		return result;
	}

	QWidget* PropertiesWidget::control(const std::string& path) const
	{
		for (const auto& entry : m_entries)
			if (entry.path == path)
				return entry.control;
		return nullptr;
	}

	std::vector<std::string> PropertiesWidget::controlPaths() const
	{
		// A block's own parameters come before those of its sub-blocks, as buildBlock adds them.
		std::vector<std::string> paths;
		for (const auto& entry : m_entries)
			paths.push_back(entry.path);
		return paths;
	}
}
