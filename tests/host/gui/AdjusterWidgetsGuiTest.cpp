/*
 * Drives two input widgets from code and through their child controls, recording the signals they
 * send. What matters is that the parts stay in step and that one change is announced once,
 * although setting one control also updates another.
 */
#include "host/gui/ColorPickerWidget.h"
#include "host/gui/DoubleAdjusterWidget.h"

#include "support/GuiTestApp.h"

#include <QDoubleSpinBox>
#include <QSlider>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Quellmar;

TEST(ColorPickerWidgetGui, AnnouncesEveryChangeOnce)
{
	Quellmar::Test::guiApp();
	ColorPickerWidget picker;
	std::vector<QColor> seen;
	QObject::connect(&picker, &ColorPickerWidget::colorChanged, [&seen](const QColor& c) { seen.push_back(c); });
	picker.setColor(QColor(10, 20, 30));
	// Neither a repeated colour nor an invalid one is a change, so a single signal is recorded for
	// the three calls.
	picker.setColor(QColor(10, 20, 30));
	picker.setColor(QColor());
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(picker.redBox()->value(), 10);
	EXPECT_EQ(picker.blueBox()->value(), 30);
	// Edits in the boxes are changes of the colour.
	picker.greenBox()->setValue(200);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen.back(), QColor(10, 200, 30));
	picker.opacitySlider()->setValue(100);
	EXPECT_EQ(picker.color().alpha(), 100);
	// Without the slider, alpha stays as it is.
	EXPECT_TRUE(picker.isOpacitySliderShown());
	picker.showOpacitySlider(false);
	EXPECT_FALSE(picker.isOpacitySliderShown());
	picker.redBox()->setValue(99);
	EXPECT_EQ(picker.color(), QColor(99, 200, 30, 100));
}

TEST(DoubleAdjusterWidgetGui, SpinBoxAndSliderInStepWithinTheRange)
{
	Quellmar::Test::guiApp();
	// The slider counts steps from the minimum: (10.0 - 0.1) / 0.1 gives positions 0 to 99.
	DoubleAdjusterWidget adjuster(0.1, 10.0, 0.1);
	EXPECT_DOUBLE_EQ(adjuster.spinBox()->minimum(), 0.1);
	EXPECT_DOUBLE_EQ(adjuster.spinBox()->maximum(), 10.0);
	EXPECT_EQ(adjuster.slider()->minimum(), 0);
	EXPECT_EQ(adjuster.slider()->maximum(), 99);
	std::vector<double> seen;
	QObject::connect(&adjuster, &DoubleAdjusterWidget::valueChanged, [&seen](double v) { seen.push_back(v); });
	// Values outside the range are clamped. One between two steps is kept exactly, and the slider
	// shows the step above: 0.15 lies half a step over the minimum and is expected at 1.
	const struct
	{
		double value;
		double kept;
		int slider;
	} cases[] = {{1.0, 1.0, 9}, {0.15, 0.15, 1}, {10.0, 10.0, 99}, {0.1, 0.1, 0}, {-4.0, 0.1, 0}, {25.0, 10.0, 99}, {2.34, 2.34, 23}};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.value);
		adjuster.setValue(c.value);
		EXPECT_DOUBLE_EQ(adjuster.value(), c.kept);
		EXPECT_EQ(adjuster.slider()->value(), c.slider);
		EXPECT_DOUBLE_EQ(seen.back(), c.kept);
	}
	// Moving the slider sets the value of that step, once.
	const std::size_t before = seen.size();
	// Position 49 stands for 0.1 + 49 * 0.1 = 5.0.
	adjuster.slider()->setValue(49);
	EXPECT_NEAR(adjuster.value(), 5.0, 1e-9);
	EXPECT_EQ(seen.size(), before + 1);
	// NaN cannot be ordered against the limits, so it is ignored and the old value stays.
	adjuster.setValue(std::nan(""));
	EXPECT_NEAR(adjuster.value(), 5.0, 1e-9);
}
