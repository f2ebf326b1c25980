/*
 * Checks that a form built from a Properties block shows the right controls and gives the block's
 * values back. Each test calls guiApp() before it creates a widget, fills the form from a block,
 * and then looks at it through control(path), the change signal or the values read back. Three of
 * the tests share sampleBlock(), whose parameters differ in type and attributes; the last one
 * builds a small block of its own.
 */
#include "host/core/Properties.h"
#include "host/gui/PropertiesWidget.h"

#include "support/GuiTestApp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quellmar;

namespace
{
	// The order of the calls matters to the first test, which expects the form to list its
	// controls in the same order.
	Properties sampleBlock()
	{
		Properties p;
		p.setParam("enabled", true);
		p.setParam("count", 7);
		p.setParamAttributes("count", "min: 1, max: 10, step: 3");
		p.setParam("gain", 0.123456789);
		p.setParamAttribute("gain", "label", "Gain factor");
		p.setParamAttribute("gain", "tooltip", "How much to amplify");
		p.setParam("name", std::string("probe"));
		p.setParam("mode", 1);
		p.setParamType("mode", PropertiesDetail::Enumeration);
		// Without keys an entry's position is its value, so the 1 set above selects Slow.
		p.setParamAttribute("mode", "values", "Off, Slow, Fast");
		p.setParam("modality", 4);
		p.setParamType("modality", 8);
		// With keys the stored number is matched against the keys and not the positions: 4 is the
		// third key and selects Ultrasound, though there is no entry at index 4.
		p.setParamAttributes("modality", "values: 'None, X-Ray, Ultrasound', keys: '0, 1, 4'");
		p.setParam("secret", 42);
		p.setParamAttribute("secret", "hidden", "true");
		p.setParam("offset", Eigen::Vector3d(1, 2, 3));
		Properties* sub = p.addSubProperties("Device");
		sub->setParam("port", 18944);
		return p;
	}
}

TEST(PropertiesWidgetGui, BuildsOneControlPerVisibleParameterByTypeAndAttributes)
{
	Quellmar::Test::guiApp();
	const Properties block = sampleBlock();
	PropertiesWidget widget(&block);

	// Nested parameters are addressed as block/parameter. The hidden secret has no path here, yet
	// it stays in the block, as the read-back test shows.
	const std::vector<std::string> expected = {"enabled", "count", "gain", "name", "mode", "modality", "offset", "Device/port"};
	EXPECT_EQ(widget.controlPaths(), expected);
	EXPECT_EQ(widget.control("secret"), nullptr);

	auto* enabled = qobject_cast<QCheckBox*>(widget.control("enabled"));
	ASSERT_TRUE(enabled);
	EXPECT_TRUE(enabled->isChecked());

	auto* count = qobject_cast<QSpinBox*>(widget.control("count"));
	ASSERT_TRUE(count);
	EXPECT_EQ(count->value(), 7);
	EXPECT_EQ(count->minimum(), 1);
	EXPECT_EQ(count->maximum(), 10);
	EXPECT_EQ(count->singleStep(), 3);

	auto* gain = qobject_cast<QDoubleSpinBox*>(widget.control("gain"));
	ASSERT_TRUE(gain);
	EXPECT_EQ(gain->toolTip(), QString("How much to amplify"));
	bool labelFound = false;
	// The test searches the form's labels for the text of the label attribute, since control()
	// gives the spin box and not its caption.
	for (QLabel* label : widget.findChildren<QLabel*>())
		labelFound = labelFound || label->text() == "Gain factor";
	EXPECT_TRUE(labelFound);

	auto* name = qobject_cast<QLineEdit*>(widget.control("name"));
	ASSERT_TRUE(name);
	EXPECT_EQ(name->text(), QString("probe"));

	auto* mode = qobject_cast<QComboBox*>(widget.control("mode"));
	ASSERT_TRUE(mode);
	ASSERT_EQ(mode->count(), 3);
	EXPECT_EQ(mode->currentText(), QString("Slow"));

	auto* modality = qobject_cast<QComboBox*>(widget.control("modality"));
	ASSERT_TRUE(modality);
	EXPECT_EQ(modality->currentText(), QString("Ultrasound"));

	auto* offset = qobject_cast<QLineEdit*>(widget.control("offset"));
	ASSERT_TRUE(offset);
	EXPECT_EQ(offset->text(), QString("1 2 3"));

	EXPECT_TRUE(qobject_cast<QSpinBox*>(widget.control("Device/port")));
	EXPECT_EQ(widget.findChildren<QGroupBox*>().size(), 1);
}

TEST(PropertiesWidgetGui, UserEditsAnnounceTheirPathAndReadBackKeepsUntouchedValuesExactly)
{
	Quellmar::Test::guiApp();
	const Properties block = sampleBlock();
	PropertiesWidget widget(&block);
	std::vector<std::string> spy;
	QObject::connect(&widget, &PropertiesWidget::parameterChanged, [&spy](const std::string& path) { spy.push_back(path); });

	// QSpinBox stops at 99 by default, so 20000 can only arrive if the form has widened the range
	// for a parameter without min and max.
	qobject_cast<QSpinBox*>(widget.control("Device/port"))->setValue(20000);
	qobject_cast<QComboBox*>(widget.control("modality"))->setCurrentIndex(1);
	qobject_cast<QCheckBox*>(widget.control("enabled"))->setChecked(false);
	auto* offset = qobject_cast<QLineEdit*>(widget.control("offset"));
	offset->setText("4 5 6");
	// setText() clears the modified flag and does not emit editingFinished, so both are supplied
	// by hand to look like finished typing.
	offset->setModified(true);
	emit offset->editingFinished();

	const std::vector<std::string> paths = {"Device/port", "modality", "enabled", "offset"};
	EXPECT_EQ(spy, paths);

	Properties out;
	widget.configuration(&out);
	int port = 0;
	ASSERT_TRUE(out.subProperties("Device") && out.subProperties("Device")->param("port", port));
	EXPECT_EQ(port, 20000);
	int modality = -1;
	EXPECT_TRUE(out.param("modality", modality));
	EXPECT_EQ(modality, 1);
	bool enabled = true;
	EXPECT_TRUE(out.param("enabled", enabled));
	EXPECT_FALSE(enabled);
	Eigen::Vector3d v;
	EXPECT_TRUE(out.param("offset", v));
	EXPECT_EQ(v, Eigen::Vector3d(4, 5, 6));
	// The edit holds plain text, so this makes sure that it was parsed back into the parameter's
	// own type and not stored as a string.
	EXPECT_EQ(out.findParam("offset")->value.type(), PropertiesDetail::ValueType::Vector3d);
	// The spin box shows four decimals; the untouched value comes back unrounded.
	double gain = 0;
	EXPECT_TRUE(out.param("gain", gain));
	// The comparison is exact: a value taken from the spin box would be 0.1235.
	EXPECT_EQ(gain, 0.123456789);
	// Hidden values, types and attributes survive the round trip.
	int secret = 0;
	EXPECT_TRUE(out.param("secret", secret));
	EXPECT_EQ(secret, 42);
	EXPECT_EQ(out.paramType("modality"), PropertiesDetail::Enumeration);
}

TEST(PropertiesWidgetGui, LoadingAndUpdatingEmitNothing)
{
	Quellmar::Test::guiApp();
	PropertiesWidget widget;
	int emitted = 0;
	// Connected while the form is still empty, so that signals from the loading itself would be
	// counted too.
	QObject::connect(&widget, &PropertiesWidget::parameterChanged, [&emitted](const std::string&) { ++emitted; });
	const Properties block = sampleBlock();
	widget.setProperties(&block);
	Properties values;
	// 9 lies within 1 to 10 but off the steps 1, 4, 7, 10. A step only governs the arrows, so the
	// box takes 9 as it is.
	values.setParam("count", 9);
	values.setParam("mode", 2);
	values.setParam("unknown", 1);
	widget.updateControls(values);
	EXPECT_EQ(emitted, 0);
	EXPECT_EQ(qobject_cast<QSpinBox*>(widget.control("count"))->value(), 9);
	EXPECT_EQ(qobject_cast<QComboBox*>(widget.control("mode"))->currentText(), QString("Fast"));
	int count = 0;
	EXPECT_TRUE(widget.values().param("count", count));
	EXPECT_EQ(count, 9);
}

TEST(PropertiesWidgetGui, AValueTheEnumerationDoesNotNameSurvivesAndAnEmptyBlockEmptiesTheForm)
{
	Quellmar::Test::guiApp();
	Properties block;
	block.setParam("mode", 7);
	block.setParamType("mode", 8);
	block.setParamAttribute("mode", "values", "A, B");
	PropertiesWidget widget(&block);
	auto* mode = qobject_cast<QComboBox*>(widget.control("mode"));
	ASSERT_TRUE(mode);
	// A and B stand for 0 and 1, so 7 matches neither. The combo box gets a third entry for it,
	// and reading back gives 7 instead of one of the named values.
	EXPECT_EQ(mode->count(), 3);
	int value = 0;
	EXPECT_TRUE(widget.values().param("mode", value));
	EXPECT_EQ(value, 7);

	// A null block is valid input and clears the form, so controls fetched earlier, such as mode,
	// are not to be used after this.
	widget.setProperties(nullptr);
	EXPECT_TRUE(widget.controlPaths().empty());
	EXPECT_TRUE(widget.values().isEmpty());
}
