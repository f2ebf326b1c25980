// The 3-vector editor: layout by orientation, the value and its change signal, silent setting,
// and values kept exactly beyond what its boxes show.
#include "host/core/QtHelpers.h"
#include "host/gui/Vec3Widget.h"

#include "support/GuiTestApp.h"

#include <QBoxLayout>
#include <QDoubleSpinBox>
#include <QSignalBlocker>

#include <gtest/gtest.h>

#include <vector>

using namespace Quellmar;

TEST(Vec3WidgetGui, OrientationValueAndChangeSignal)
{
	Quellmar::Test::guiApp();
	for (Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical})
	{
		Vec3Widget widget(orientation);
		auto* layout = qobject_cast<QBoxLayout*>(widget.layout());
		ASSERT_TRUE(layout);
		EXPECT_EQ(layout->direction(), orientation == Qt::Horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
		EXPECT_EQ(layout->count(), 3);
		EXPECT_EQ(widget.value(), Eigen::Vector3d::Zero());
		EXPECT_EQ(widget.spinBox(3), nullptr);

		std::vector<Eigen::Vector3d> emitted;
		QObject::connect(&widget, &Vec3Widget::valueChanged, [&](Eigen::Vector3d v) { emitted.push_back(v); });
		widget.setValue(Eigen::Vector3d(1, -2, 3));
		ASSERT_EQ(emitted.size(), 1u);
		EXPECT_EQ(emitted[0], Eigen::Vector3d(1, -2, 3));
		widget.setValue(Eigen::Vector3d(1, -2, 3));   // unchanged: no signal
		EXPECT_EQ(emitted.size(), 1u);

		// A user edit of one component changes only that component.
		widget.spinBox(2)->setValue(7.5);
		ASSERT_EQ(emitted.size(), 2u);
		EXPECT_EQ(emitted[1], Eigen::Vector3d(1, -2, 7.5));
		EXPECT_EQ(widget.value(), Eigen::Vector3d(1, -2, 7.5));
	}
}

TEST(Vec3WidgetGui, SetSilentKeepsValuesExactlyAndUnclamped)
{
	Quellmar::Test::guiApp();
	Vec3Widget widget(Qt::Horizontal);
	int emitted = 0;
	QObject::connect(&widget, &Vec3Widget::valueChanged, [&](Eigen::Vector3d) { ++emitted; });
	const Eigen::Vector3d precise(0.123456789, -1e7, 12345.6789);
	QtHelpers::setSilent(&widget, precise);
	EXPECT_EQ(emitted, 0);
	EXPECT_EQ(widget.value(), precise);   // more decimals than shown, far beyond any small range
	EXPECT_NEAR(widget.spinBox(0)->value(), 0.123, 1e-12);
	EXPECT_EQ(widget.spinBox(1)->value(), -1e7);
	EXPECT_FALSE(widget.signalsBlocked());
	{
		const QSignalBlocker blocker(&widget);
		QtHelpers::setSilent(&widget, precise);
		EXPECT_TRUE(widget.signalsBlocked());
	}
	EXPECT_FALSE(widget.signalsBlocked());
	QtHelpers::setSilent(static_cast<Vec3Widget*>(nullptr), precise);

	// Editing one component keeps the others exact.
	widget.spinBox(1)->setValue(4.0);
	EXPECT_EQ(emitted, 1);
	EXPECT_EQ(widget.value(), Eigen::Vector3d(0.123456789, 4.0, 12345.6789));

	// Fewer decimals or a narrower range do not lose the value either.
	widget.setDecimals(1);
	widget.setRange(-1.0, 1.0);
	EXPECT_EQ(widget.value(), Eigen::Vector3d(0.123456789, 4.0, 12345.6789));
	EXPECT_EQ(emitted, 1);
}
