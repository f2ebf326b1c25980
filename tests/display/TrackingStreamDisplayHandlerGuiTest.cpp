// The tracking stream display handler on the host's real 3D views: records, views, history
// modes, conventions, vanished instruments, deletion and the transfer rate of a fast stream.
#include "display/TrackingStreamDisplayHandler.h"
#include "display/TrackingStreamDisplayOptions.h"
#include "display/TrackingStreamDisplayOptionsWidget.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/GlobalSettings.h"
#include "host/gui/GlTrackingSequence.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/MainWindowBase.h"
#include "host/tracking/TrackingSequence.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "simulated/FakeImageTrackingStreamGroup.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/TrackingStreamData.h"

#include "support/GuiTestApp.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <QApplication>
#include <QDockWidget>
#include <QFont>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using Options = TrackingStreamDisplayOptions;
using Record = TrackingStreamDisplayHandler::ViewAndGlSequences;

namespace TrackingStreamDisplayHandlerGuiTests
{
	Eigen::Matrix4d displayShift(double x, double y = 0.0, double z = 0.0)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
		return m;
	}

	bool displayListsObject(const GUI::View& view, const GUI::ViewObject* object)
	{
		return std::find(view.objects().begin(), view.objects().end(), object) != view.objects().end();
	}

	/// A tracking stream that announces its deletion at the start of its destructor, while it
	/// is whole, and then waits until the test lets it go on (at most 10 s). A hook may run in
	/// `devices()`, which a transfer calls on the GUI thread.
	class AnnouncingTrackingStream : public Quellmar::Test::TestTrackingStream
	{
	public:
		~AnnouncingTrackingStream() override
		{
			closeForDestruction();
			announceDeletion();
			{
				std::unique_lock<std::mutex> lock(mutex);
				announced = true;
				changed.notify_all();
				changed.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
			}
		}

		std::vector<TrackingInstrument> devices() const override
		{
			std::vector<TrackingInstrument> list = TestTrackingStream::devices();
			if (std::function<void()> hook = std::exchange(onDevices, nullptr))
				hook();
			return list;
		}

		/// The test lets the destructor go on.
		void release()
		{
			std::lock_guard<std::mutex> lock(mutex);
			released = true;
			changed.notify_all();
		}

		mutable std::function<void()> onDevices;
		std::mutex mutex;
		std::condition_variable changed;
		bool announced = false;   // guarded by mutex
		bool released = false;    // guarded by mutex
	};

	class TrackingStreamDisplayHandlerGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			GlobalSettings::setFolder(m_settings.path().toStdString());
			stream = std::make_unique<Quellmar::Test::TestTrackingStream>();
			stream->addInstruments(2);
			handler = std::make_unique<TrackingStreamDisplayHandler>();
			view = std::make_unique<ImageView3D>();
			view->resize(320, 240);
		}
		void TearDown() override
		{
			handler.reset();
			stream.reset();
			GlobalSettings::setFolder("");
		}

		Options& options() { return stream->components().getOrCreate<Options>(); }
		void removeCalibrations()
		{
			if (auto* calibration = stream->components().get<InstrumentCalibrationDataComponent>())
				stream->components().remove(calibration);
		}

		/// Emits one packet: instrument i gets displayShift(x + i), the quality and the time stamp.
		void emitPacket(double x, double quality, std::uint64_t timestamp, std::vector<std::string> ids = {"tool0", "tool1"})
		{
			std::vector<TrackingInstrument> instruments;
			for (std::size_t i = 0; i < ids.size(); ++i)
				instruments.emplace_back(TrackerID(ids[i], "", ""), displayShift(x + static_cast<double>(i)), quality, timestamp);
			stream->signalNewData.emitSignal(std::make_shared<TrackingStreamData>(stream.get(), instruments));
		}

		/// Waits for the transfer that follows the packets emitted so far.
		void transfer(Record& record)
		{
			const auto before = record.statistics().transfers;
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return record.statistics().transfers > before; }));
		}

		Record& shown()
		{
			handler->show(stream.get(), *view);
			Record* record = handler->record(stream.get());
			EXPECT_NE(record, nullptr);
			return *record;
		}

		std::unique_ptr<Quellmar::Test::TestTrackingStream> stream;
		std::unique_ptr<TrackingStreamDisplayHandler> handler;
		std::unique_ptr<ImageView3D> view;

	private:
		QTemporaryDir m_settings;
	};
}
using namespace TrackingStreamDisplayHandlerGuiTests;

TEST_F(TrackingStreamDisplayHandlerGui, TwoDViewsAreRefusedAndASecondThreeDViewSharesTheRenderers)
{
	ImageView2D view2d;
	EXPECT_TRUE(handler->handlesType(stream.get()));
	EXPECT_FALSE(handler->handlesType(nullptr));
	EXPECT_FALSE(handler->canBeShownInView(stream.get(), view2d));
	EXPECT_TRUE(handler->canBeShownInView(stream.get(), *view));
	handler->show(stream.get(), view2d);
	EXPECT_TRUE(handler->records().empty());

	Record& record = shown();
	emitPacket(0, 1.0, 1);
	transfer(record);
	GlTrackingSequence* gl = record.glTrackingSequence("tool0");
	ASSERT_NE(gl, nullptr);
	EXPECT_EQ(gl->customDisplayOptions(), &options().sequenceDisplayOptions);
	EXPECT_TRUE(displayListsObject(*view, gl));

	ImageView3D second;
	handler->show(stream.get(), second);
	handler->show(stream.get(), second);
	EXPECT_EQ(handler->records().size(), 1u);
	EXPECT_TRUE(displayListsObject(second, gl));
	EXPECT_EQ(std::count(second.objects().begin(), second.objects().end(), gl), 1);

	handler->hide(stream.get(), *view);
	EXPECT_FALSE(displayListsObject(*view, gl));
	EXPECT_TRUE(displayListsObject(second, gl)) << "the other view keeps drawing";
	EXPECT_EQ(handler->records().size(), 1u) << "hiding keeps the record";

	// hidden everywhere the record still fills; showing again brings back the whole history
	handler->onViewDeleted(second);
	EXPECT_FALSE(displayListsObject(second, gl));
	for (int i = 1; i <= 3; ++i)
		emitPacket(i, 1.0, 1 + i);
	transfer(record);
	handler->show(stream.get(), *view);
	EXPECT_TRUE(displayListsObject(*view, gl));
	EXPECT_EQ(record.trackingSequence("tool0")->size(), 4);
}

TEST_F(TrackingStreamDisplayHandlerGui, HistoryModesKeepWhatTheyShould)
{
	Record& record = shown();
	const double nan = std::numeric_limits<double>::quiet_NaN();

	// Limited: the newest historyLength samples
	options().trackingHistory.setValue(Options::TrackingHistory::Limited);
	options().historyLength.setValue(100);
	for (int i = 0; i < 250; ++i)
		emitPacket(i, 1.0, static_cast<std::uint64_t>(i));
	transfer(record);
	TrackingSequence* ts = record.trackingSequence("tool0");
	ASSERT_NE(ts, nullptr);
	ASSERT_EQ(ts->size(), 100);
	EXPECT_EQ(ts->timestamp(0), 150.0);
	EXPECT_EQ(ts->timestamp(99), 249.0);
	EXPECT_EQ(ts->focus(), 99) << "the focus sits on the newest entry";

	// Infinite: invalid samples repeat the previous pose; on an empty sequence they are skipped
	options().trackingHistory.setValue(Options::TrackingHistory::Infinite);
	emitPacket(500, 0.0, 300);
	emitPacket(501, nan, 301);
	emitPacket(502, -1.0, 302);
	emitPacket(503, 0.5, 303);
	transfer(record);
	ASSERT_EQ(ts->size(), 104);
	for (int i = 100; i < 103; ++i)
		EXPECT_EQ(ts->rawMatrix(i)(0, 3), 249.0) << i;
	EXPECT_EQ(ts->timestamp(101), 301.0);
	EXPECT_TRUE(std::isnan(ts->quality(101)));
	EXPECT_EQ(ts->rawMatrix(103)(0, 3), 503.0);
	emitPacket(0, 0.0, 400, {"tool0", "tool1", "fresh"});
	stream->store().create(TrackerID("fresh", "", ""), true);
	transfer(record);
	EXPECT_EQ(record.trackingSequence("fresh")->size(), 0) << "an invalid first sample adds nothing";

	// None: one entry; its pose changes only with a valid sample
	options().trackingHistory.setValue(Options::TrackingHistory::None);
	emitPacket(600, 0.0, 500, {"tool0", "tool1", "fresh"});
	emitPacket(601, 0.0, 501, {"tool0", "tool1", "fresh"});
	transfer(record);
	EXPECT_EQ(ts->size(), 1);
	EXPECT_EQ(ts->rawMatrix(0)(0, 3), 150.0) << "entry 0 (the oldest) stays, and quality 0 keeps its pose";
	EXPECT_EQ(ts->timestamp(0), 501.0);
	EXPECT_EQ(ts->quality(0), 0.0);
	TrackingSequence* fresh = record.trackingSequence("fresh");
	ASSERT_EQ(fresh->size(), 1) << "a first sample is taken whatever its quality";
	EXPECT_EQ(fresh->rawMatrix(0)(0, 3), 603.0);
	emitPacket(700, 0.9, 600, {"tool0", "tool1", "fresh"});
	transfer(record);
	EXPECT_EQ(ts->size(), 1);
	EXPECT_EQ(ts->rawMatrix(0)(0, 3), 700.0);
	EXPECT_EQ(ts->quality(0), 0.9);
	EXPECT_EQ(ts->focus(), 0);
}

TEST_F(TrackingStreamDisplayHandlerGui, VanishedInstrumentsLoseSequenceAndRenderer)
{
	Record& record = shown();
	emitPacket(0, 1.0, 1);
	transfer(record);
	GlTrackingSequence* gl = record.glTrackingSequence("tool1");
	ASSERT_NE(gl, nullptr);
	EXPECT_EQ(record.sequenceCount(), 2u);
	EXPECT_EQ(record.trackingSequence("tool2"), nullptr);

	stream->emitSignals(stream->store().remove("tool1"));
	emitPacket(1, 1.0, 2, {"tool0"});
	transfer(record);
	EXPECT_EQ(record.trackingSequence("tool1"), nullptr);
	EXPECT_EQ(record.glTrackingSequence("tool1"), nullptr);
	EXPECT_EQ(record.sequenceCount(), 1u);
	EXPECT_FALSE(displayListsObject(*view, gl));
	EXPECT_EQ(view->objects().size(), 1u);
}

TEST_F(TrackingStreamDisplayHandlerGui, ConventionsApplyCalibrationAndRegistration)
{
	Record& record = shown();
	const Eigen::Matrix4d registration = displayShift(0, 0, 50);
	const Eigen::Matrix4d spatial = displayShift(0, 7, 0);
	stream->setMatrix(registration);
	struct Case
	{
		Options::MatrixConvention convention;
		bool component;        ///< the stream has a calibration component
		bool calibrated;       ///< it holds a calibration for tool0
		bool expectRegistration;
		bool expectCalibration;
	};
	using C = Options::MatrixConvention;
	const std::vector<Case> cases = {
		{C::RawMatrix, true, true, false, false},
		{C::CalibrationOnly, true, true, false, true},
		{C::RegistrationOnly, true, true, true, false},
		{C::CalibrationAndRegistration, true, true, true, true},
		{C::CalibrationAndRegistration, false, false, true, false},
		{C::CalibrationOnly, false, false, false, false},
		{C::RawMatrix, false, false, false, false},
	};
	std::uint64_t t = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(static_cast<int>(c.convention) * 10 + (c.component ? 1 : 0));
		removeCalibrations();
		if (c.component)
		{
			auto& calibration = stream->components().getOrCreate<InstrumentCalibrationDataComponent>();
			if (c.calibrated)
				calibration.setCalibration("tool0", spatial, 0.25);
		}
		options().matrixConvention.setValue(c.convention);
		emitPacket(1, 1.0, ++t);
		transfer(record);
		TrackingSequence* ts = record.trackingSequence("tool0");
		EXPECT_TRUE(ts->matrix().isApprox(c.expectRegistration ? registration : Eigen::Matrix4d::Identity()));
		EXPECT_TRUE(ts->calibration().isApprox(c.expectCalibration ? spatial : Eigen::Matrix4d::Identity()));
		EXPECT_EQ(ts->temporalOffset(), c.expectCalibration ? 0.25 : 0.0);
		// what the renderer draws: registration * raw * calibration
		const auto points = record.glTrackingSequence("tool0")->pathPoints();
		ASSERT_FALSE(points.empty());
		EXPECT_EQ(points.back(), Eigen::Vector3d(1, c.expectCalibration ? 7 : 0, c.expectRegistration ? 50 : 0));
	}

	// a component without a calibration for the instrument keeps what the sequence has
	removeCalibrations();
	stream->components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("tool0", spatial, 0.5);
	options().matrixConvention.setValue(C::CalibrationOnly);
	emitPacket(1, 1.0, ++t);
	transfer(record);
	removeCalibrations();
	stream->components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("other", displayShift(1), 1.0);
	options().matrixConvention.setValue(C::CalibrationOnly);
	emitPacket(1, 1.0, ++t);
	transfer(record);
	EXPECT_TRUE(record.trackingSequence("tool0")->calibration().isApprox(spatial));
	EXPECT_EQ(record.trackingSequence("tool0")->temporalOffset(), 0.5);

	// a changed registration reaches every sequence at the next transfer
	options().matrixConvention.setValue(C::RegistrationOnly);
	stream->setMatrix(displayShift(0, 0, -3));
	emitPacket(1, 1.0, ++t);
	transfer(record);
	for (const char* id : {"tool0", "tool1"})
		EXPECT_TRUE(record.trackingSequence(id)->matrix().isApprox(displayShift(0, 0, -3))) << id;
}

TEST_F(TrackingStreamDisplayHandlerGui, DeletedStreamAndDestroyedHandlerTakeTheirRenderersOutOfTheViews)
{
	Record& record = shown();
	emitPacket(0, 1.0, 1);
	transfer(record);
	EXPECT_EQ(view->objects().size(), 2u);

	// the stream goes: its record and renderers with it
	stream.reset();
	EXPECT_TRUE(handler->records().empty());
	EXPECT_TRUE(view->objects().empty());
	view->grab();   // draws without touching anything freed

	// the handler goes while a stream still emits: the views are emptied and nothing reaches it
	stream = std::make_unique<Quellmar::Test::TestTrackingStream>();
	stream->addInstruments(2);
	Record& again = shown();
	emitPacket(0, 1.0, 1);
	transfer(again);
	EXPECT_EQ(view->objects().size(), 2u);
	emitPacket(1, 1.0, 2);   // a transfer is pending when the handler goes
	handler.reset();
	EXPECT_TRUE(view->objects().empty());
	emitPacket(2, 1.0, 3);
	Quellmar::Test::waitFor([] { return false; }, std::chrono::milliseconds(200));
	view->grab();
}

TEST_F(TrackingStreamDisplayHandlerGui, FastStreamIsTransferredAtMostFifteenTimesPerSecondAndItsLastPacketDrawn)
{
	options().trackingHistory.setValue(Options::TrackingHistory::None);
	Record& record = shown();
	const auto start = std::chrono::steady_clock::now();
	stream->startProducing(1000.0);
	// Two seconds, and as many packets as make the transfers' bound tell (a busy machine produces
	// them more slowly).
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2000) && stream->packetsProduced() > 200; },
		std::chrono::seconds(60)));
	stream->stopProducing();
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	const auto packets = stream->packetsProduced();
	// the transfer that follows the last packet
	ASSERT_TRUE(Quellmar::Test::waitFor([&] {
		TrackingSequence* ts = record.trackingSequence("tool0");
		return ts && ts->size() == 1 && ts->timestamp(0) == static_cast<double>(packets - 1);
	}));
	const auto stats = record.statistics();
	EXPECT_EQ(stats.packets, packets);
	EXPECT_GT(packets, 200u);
	EXPECT_LE(static_cast<double>(stats.transfers), 15.0 * seconds + 2.0) << stats.transfers << " transfers in " << seconds << " s";
	EXPECT_GE(stats.transfers, 2u);
	EXPECT_EQ(stats.droppedSamples, 0u);
	// The last packet's pose is drawn for an instrument it tracked: instrument i has quality 0 (its
	// pose kept from before) in packets n with (n + i) mod 1000 == 0, so not both in one packet.
	const std::uint64_t last = packets - 1;
	const char* const tracked = (last + 1) % 1000 == 0 ? "tool0" : "tool1";
	EXPECT_EQ(record.glTrackingSequence(tracked)->pathPoints().back().x(), static_cast<double>(last)) << tracked;
}

TEST_F(TrackingStreamDisplayHandlerGui, AStreamDeletedOnAnotherThreadIsCutOffAtOnceAndItsRecordGoesOnTheGuiThread)
{
	Record& record = shown();
	emitPacket(0, 1.0, 1);
	transfer(record);
	EXPECT_EQ(view->objects().size(), 2u);
	emitPacket(1, 1.0, 2);   // a transfer is pending while the stream goes
	std::thread deleter([this] { stream.reset(); });
	deleter.join();
	ASSERT_EQ(handler->records().size(), 1u) << "the record waits for the GUI thread";
	EXPECT_EQ(handler->records().begin()->second.stream(), nullptr);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return handler->records().empty(); }));
	EXPECT_TRUE(view->objects().empty());
	view->grab();
}

// A stream deleted on another thread while a transfer uses it: the deletion waits for that
// transfer, and the record is cut off from the stream before the deletion goes on.
TEST_F(TrackingStreamDisplayHandlerGui, ADeletionOnAnotherThreadWaitsForTheTransferUnderWay)
{
	auto announcing = std::make_unique<AnnouncingTrackingStream>();
	AnnouncingTrackingStream* target = announcing.get();
	target->addInstruments(2);
	handler->show(target, *view);
	Record* record = handler->record(target);
	ASSERT_NE(record, nullptr);
	auto emitOn = [&](double x, std::uint64_t timestamp) {
		std::vector<TrackingInstrument> instruments{
			{TrackerID("tool0", "", ""), displayShift(x), 1.0, timestamp}, {TrackerID("tool1", "", ""), displayShift(x + 1), 1.0, timestamp}};
		target->signalNewData.emitSignal(std::make_shared<TrackingStreamData>(target, instruments));
	};
	emitOn(0, 1);
	transfer(*record);
	ASSERT_NE(record->trackingSequence("tool0"), nullptr);

	// The next transfer starts the deletion from inside itself and gives it a second to announce.
	std::thread deleter;
	std::atomic<bool> transferSawAnnouncement{false};
	std::atomic<bool> hookRan{false};
	target->onDevices = [&] {
		deleter = std::thread([&announcing] { announcing.reset(); });
		std::unique_lock<std::mutex> lock(target->mutex);
		transferSawAnnouncement = target->changed.wait_for(lock, std::chrono::seconds(1), [&] { return target->announced; });
		hookRan = true;
	};
	emitOn(1, 2);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return hookRan.load(); }));
	EXPECT_FALSE(transferSawAnnouncement.load()) << "the deletion went on while a transfer used the stream";
	// The transfer has ended: the deletion announced now, and the record no longer knows the stream.
	EXPECT_TRUE(Quellmar::Test::waitFor([&] {
		std::lock_guard<std::mutex> lock(target->mutex);
		return target->announced;
	}));
	EXPECT_TRUE(handler->records().empty() || handler->records().begin()->second.stream() == nullptr);
	target->release();
	deleter.join();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return handler->records().empty(); }));
	EXPECT_TRUE(view->objects().empty());
}

// Tracking substreams removed from a running stream group are deleted on the group's producer
// thread while the display keeps transferring (the substream's own records, the group's, and
// a view shown and hidden meanwhile). Run under the thread sanitizer, this is where a deletion
// that raced with the GUI thread showed.
TEST_F(TrackingStreamDisplayHandlerGui, SubstreamsRemovedFromARunningGroupGoWhileTheDisplayTransfers)
{
	ImageView3D second;   // goes after the group, which may still be shown in it
	FakeImageTrackingStreamGroup group;
	ASSERT_TRUE(group.startAsync().get());
	handler->show(&group, *view);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return handler->record(&group) && handler->record(&group)->statistics().transfers >= 1; }));
	const auto transfersBefore = handler->record(&group)->statistics().transfers;
	auto trackingMembers = [&group] {
		std::vector<TrackingStream*> members;
		for (Stream* member : group.substreams())
			if (auto* tracking = dynamic_cast<TrackingStream*>(member))
				members.push_back(tracking);
		return members;
	};
	for (int round = 0; round < 12; ++round)
	{
		SCOPED_TRACE(round);
		group.addFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Tracking);
		group.addFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Tracking);
		const std::vector<TrackingStream*> members = trackingMembers();
		ASSERT_EQ(members.size(), 2u);
		for (TrackingStream* member : members)
			handler->show(member, *view);
		Record* first = handler->record(members[0]);
		ASSERT_NE(first, nullptr);
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return first->sequenceCount() == 2 && first->statistics().transfers >= 2; }));

		// Both go on the producer's thread at its next frames; the GUI thread keeps working.
		const std::vector<const TrackingStream*> keys(members.begin(), members.end());
		group.removeFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Tracking);
		group.removeFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Tracking);
		bool shownInSecond = false;
		ASSERT_TRUE(Quellmar::Test::waitFor([&] {
			if (shownInSecond)
				handler->hide(&group, second);
			else
				handler->show(&group, second);
			shownInSecond = !shownInSecond;
			return std::none_of(keys.begin(), keys.end(), [&](const TrackingStream* key) { return handler->records().count(key) > 0; });
		}));
		EXPECT_TRUE(trackingMembers().empty());
	}
	EXPECT_EQ(handler->records().size(), 1u) << "the group's own record stays";
	// The group's own record transferred meanwhile (how often depends on the machine's pace).
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return handler->record(&group)->statistics().transfers > transfersBefore; }));
	ASSERT_TRUE(group.closeAsync().get());
	handler->hide(&group, second);
}

// A tracking recording replayed in the main window ("Streaming;Playback", its panel open) at the
// default size on a 1280x1024 screen and at 1280x800: with the replayed stream selected, its
// display options show whole, without a scroll bar either way, above the whole panel.
TEST_F(TrackingStreamDisplayHandlerGui, AReplayedRecordingsDisplayOptionsShowWholeInTheMainWindow)
{
	struct Registry
	{
		Registry()
		{
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
		}
		~Registry() { FactoryRegistry::get().clear(); }
	} registry;
	// The font of an X server without a desktop (the demo host under xvfb-run), not the larger
	// one of the offscreen platform.
	struct Font
	{
		Font() { QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9)); }
		~Font() { QApplication::setFont(before); }
		const QFont before = QApplication::font();
	} font;
	const AlgorithmFactory::Descriptor* playback = FactoryRegistry::get().algorithmDescriptor("Streaming;Playback", false);
	ASSERT_TRUE(playback);

	for (const QSize size : {QSize(1088, 870), QSize(1280, 800)})
	{
		SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
		auto window = std::make_unique<MainWindowBase>();
		window->resize(size);
		window->show();
		OwningDataList recording;
		for (const char* id : {"OscillatingDevice", "SweepDevice"})
		{
			auto sequence = std::make_unique<TrackingSequence>("Fake Tracking Stream recording");
			sequence->setTrackerID(TrackerID(id, "", id));
			for (int n = 0; n < 30; ++n)
				sequence->add(displayShift(n), 10.0 + n / 30.0, 1.0);
			recording.add(std::move(sequence));
		}
		const DataList sequences = window->dataModel()->add(std::move(recording));
		ASSERT_EQ(sequences.size(), 2u);
		window->setSelectedData(sequences);
		Algorithm* player = window->createAlgorithm(playback->id, sequences);
		ASSERT_TRUE(player);
		TrackingStream* replayed = nullptr;
		ASSERT_TRUE(Quellmar::Test::waitFor([&] {
			for (Data* data : window->dataModel()->dataList())
				if (auto* stream = dynamic_cast<TrackingStream*>(data))
					replayed = stream;
			return replayed != nullptr;
		}));
		window->setSelectedData(DataList{replayed});
		auto* options = dynamic_cast<TrackingStreamDisplayOptionsWidget*>(window->displayOptionsWidget());
		ASSERT_TRUE(options);
		auto* optionsScroll = window->displayOptionsDock()->findChild<QScrollArea*>(QStringLiteral("displayOptionsScrollArea"));
		auto* panelScroll = window->panelDock()->findChild<QScrollArea*>(QStringLiteral("panelScrollArea"));
		ASSERT_TRUE(optionsScroll && panelScroll);
		// Laid out at its full size, and its right and bottom edges inside the viewport.
		const auto inside = [](const QScrollArea& scroll, const QWidget& widget) {
			const QPoint corner = widget.mapTo(scroll.viewport(), QPoint(widget.width(), widget.height()));
			return widget.width() >= widget.minimumSizeHint().width() && widget.height() >= widget.sizeHint().height()
				&& corner.x() <= scroll.viewport()->width() && corner.y() <= scroll.viewport()->height();
		};
		QWidget* frame = panelScroll->widget()->findChild<DefaultControllerDecorator*>();
		ASSERT_TRUE(frame);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] {
			return inside(*optionsScroll, *options) && !optionsScroll->horizontalScrollBar()->isVisible() && !optionsScroll->verticalScrollBar()->isVisible()
				&& inside(*panelScroll, *frame) && !panelScroll->verticalScrollBar()->isVisible();
		})) << "options " << options->width() << " x " << options->height() << " in " << optionsScroll->viewport()->width() << " x "
			<< optionsScroll->viewport()->height() << ", panel " << frame->height() << " in " << panelScroll->viewport()->height();
		EXPECT_EQ(window->size(), size);

		window.reset();
		QCoreApplication::processEvents();
	}
}
