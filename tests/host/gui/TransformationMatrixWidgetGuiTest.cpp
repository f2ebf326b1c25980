// The matrix editor: user edits announce the matrix, setting it announces nothing, the flags
// decide which cells are editable and which buttons exist, and bad matrices are refused.
#include "host/gui/TransformationMatrixWidget.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <vector>

using namespace Quellmar;

namespace TransformationMatrixWidgetTests
{
	// Builds a rigid pose by multiplying a translation onto a rotation of 0.3 rad about z. In this
	// order the translation is not rotated, so the fourth column reads (10, -20, 30.5) and cell
	// (0, 3) must show 10.
	Eigen::Matrix4d samplePose()
	{
		Eigen::Affine3d pose = Eigen::Translation3d(10.0, -20.0, 30.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ());
		return pose.matrix();
	}
}

using namespace TransformationMatrixWidgetTests;

TEST(TransformationMatrixWidgetGui, SettingShowsWithoutSignalAndUserEditsAnnounce)
{
	Quellmar::Test::guiApp();
	TransformationMatrixWidget widget(samplePose(), nullptr, 1, "Tracker", "Image", 3, 14);
	std::vector<Eigen::Matrix4d> announced;
	QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged, [&](const Eigen::Matrix4d& m) { announced.push_back(m); });

	EXPECT_TRUE(widget.matrix().isApprox(samplePose()));
	EXPECT_DOUBLE_EQ(widget.cell(0, 3)->value(), 10.0);
	EXPECT_EQ(widget.caption()->text(), QString("Tracker \u2192 Image"));

	Eigen::Matrix4d other = Eigen::Matrix4d::Identity();
	other(1, 3) = 7.25;
	EXPECT_TRUE(widget.setMatrix(other));
	EXPECT_TRUE(announced.empty());
	EXPECT_DOUBLE_EQ(widget.cell(1, 3)->value(), 7.25);
	EXPECT_EQ(widget.matrix(), other);

	// A user edit of one field announces the whole matrix once.
	widget.cell(2, 3)->setValue(-4.5);
	ASSERT_EQ(announced.size(), 1u);
	// The signal carries the full matrix, so the expected one keeps 7.25 in (1, 3) from the silent
	// set and differs from it only in the edited cell.
	Eigen::Matrix4d expected = other;
	expected(2, 3) = -4.5;
	EXPECT_EQ(announced.back(), expected);
	EXPECT_EQ(widget.matrix(), expected);

	// The buttons of the option flags: identity and invert announce, invert really inverts.
	ASSERT_NE(widget.invertButton(), nullptr);
	widget.invertButton()->click();
	ASSERT_EQ(announced.size(), 2u);
	// The translation (0, 7.25, -4.5) becomes (0, -7.25, 4.5) in the inverse, and multiplying both
	// must give identity, with 1e-12 left for rounding.
	EXPECT_TRUE((announced.back() * expected).isIdentity(1e-12));
	ASSERT_NE(widget.identityButton(), nullptr);
	widget.identityButton()->click();
	ASSERT_EQ(announced.size(), 3u);
	EXPECT_TRUE(announced.back().isIdentity());
}

TEST(TransformationMatrixWidgetGui, FlagsDecideEditableCellsAndButtons)
{
	Quellmar::Test::guiApp();
	struct Case
	{
		int typeFlags;
		int optionFlags;
		bool rotationEditable;
		bool translationEditable;
		bool buttons;
	};
	// Type flag 1 opens the rotation cells, 2 the translation cells and 3 both. Option value 14
	// brings the buttons, while 0 and 1 leave their pointers null.
	const Case cases[] = {
		{3, 0, true, true, false},
		{1, 0, true, false, false},
		{2, 14, false, true, true},
		{3, 1, false, false, false},   // read-only wins over the type flags
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "type " << c.typeFlags << " options " << c.optionFlags);
		TransformationMatrixWidget widget(Eigen::Matrix4d::Identity(), nullptr, 0, "", "", c.typeFlags, c.optionFlags);
		EXPECT_EQ(!widget.cell(1, 1)->isReadOnly(), c.rotationEditable);
		EXPECT_EQ(!widget.cell(0, 3)->isReadOnly(), c.translationEditable);
		// The bottom row stays read-only even with type flags 3, since user edits must not break
		// the homogeneous row 0 0 0 1.
		for (int column = 0; column < 4; ++column)
			EXPECT_TRUE(widget.cell(3, column)->isReadOnly());
		EXPECT_EQ(widget.identityButton() != nullptr, c.buttons);
		EXPECT_EQ(widget.invertButton() != nullptr, c.buttons);
		EXPECT_EQ(widget.copyButton() != nullptr, c.buttons);
		// Two empty frame names give an empty caption, not a lone arrow.
		EXPECT_TRUE(widget.caption()->text().isEmpty());
	}
	// Valid rows are 0 to 3; a cell outside them is a null pointer, which callers have to check.
	EXPECT_EQ(TransformationMatrixWidget().cell(4, 0), nullptr);
}

TEST(TransformationMatrixWidgetGui, BadMatricesAndTextsAreRefused)
{
	Quellmar::Test::guiApp();
	Quellmar::Test::LogCapture log;
	TransformationMatrixWidget widget(samplePose(), nullptr, 1, "World", "Camera", 3, 14);
	int announced = 0;
	QObject::connect(&widget, &TransformationMatrixWidget::matrixChanged, [&](const Eigen::Matrix4d&) { ++announced; });

	Eigen::Matrix4d bad = Eigen::Matrix4d::Identity();
	bad(0, 0) = std::numeric_limits<double>::quiet_NaN();
	EXPECT_FALSE(widget.setMatrix(bad));
	bad(0, 0) = std::numeric_limits<double>::infinity();
	EXPECT_FALSE(widget.setMatrix(bad));
	// A refused matrix leaves the earlier one in place, and each of the two refusals logs one
	// error.
	EXPECT_TRUE(widget.matrix().isApprox(samplePose()));
	EXPECT_EQ(log.atLeast(Log::Error).size(), 2u);

	// A singular matrix is not inverted.
	Eigen::Matrix4d singular = Eigen::Matrix4d::Zero();
	// Setting checks only that the entries are finite, so the zero matrix is accepted. Inversion
	// is where it fails, and then neither the matrix nor the signal count changes.
	ASSERT_TRUE(widget.setMatrix(singular));
	widget.invertButton()->click();
	EXPECT_EQ(announced, 0);
	EXPECT_EQ(widget.matrix(), singular);

	// Copy and paste go through the clipboard text; bad texts are refused.
	ASSERT_TRUE(widget.setMatrix(samplePose()));
	widget.copyButton()->click();
	// Identity overwrites the pose silently, so the paste must bring it back and accounts for the
	// single announcement.
	ASSERT_TRUE(widget.setMatrix(Eigen::Matrix4d::Identity()));
	widget.pasteButton()->click();
	EXPECT_EQ(announced, 1);
	// The comparison is exact, so the copied text has to carry enough digits to restore values
	// such as cos 0.3 bit for bit.
	EXPECT_EQ(widget.matrix(), samplePose());

	Eigen::Matrix4d read;
	// Text is refused when it has too few numbers, a value that is not finite, or a token that is
	// no number, even if there are sixteen tokens.
	EXPECT_FALSE(TransformationMatrixWidget::fromText("1 2 3", read));
	EXPECT_FALSE(TransformationMatrixWidget::fromText("1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 nan", read));
	EXPECT_FALSE(TransformationMatrixWidget::fromText("1 0 0 0 0 1 0 0 0 0 1 0 0 0 x 1", read));
	// Commas, semicolons and blanks all separate numbers, which fill the matrix row by row: the
	// twelfth, 7, lands in (2, 3).
	EXPECT_TRUE(TransformationMatrixWidget::fromText("1,0,0,5; 0 1 0 6 0 0 1 7 0 0 0 1", read));
	EXPECT_DOUBLE_EQ(read(2, 3), 7.0);
	QApplication::clipboard()->setText("no matrix");
	widget.pasteButton()->click();
	EXPECT_EQ(announced, 1);
}
