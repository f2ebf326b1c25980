// The host's tracking-sequence renderer, its display options and their editor.
#include "host/core/Properties.h"
#include "host/gui/DisplayWidget.h"
#include "host/gui/GlTrackingSequence.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/TrackingSequenceDisplayOptionsWidget.h"
#include "host/tracking/TrackingSequence.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace GlTrackingSequenceGuiTests
{
	// A pure translation. Products of such matrices just add their offsets, so the expected
	// positions in the tests can be read off as sums.
	Eigen::Matrix4d glShift(double x, double y = 0.0, double z = 0.0)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
		return m;
	}

	/// Pixels of the picture close to a colour.
	int glPixelsNear(const QImage& picture, const QColor& color, int tolerance = 40)
	{
		// The distance is the sum of the three channel differences and must stay strictly below
		// the tolerance: with the default of 40, a pixel of (240, 240, 10) is 15 + 15 + 10 = 40
		// away from yellow and is not counted.
		int count = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
			{
				const QColor c = picture.pixelColor(x, y);
				if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) + std::abs(c.blue() - color.blue()) < tolerance)
					++count;
			}
		return count;
	}

	// Adds nothing to the base class, so the update count that the editor test reads is the one
	// DisplayWidget keeps itself.
	class TestDisplay : public DisplayWidget
	{
	};
}
using namespace GlTrackingSequenceGuiTests;

TEST(GlTrackingSequenceGui, DisplayOptionsHoldTheEightKeysInOrderWithTheirDefaults)
{
	GlTrackingSequence::DisplayOptions options;
	EXPECT_EQ(options.id(), "GlTrackingSequenceDisplayOptions");
	std::vector<std::string> keys;
	// The names are collected in the order in which the options return them, so the comparison
	// below fails on a reordered key as well as on a missing or extra one.
	for (const ParameterBase* p : options.parameters())
		keys.push_back(p->name());
	EXPECT_EQ(keys, (std::vector<std::string>{"showZeroQuality", "medianSkip", "indicatorType", "indicatorVisibility", "indicatorScale",
						"indicatorColor", "lineWidth", "colorOption"}));
	EXPECT_TRUE(options.showZeroQuality.value());
	EXPECT_FALSE(options.medianSkip.value());
	EXPECT_EQ(options.indicatorType.value(), GlTrackingSequence::None);
	EXPECT_EQ(options.indicatorVisibility.value(), 0);
	EXPECT_EQ(options.indicatorScale.value(), 1.0);
	EXPECT_EQ(options.indicatorColor.value(), Eigen::Vector3d(0.25, 0.41, 0.95));
	EXPECT_EQ(options.lineWidth.value(), 1.0);
	EXPECT_EQ(options.colorOption.value(), 0);
	// The position of a name in this list matters: Coordinate System comes third, and the editor
	// test expects that type at index 2 of its combo box.
	EXPECT_EQ(options.indicatorType.attribute("values"), "None, Camera Cone, Coordinate System");

	// round trip, copies and inequality in any one value
	options.indicatorType.setValue(GlTrackingSequence::CameraCone);
	options.indicatorColor.setValue(Eigen::Vector3d(1, 0, 0));
	Properties block;
	options.configuration(&block);
	// Starts from the defaults, so the changed type and colour can reach it through the property
	// block alone.
	GlTrackingSequence::DisplayOptions read;
	read.configure(&block);
	EXPECT_TRUE(read == options);
	auto copy = options.clone();
	EXPECT_TRUE(copy->equals(options));
	read.lineWidth.setValue(2.0);
	EXPECT_FALSE(read == options);
	EXPECT_FALSE(read.equals(options));
}

// Each case stores one bad value and one good neighbour in a block. Reading it must log exactly
// one error with the key in single quotes, leave the bad key at its default and still take the
// neighbour.
TEST(GlTrackingSequenceGui, DisplayOptionsRefuseUnusableValuesNamingTheKeyAndReadTheRest)
{
	struct Case
	{
		std::string key;
		std::function<void(Properties&)> set;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	// The values cover integers outside the accepted range on either side, text where a number or
	// flag belongs, NaN and infinity, a negative scale, a colour with one NaN component and a
	// scalar in place of a vector.
	const std::vector<Case> cases = {
		{"indicatorType", [](Properties& p) { p.setParam("indicatorType", 3); }},
		{"indicatorType", [](Properties& p) { p.setParam("indicatorType", -1); }},
		{"indicatorType", [](Properties& p) { p.setParam("indicatorType", std::string("cone")); }},
		{"indicatorVisibility", [](Properties& p) { p.setParam("indicatorVisibility", 2); }},
		{"colorOption", [](Properties& p) { p.setParam("colorOption", 7); }},
		{"indicatorScale", [nan](Properties& p) { p.setParam("indicatorScale", nan); }},
		{"indicatorScale", [](Properties& p) { p.setParam("indicatorScale", -1.0); }},
		{"lineWidth", [inf](Properties& p) { p.setParam("lineWidth", inf); }},
		{"lineWidth", [](Properties& p) { p.setParam("lineWidth", std::string("thick")); }},
		{"indicatorColor", [nan](Properties& p) { p.setParam("indicatorColor", Eigen::Vector3d(0.1, nan, 0.2)); }},
		{"indicatorColor", [](Properties& p) { p.setParam("indicatorColor", 0.5); }},
		{"showZeroQuality", [](Properties& p) { p.setParam("showZeroQuality", 5); }},
		{"medianSkip", [](Properties& p) { p.setParam("medianSkip", std::string("maybe")); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.key);
		GlTrackingSequence::DisplayOptions options;
		const GlTrackingSequence::DisplayOptions before(options);
		Properties block;
		c.set(block);
		// The neighbour has to be a different key from the one under test. With lineWidth for
		// every case, the 3.0 would overwrite the bad line width and no error would be logged.
		block.setParam(c.key == "lineWidth" ? "indicatorScale" : "lineWidth", 3.0);   // a usable neighbour is read
		// Opened just before the read, so the errors counted below come from configure().
		Quellmar::Test::LogCapture log;
		options.configure(&block);
		const auto errors = log.atLeast(Log::Error);
		// Stops the test here on a wrong count, because the next check indexes the first error.
		ASSERT_EQ(errors.size(), 1u) << log.dump();
		EXPECT_NE(errors[0].message.find("'" + c.key + "'"), std::string::npos) << errors[0].message;
		EXPECT_EQ(options.parameter(c.key) ? 1 : 0, 1);
		// Defaults plus the neighbour's 3.0: equality shows both that the bad value changed
		// nothing and that the good one arrived.
		GlTrackingSequence::DisplayOptions expected(before);
		(c.key == "lineWidth" ? expected.indicatorScale : expected.lineWidth).setValue(3.0);
		EXPECT_TRUE(options == expected);
	}
}

TEST(GlTrackingSequenceGui, PathRunsThroughCalibratedRegisteredPositionsHonouringTheOptions)
{
	Quellmar::Test::guiApp();
	TrackingSequence ts("tool");
	// Six samples at x = 0, 10, ... 50. Sample 2 has quality zero and sample 4 has NaN, so x = 20
	// and x = 40 are the ones that vanish once zero quality is hidden.
	for (int i = 0; i < 6; ++i)
		ts.add(glShift(10.0 * i), i, i == 2 ? 0.0 : (i == 4 ? std::nan("") : 1.0));
	// Calibration contributes y = 1 and registration z = 5, offsets the raw samples lack, so a
	// path point at y = 1 and z = 5 shows that both were applied.
	ts.setCalibration(glShift(0, 1, 0));
	ts.setMatrix(glShift(0, 0, 5));
	GlTrackingSequence gl(ts);

	// Checks y and z of each point on every call and returns the x values, which identify the
	// samples that were kept.
	auto xs = [&gl] {
		std::vector<double> result;
		for (const Eigen::Vector3d& p : gl.pathPoints())
		{
			EXPECT_EQ(p.y(), 1.0);
			EXPECT_EQ(p.z(), 5.0);
			result.push_back(p.x());
		}
		return result;
	};
	EXPECT_EQ(xs(), (std::vector<double>{0, 10, 20, 30, 40, 50}));
	gl.displayOptions().showZeroQuality.setValue(false);
	EXPECT_EQ(xs(), (std::vector<double>{0, 10, 30, 50})) << "zero and NaN quality left out";

	// a single outlier vanishes with the median filter
	gl.displayOptions().showZeroQuality.setValue(true);
	// With the calibration added, this sample would lie at y = 101. The loop below finds y = 1
	// throughout, so the outlier must not reach the path.
	ts.setRawMatrix(3, glShift(30, 100, 0));
	gl.displayOptions().medianSkip.setValue(true);
	for (const Eigen::Vector3d& p : gl.pathPoints())
		EXPECT_EQ(p.y(), 1.0);

	// indicators: none by default, then at the focus, then thinned over every sample
	EXPECT_TRUE(gl.indicatorPoses().empty());
	gl.displayOptions().indicatorType.setValue(GlTrackingSequence::CoordinateSystem);
	// The last of the six samples, so its indicator belongs at (50, 1, 5).
	ts.setFocus(5);
	ASSERT_EQ(gl.indicatorPoses().size(), 1u);
	EXPECT_TRUE(gl.indicatorPoses()[0].isApprox(glShift(0, 0, 5) * glShift(50) * glShift(0, 1, 0)));
	ts.setFocus(17);
	EXPECT_TRUE(gl.indicatorPoses().empty()) << "a focus out of range shows no indicator";
	// Brings the sequence to 500 samples. The count of poses must then stay within the limit, yet
	// not fall below half of it, so thinning may not discard too much.
	for (int i = 6; i < 500; ++i)
		ts.add(glShift(i), i, 1.0);
	gl.displayOptions().indicatorVisibility.setValue(GlTrackingSequence::EverySample);
	EXPECT_LE(gl.indicatorPoses().size(), static_cast<std::size_t>(GlTrackingSequence::maxIndicators));
	EXPECT_GE(gl.indicatorPoses().size(), static_cast<std::size_t>(GlTrackingSequence::maxIndicators / 2));
}

TEST(GlTrackingSequenceGui, GeometryFollowsChangesFromAnyThreadAndIsReadOnlyWhenOutOfDate)
{
	Quellmar::Test::guiApp();
	auto ts = std::make_unique<TrackingSequence>("tool");
	GlTrackingSequence gl(*ts);
	EXPECT_TRUE(gl.pathPoints().empty());
	// Read after the first pathPoints() call, so any build that call made is already included and
	// later counts are relative to it.
	const int rebuilds = gl.rebuildCount();
	gl.pathPoints();
	gl.bounds();
	EXPECT_EQ(gl.rebuildCount(), rebuilds) << "nothing changed";

	// The samples come from another thread, which is joined before the renderer is asked again, so
	// all 100 of them must be in the next path.
	std::thread writer([&] {
		for (int i = 0; i < 100; ++i)
			ts->add(glShift(i), i, 1.0);
	});
	writer.join();
	EXPECT_TRUE(gl.needsUpdate());
	EXPECT_EQ(gl.pathPoints().size(), 100u);
	EXPECT_FALSE(gl.needsUpdate());

	ts->setMatrix(glShift(0, 0, 1));   // registration
	EXPECT_TRUE(gl.needsUpdate());
	EXPECT_EQ(gl.pathPoints().front().z(), 1.0);
	gl.setNeedsUpdate(true);
	gl.pathPoints();
	// The three rebuilds are one for the 100 added samples together, one for the new registration
	// matrix and one for the explicit request. Asking needsUpdate() does not add to the count.
	EXPECT_EQ(gl.rebuildCount(), rebuilds + 3);

	// the sequence goes first: the renderer draws nothing and stays usable
	ts.reset();
	EXPECT_EQ(gl.trackingSequence(), nullptr);
	EXPECT_TRUE(gl.pathPoints().empty());
	EXPECT_TRUE(gl.bounds().isEmpty());
}

TEST(GlTrackingSequenceGui, CustomOptionsArePointedAtAndLetGoWhenDestroyed)
{
	Quellmar::Test::guiApp();
	TrackingSequence ts("tool");
	// The zero quality of this sample is what makes the path drop from two points to one when
	// showZeroQuality is switched off.
	ts.add(glShift(1), 0, 0.0);
	ts.add(glShift(2), 1, 1.0);
	GlTrackingSequence a(ts);
	GlTrackingSequence b(ts);
	// The test keeps ownership of the shared options. The renderers merely point at them, so
	// destroying them has to reset the pointer in both.
	auto shared = std::make_unique<GlTrackingSequence::DisplayOptions>();
	a.setCustomDisplayOptions(shared.get());
	b.setCustomDisplayOptions(shared.get());
	EXPECT_EQ(&a.displayOptions(), shared.get());
	EXPECT_EQ(a.pathPoints().size(), 2u);
	shared->showZeroQuality.setValue(false);
	EXPECT_EQ(a.pathPoints().size(), 1u) << "an edit of the shared options reaches every renderer";
	EXPECT_EQ(b.pathPoints().size(), 1u);
	EXPECT_EQ(a.ownDisplayOptions().showZeroQuality.value(), true) << "not copied";

	shared.reset();
	EXPECT_EQ(a.customDisplayOptions(), nullptr);
	EXPECT_EQ(&b.displayOptions(), &b.ownDisplayOptions());
	// Back to two points: the renderer's own options still show zero quality, and the path follows
	// the switch without a further call.
	EXPECT_EQ(a.pathPoints().size(), 2u);
	a.setCustomDisplayOptions(nullptr);
	EXPECT_EQ(&a.displayOptions(), &a.ownDisplayOptions());
}

TEST(GlTrackingSequenceGui, DrawsPathAndIndicatorInTheThreeDViewOnly)
{
	Quellmar::Test::guiApp();
	TrackingSequence ts("tool");
	// Runs to 40 inclusive, so the last sample is at a full turn and closes the ellipse, whose
	// half axes are 60 and 30.
	for (int i = 0; i <= 40; ++i)
	{
		const double a = i * 2 * M_PI / 40;
		ts.add(glShift(60 * std::cos(a), 30 * std::sin(a), 0), i, 1.0);
	}
	ts.setFocus(40);
	GlTrackingSequence gl(ts);
	gl.displayOptions().lineWidth.setValue(3.0);
	gl.displayOptions().indicatorColor.setValue(Eigen::Vector3d(1.0, 1.0, 0.0));   // yellow path
	gl.displayOptions().indicatorType.setValue(GlTrackingSequence::CoordinateSystem);

	ImageView3D view;
	view.resize(400, 300);
	view.addObject(&gl);
	const QImage picture = view.grab().toImage();
	EXPECT_GT(glPixelsNear(picture, QColor(255, 255, 0)), 200) << "the ellipse";
	EXPECT_GT(glPixelsNear(picture, QColor(235, 60, 60)), 10) << "the x axis of the triad";

	gl.displayOptions().indicatorType.setValue(GlTrackingSequence::CameraCone);
	// A line width of zero turns the path off, while the cone is still drawn in the indicator
	// colour. Yellow pixels must therefore drop below a quarter but not disappear.
	gl.displayOptions().lineWidth.setValue(0.0);
	const QImage cone = view.grab().toImage();
	EXPECT_LT(glPixelsNear(cone, QColor(255, 255, 0)), glPixelsNear(picture, QColor(255, 255, 0)) / 4) << "no path, only the cone";
	EXPECT_GT(glPixelsNear(cone, QColor(255, 255, 0)), 5) << "the cone's edges";
	view.removeObject(&gl);

	// a 2D view draws nothing of it
	ImageView2D view2d;
	view2d.resize(200, 200);
	// Taken before the object is added, as the reference that the later picture must match
	// exactly.
	const QImage empty = view2d.grab().toImage();
	view2d.addObject(&gl);
	EXPECT_EQ(view2d.grab().toImage(), empty);
	view2d.removeObject(&gl);
}

TEST(GlTrackingSequenceGui, EditorEditsInPlaceFollowsOutsideChangesAndSurvivesTheOptions)
{
	Quellmar::Test::guiApp();
	auto options = std::make_unique<GlTrackingSequence::DisplayOptions>();
	// Differs from the default type, so index 2 in the combo box shows that the editor took its
	// state from these options.
	options->indicatorType.setValue(GlTrackingSequence::CoordinateSystem);
	TestDisplay display;
	const GlTrackingSequence::DisplayOptions before(*options);
	TrackingSequenceDisplayOptionsWidget widget(*options, display);
	EXPECT_TRUE(*options == before) << "building the editor changes nothing";
	EXPECT_EQ(widget.indicatorTypeBox()->currentIndex(), 2);
	EXPECT_TRUE(widget.showZeroQualityBox()->isChecked());
	EXPECT_EQ(widget.lineWidthBox()->value(), 1.0);

	// Baseline for the four edits below, made through line width, colour option, zero quality and
	// colour. Each should cause at least one display update; more are allowed.
	const int updates = display.updateCount();
	widget.lineWidthBox()->setValue(4.0);
	EXPECT_EQ(options->lineWidth.value(), 4.0);
	widget.colorOptionBox()->setCurrentIndex(1);
	EXPECT_EQ(options->colorOption.value(), GlTrackingSequence::QualityColor);
	widget.showZeroQualityBox()->setChecked(false);
	EXPECT_FALSE(options->showZeroQuality.value());
	widget.setIndicatorColor(QColor(255, 0, 0));
	// Colour channels are scaled from 0..255 to 0..1, so 255 becomes exactly 1.
	EXPECT_EQ(options->indicatorColor.value(), Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(widget.indicatorColorButton()->text(), "#ff0000");
	EXPECT_GE(display.updateCount(), updates + 4);

	// Changed on the options directly and not through the editor. The boxes must follow without
	// any refresh call.
	options->indicatorScale.setValue(2.5);
	options->indicatorVisibility.setValue(GlTrackingSequence::EverySample);
	EXPECT_EQ(widget.indicatorScaleBox()->value(), 2.5);
	EXPECT_EQ(widget.indicatorVisibilityBox()->currentIndex(), 1);

	// The options go before their editor, which must then report null and disable itself. Its
	// boxes still exist and can be set.
	options.reset();
	EXPECT_EQ(widget.displayOptions(), nullptr);
	EXPECT_FALSE(widget.isEnabled());
	widget.lineWidthBox()->setValue(2.0);   // reaches nothing
}
