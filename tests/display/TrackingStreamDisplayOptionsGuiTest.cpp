// The display options of tracking streams: defaults from the global settings, stored form,
// refusal of unusable stored values, and the editor in the display-options panel.
#include "display/TrackingStreamDisplayHandler.h"
#include "display/TrackingStreamDisplayOptions.h"
#include "display/TrackingStreamDisplayOptionsWidget.h"
#include "host/core/DataComponentFactory.h"
#include "host/core/GlobalSettings.h"
#include "host/core/Properties.h"
#include "host/gui/DisplayWidget.h"
#include "host/gui/GlTrackingSequence.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/TrackingSequenceDisplayOptionsWidget.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "stream/StreamSettings.h"
#include "stream/TrackingStreamData.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;
using Options = TrackingStreamDisplayOptions;

namespace TrackingStreamDisplayOptionsGuiTests
{
	/// Points the global settings at an empty folder of its own while alive.
	class SettingsFolder
	{
	public:
		// m_dir is a member, so the temporary directory already exists when this body reads its
		// path.
		SettingsFolder() { GlobalSettings::setFolder(m_dir.path().toStdString()); }
		// The body of a destructor runs before the members are destroyed, so the folder setting is
		// replaced while the directory still exists and QTemporaryDir removes it afterwards.
		~SettingsFolder() { GlobalSettings::setFolder(""); }

	private:
		QTemporaryDir m_dir;
	};

	class TrackingStreamDisplayOptionsGui : public ::testing::Test
	{
	protected:
		void SetUp() override { Quellmar::Test::guiApp(); }
		// GoogleTest builds a new fixture object for each test, so each one gets its own folder
		// and settings changed by one test do not reach the next. As a member it is in place
		// before SetUp and the test body run.
		SettingsFolder settings;
	};
}
using namespace TrackingStreamDisplayOptionsGuiTests;

TEST_F(TrackingStreamDisplayOptionsGui, NewComponentsTakeTheirDefaultsFromTheGlobalSettings)
{
	{
		// Built while the settings folder is still empty, so these are the built-in defaults. The
		// inner scope ends this object before the settings are changed.
		Options options;
		EXPECT_EQ(options.id(), "TrackingStreamDisplayOptions");
		EXPECT_EQ(options.trackingHistory.value(), Options::TrackingHistory::Limited);
		EXPECT_EQ(options.historyLength.value(), 100);
		EXPECT_EQ(options.matrixConvention.value(), Options::MatrixConvention::CalibrationAndRegistration);
		EXPECT_EQ(options.sequenceDisplayOptions.indicatorType.value(), GlTrackingSequence::CoordinateSystem);
		GlTrackingSequence::DisplayOptions table;   // every other embedded value as the renderer's defaults
		table.indicatorType.setValue(GlTrackingSequence::CoordinateSystem);
		EXPECT_TRUE(options.sequenceDisplayOptions == table);
	}
	{
		// The scope destroys this object before the next Options is built, so the new values have
		// to arrive through the global settings. The numbers are the stored forms of the
		// enumerators checked below: history 2 is Infinite, indicator 1 is CameraCone and
		// convention 0 is RawMatrix.
		StreamSettings changed;
		changed.m_trackingStreamHistory.setValue(2);
		changed.m_trackingStreamIndicator.setValue(1);
		changed.m_trackingStreamMatrixConvention.setValue(0);
	}
	Options options;
	EXPECT_EQ(options.trackingHistory.value(), Options::TrackingHistory::Infinite);
	EXPECT_EQ(options.matrixConvention.value(), Options::MatrixConvention::RawMatrix);
	EXPECT_EQ(options.sequenceDisplayOptions.indicatorType.value(), GlTrackingSequence::CameraCone);
	// The length is not among the three settings changed above, so it keeps its default of 100.
	EXPECT_EQ(options.historyLength.value(), 100);
}

TEST_F(TrackingStreamDisplayOptionsGui, StoredFormRoundTripsWithExactKeys)
{
	Options options;
	options.trackingHistory.setValue(Options::TrackingHistory::None);
	options.historyLength.setValue(42);
	options.matrixConvention.setValue(Options::MatrixConvention::RegistrationOnly);
	options.sequenceDisplayOptions.lineWidth.setValue(2.5);
	Properties block;
	options.configuration(&block);
	// Comparing vectors checks the order as well as the names, so renaming, adding or reordering a
	// parameter fails here. The embedded sequence options do not appear in this list because they
	// go into a sub-block of their own.
	EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"trackingHistory", "historyLength", "matrixConvention"}));
	// Starts at a value that None does not have, so the 0 expected below must have been read from
	// the block.
	int raw = -1;
	EXPECT_TRUE(block.param("trackingHistory", raw));
	EXPECT_EQ(raw, 0);
	// Enumerations are stored as integers, not as text, so renumbering the enumerators would
	// change the meaning of blocks already stored.
	EXPECT_EQ(block.findParam("matrixConvention")->value.type(), PropertiesDetail::ValueType::Int);
	ASSERT_EQ(block.subPropertiesCount(), 1);
	const Properties* sequence = block.subProperties("GlTrackingSequenceDisplayOptions");
	ASSERT_NE(sequence, nullptr);
	EXPECT_EQ(sequence->paramNames(), (std::vector<std::string>{"showZeroQuality", "medianSkip", "indicatorType", "indicatorVisibility",
										  "indicatorScale", "indicatorColor", "lineWidth", "colorOption"}));

	// Starts from the defaults, so equality with the edited options shows that the four changed
	// values, the embedded line width among them, travelled through the block.
	Options read;
	read.configure(&block);
	EXPECT_TRUE(read == options);
	EXPECT_TRUE(read.equals(options));
	auto clone = options.clone();
	EXPECT_TRUE(clone->equals(options));
	Properties cloned;
	clone->configuration(&cloned);
	EXPECT_TRUE(cloned == block) << "the clone's parameters, embedded ones included, belong to the clone";
	Options assigned;
	EXPECT_TRUE(assigned.assign(options));
	EXPECT_TRUE(assigned == options);

	// Up to here read equals options with a line width of 2.5, so this single change is what must
	// break the equality.
	read.sequenceDisplayOptions.lineWidth.setValue(1.0);
	EXPECT_FALSE(read == options) << "an embedded value alone makes them unequal";

	// a block without the sub-block changes only the values it holds; a null block nothing
	Options partial;
	Properties top;
	// The expected result is a default object with its length changed from 100 to 7, which the
	// null block that follows must leave as it is.
	top.setParam("historyLength", 7);
	partial.configure(&top);
	partial.configure(nullptr);
	Options expected;
	expected.historyLength.setValue(7);
	EXPECT_TRUE(partial == expected);
}

TEST_F(TrackingStreamDisplayOptionsGui, UnusableStoredValuesAreRefusedNamingTheKey)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case
	{
		std::string key;
		std::function<void(Properties&)> set;
	};
	// The cases mix values out of range with values of the wrong type. A length must be positive
	// and 1e12 is far beyond a 32-bit integer; history 3 is one past Infinite, which is 2. The
	// last two cases put the bad value into the sub-block, and the error must still name the inner
	// key, not the block.
	const std::vector<Case> cases = {
		{"historyLength", [](Properties& p) { p.setParam("historyLength", 0); }},
		{"historyLength", [](Properties& p) { p.setParam("historyLength", -5); }},
		{"historyLength", [](Properties& p) { p.setParam("historyLength", std::string("many")); }},
		{"historyLength", [](Properties& p) { p.setParam("historyLength", 1e12); }},
		{"trackingHistory", [](Properties& p) { p.setParam("trackingHistory", 3); }},
		{"trackingHistory", [](Properties& p) { p.setParam("trackingHistory", std::string("all")); }},
		{"matrixConvention", [](Properties& p) { p.setParam("matrixConvention", 4); }},
		{"matrixConvention", [](Properties& p) { p.setParam("matrixConvention", -1); }},
		{"lineWidth", [nan](Properties& p) { p.subProperties("GlTrackingSequenceDisplayOptions", true)->setParam("lineWidth", nan); }},
		{"indicatorType", [](Properties& p) { p.subProperties("GlTrackingSequenceDisplayOptions", true)->setParam("indicatorType", 9); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.key);
		Options options;
		// An independent copy taken before configure, so the comparison at the end of the round
		// shows that a refused value left nothing changed.
		const Options before(options);
		Properties block;
		c.set(block);
		// Capturing starts after the block is filled, so the messages counted come from configure.
		Quellmar::Test::LogCapture log;
		options.configure(&block);
		const auto errors = log.atLeast(Log::Error);
		// Has to be an ASSERT, because the next line indexes the list and must not run when it is
		// empty. It also demands a single error for each bad value.
		ASSERT_EQ(errors.size(), 1u) << log.dump();
		EXPECT_NE(errors[0].message.find("'" + c.key + "'"), std::string::npos) << errors[0].message;
		EXPECT_TRUE(options == before);
	}
}

TEST_F(TrackingStreamDisplayOptionsGui, ComponentIsRegisteredAndGetOrCreateAddsOnlyOnce)
{
	StreamAlgorithmFactory factory;
	auto created = DataComponentFactory::get().createComponent("TrackingStreamDisplayOptions");
	ASSERT_NE(created, nullptr);
	// A created object is not enough: the cast shows that the name leads to this very type.
	EXPECT_NE(dynamic_cast<Options*>(created.get()), nullptr);

	auto stream = std::make_unique<Quellmar::Test::TestTrackingStream>();
	Options& first = stream->components().getOrCreate<Options>();
	Options& second = stream->components().getOrCreate<Options>();
	// The same address and a component count of 1 together show that the second call found the
	// first component instead of adding or replacing one.
	EXPECT_EQ(&first, &second);
	EXPECT_EQ(stream->components().size(), 1u);
}

TEST_F(TrackingStreamDisplayOptionsGui, EditorShowsTheValuesEnablesTheLengthForLimitedAndPointsRenderersAtTheOptions)
{
	auto stream = std::make_unique<Quellmar::Test::TestTrackingStream>();
	stream->addInstruments(2);
	TrackingStreamDisplayHandler handler;
	ImageView3D view;
	DisplayWidget display;
	EXPECT_EQ(handler.createDisplayOptionsWidget(stream.get(), display, view), nullptr) << "no record yet";
	handler.show(stream.get(), view);
	auto* record = handler.record(stream.get());
	ASSERT_NE(record, nullptr);
	stream->signalNewData.emitSignal(std::make_shared<TrackingStreamData>(stream.get(), stream->instruments()));
	// The sequences are not expected to exist as soon as the signal returns, so the test waits
	// until there is one for each of the two instruments before it asks for tool0.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return record->sequenceCount() == 2; }));
	// a renderer pointed elsewhere is pointed back by the editor
	GlTrackingSequence* gl = record->glTrackingSequence("tool0");
	ASSERT_NE(gl, nullptr);
	gl->setCustomDisplayOptions(nullptr);

	Options& options = stream->components().getOrCreate<Options>();
	// Set to something other than the default 100 before the editor is built, so the 250 found in
	// its length box must come from this stream's options.
	options.historyLength.setValue(250);
	const Options before(options);
	auto widget = handler.createDisplayOptionsWidget(stream.get(), display, view);
	auto* editor = dynamic_cast<TrackingStreamDisplayOptionsWidget*>(widget.get());
	ASSERT_NE(editor, nullptr);
	EXPECT_TRUE(options == before) << "building the editor changes nothing";
	// Renderer and editor share the address of the embedded options, not a copy, which is what
	// lets an edit show without being handed on.
	EXPECT_EQ(gl->customDisplayOptions(), &options.sequenceDisplayOptions);
	EXPECT_EQ(editor->historyBox()->currentIndex(), 1);
	EXPECT_EQ(editor->lengthBox()->value(), 250);
	EXPECT_EQ(editor->conventionBox()->currentIndex(), 3);
	EXPECT_EQ(editor->historyBox()->itemText(2), "Infinite");
	EXPECT_EQ(editor->conventionBox()->itemText(0), "Raw matrix");
	EXPECT_TRUE(editor->lengthBox()->isEnabled());
	ASSERT_NE(editor->sequenceOptionsWidget(), nullptr);
	EXPECT_EQ(editor->sequenceOptionsWidget()->displayOptions(), &options.sequenceDisplayOptions);

	const int updates = display.updateCount();
	// The box starts at 1 (Limited), so 0, 2, 1 makes each step a real change; setting a combo box
	// to its current index emits no change signal. That gives exactly three display updates, and
	// ending on Limited leaves the length box enabled for the edit below.
	for (int index : {0, 2, 1})
	{
		SCOPED_TRACE(index);
		editor->historyBox()->setCurrentIndex(index);
		EXPECT_EQ(static_cast<int>(options.trackingHistory.value()), index);
		EXPECT_EQ(editor->lengthBox()->isEnabled(), index == 1);
		EXPECT_EQ(editor->lengthLabel()->isEnabled(), index == 1);
	}
	EXPECT_EQ(display.updateCount(), updates + 3);
	editor->lengthBox()->setValue(12);
	EXPECT_EQ(options.historyLength.value(), 12);
	editor->conventionBox()->setCurrentIndex(0);
	EXPECT_EQ(options.matrixConvention.value(), Options::MatrixConvention::RawMatrix);
	editor->sequenceOptionsWidget()->lineWidthBox()->setValue(5.0);
	EXPECT_EQ(gl->displayOptions().lineWidth.value(), 5.0) << "edited in place, followed by the renderers";

	// the stream goes before the editor
	stream.reset();
	// The editor must notice that the stream has gone and drop its pointer. The local reference
	// options points into the stream's components, so it must not be used from here on.
	EXPECT_EQ(editor->displayOptions(), nullptr);
	// No expectation follows these two edits: the test passes if the controls can still be changed
	// without options behind them.
	editor->historyBox()->setCurrentIndex(0);
	editor->lengthBox()->setValue(3);
}
