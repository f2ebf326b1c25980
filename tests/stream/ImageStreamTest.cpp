/*
 * Checks how an image stream derives its kind, descriptor and description from the frames emitted
 * on it, and how it holds up when threads overlap. The single-threaded tests build frames with
 * frameOf, push them through emitFrame and read the stream back at once, so the stream must have
 * taken a frame in by the time emitFrame returns. KindRecorder listens alongside and shows which
 * changes of kind were announced. The last two tests add threads: one destroys a stream during a
 * delivery, the other connects and reads while a producer emits.
 */
#include "StreamTestStream.h"

#include "host/core/SignalConnection.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/PassiveStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace
{
	/// An image stream without a worker whose frames the test emits itself.
	class TestImageStream : public Test::PassiveStream<ImageStream>
	{
	public:
		// The name does not show up in describe(): the texts expected below start with the image
		// part or directly with the separator.
		explicit TestImageStream(const std::string& name = "Image stream")
			: PassiveStream(name)
		{
		}

		void emitFrame(std::shared_ptr<const StreamData> frame) { signalNewData.emitSignal(std::move(frame)); }
	};

	/// A frame of one zeroed image per descriptor.
	std::shared_ptr<const ImageStreamData> frameOf(Stream* stream, const std::vector<ImageDescriptor>& descriptors)
	{
		std::vector<std::shared_ptr<const SharedImage>> images;
		for (const auto& descriptor : descriptors)
			images.push_back(std::make_shared<SharedImage>(descriptor));
		// The record is built non-const because setImages changes it, then handed out as pointer
		// to const, the form in which frames are emitted.
		auto frame = std::make_shared<ImageStreamData>(stream);
		frame->setImages(images);
		return frame;
	}

	std::shared_ptr<const ImageStreamData> frameOf(Stream* stream, const ImageDescriptor& descriptor)
	{
		// Naming the vector type selects the overload above. A bare braced descriptor would match
		// this function as well.
		return frameOf(stream, std::vector<ImageDescriptor>{descriptor});
	}

	// Only the slice count varies between these frames: 0 stands for an image without slices, 1
	// for a plain image, more for a volume.
	ImageDescriptor slicesDescriptor(int slices)
	{
		return ImageDescriptor(PixelTypes::UByte, 8, 8, slices);
	}

	/// Records the kinds announced on `signalKindChanged`.
	class KindRecorder
	{
	public:
		explicit KindRecorder(ImageStream& stream)
		{
			// The slot captures this, so a recorder must stay at its address and may not be
			// destroyed while connected.
			m_connection = stream.signalKindChanged.connect([this](Data::Kind kind) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_kinds.push_back(kind);
			});
		}
		// Cuts the connection before the mutex and the list go, since the slot uses both. The
		// tests declare the recorder after the stream, so it is destroyed first and the signal
		// still exists here.
		~KindRecorder() { m_connection->disconnect(); }
		std::vector<Data::Kind> kinds() const
		{
			// Hands out a copy taken under the lock, so the caller compares a list that no later
			// announcement can change.
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_kinds;
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<Data::Kind> m_kinds;
		std::shared_ptr<SignalConnection> m_connection;
	};

	// The tail of describe() for a stream that was not opened. Emitting one frame by hand leaves
	// state and rate as they are, so the same tail fits every case in Describe.
	const std::string g_closedSuffix = " | Closed | 0.0 Hz";
}

TEST(ImageStream, NewStreamDefaults)
{
	TestImageStream stream;
	EXPECT_EQ(stream.kind(), Data::Kind::ImageStream);
	EXPECT_EQ(stream.modality(), Data::Modality::NA);
	EXPECT_EQ(stream.size(), 1);
	// The cast calls size() through the Selectable base; both views must give the same number.
	EXPECT_EQ(static_cast<const Selectable&>(stream).size(), 1);
	EXPECT_TRUE(stream.topDown());
	EXPECT_TRUE(stream.workerThreadRequiresOpenGl());
	EXPECT_EQ(stream.focus(), 0);
	EXPECT_EQ(stream.describe(), " | Closed | 0.0 Hz");
	EXPECT_EQ(stream.currentDescriptor(), ImageDescriptor());

	stream.setStreamModality(Data::Modality::CT);
	EXPECT_EQ(stream.modality(), Data::Modality::CT);
	// Writing the field directly has the same effect as the setter, because modality() reports
	// whatever it holds. Describe relies on this.
	stream.m_streamModality = Data::Modality::MRI;
	EXPECT_EQ(stream.modality(), Data::Modality::MRI);
}

// The kind follows the slice count of the focused image and is announced only when it changes.
TEST(ImageStream, KindFollowsSliceCount)
{
	TestImageStream stream;
	KindRecorder recorder(stream);
	using K = Data::Kind;

	stream.emitFrame(frameOf(&stream, slicesDescriptor(1)));
	// One slice means image stream, which a new stream already is, so there is nothing to
	// announce.
	EXPECT_TRUE(recorder.kinds().empty());

	stream.emitFrame(frameOf(&stream, slicesDescriptor(30)));
	EXPECT_EQ(stream.kind(), K::VolumeStream);
	EXPECT_EQ(recorder.kinds(), std::vector<K>{K::VolumeStream});
	stream.emitFrame(frameOf(&stream, slicesDescriptor(30)));
	stream.emitFrame(frameOf(&stream, slicesDescriptor(5)));
	// Going from 30 to 5 slices is still a volume; a different slice count alone is no change of
	// kind.
	EXPECT_EQ(recorder.kinds(), std::vector<K>{K::VolumeStream});

	// an image without slices leaves the kind as it is
	auto empty = frameOf(&stream, slicesDescriptor(0));
	// Makes sure the zero slice count survived the way into the frame, otherwise the checks below
	// would exercise another case.
	ASSERT_EQ(empty->images()[0]->slices(), 0);
	stream.emitFrame(empty);
	EXPECT_EQ(stream.kind(), K::VolumeStream);
	EXPECT_EQ(stream.currentDescriptor().slices, 0);

	stream.emitFrame(frameOf(&stream, slicesDescriptor(1)));
	EXPECT_EQ(stream.kind(), K::ImageStream);
	// Six frames with 1, 30, 30, 5, 0 and 1 slices give just two announcements.
	EXPECT_EQ((recorder.kinds()), (std::vector<K>{K::VolumeStream, K::ImageStream}));
}

// setKind announces only changes; a kind other than image or volume stream is never switched back.
TEST(ImageStream, SetKind)
{
	TestImageStream stream;
	KindRecorder recorder(stream);
	stream.setKind(Data::Kind::ImageStream);
	EXPECT_TRUE(recorder.kinds().empty());

	stream.setKind(Data::Kind::Stream);
	EXPECT_EQ(stream.kind(), Data::Kind::Stream);
	// These two frames would switch an image stream to volume and back, so any reaction would show
	// up in the recorder.
	stream.emitFrame(frameOf(&stream, slicesDescriptor(30)));
	stream.emitFrame(frameOf(&stream, slicesDescriptor(1)));
	EXPECT_EQ(stream.kind(), Data::Kind::Stream);
	EXPECT_EQ(recorder.kinds(), std::vector<Data::Kind>{Data::Kind::Stream});
	EXPECT_EQ(stream.currentDescriptor().slices, 1) << "the descriptor still follows the frames";

	// a blocked signal announces nothing, the kind changes all the same
	stream.signalKindChanged.setBlocked(true);
	stream.setKind(Data::Kind::VolumeStream);
	stream.signalKindChanged.setBlocked(false);
	EXPECT_EQ(stream.kind(), Data::Kind::VolumeStream);
	// The announcement is dropped rather than held back: unblocking the signal does not deliver it
	// later.
	EXPECT_EQ(recorder.kinds().size(), 1u);
}

// Frames whose focused image does not exist, and records that are not image frames, are ignored.
TEST(ImageStream, IgnoresFramesWithoutTheFocusedImage)
{
	TestImageStream stream;
	KindRecorder recorder(stream);
	const ImageDescriptor small(PixelTypes::UByte, 4, 4);
	const ImageDescriptor volume(PixelTypes::UByte, 4, 4, 8);

	// With two images the valid indices are 0 and 1, so this tries just past the end, far past it
	// and below it. Both images are volumes, so falling back to either of them would show as a
	// changed kind.
	for (int focus : {2, 5, -1})
	{
		SCOPED_TRACE(focus);
		stream.setFocus(focus);
		stream.emitFrame(frameOf(&stream, {volume, volume}));
		EXPECT_EQ(stream.kind(), Data::Kind::ImageStream);
		EXPECT_EQ(stream.currentDescriptor(), ImageDescriptor());
	}
	stream.emitFrame(std::make_shared<ImageStreamData>(&stream));
	stream.emitFrame(std::make_shared<TestStreamData>(&stream, 3));
	EXPECT_EQ(stream.currentDescriptor(), ImageDescriptor());
	EXPECT_TRUE(recorder.kinds().empty());

	// the focus picks the image the stream follows
	stream.setFocus(1);
	stream.emitFrame(frameOf(&stream, {small, volume}));
	EXPECT_EQ(stream.kind(), Data::Kind::VolumeStream);
	EXPECT_EQ(stream.currentDescriptor(), volume);
	stream.setFocus(0);
	// The same pair of images with the focus on the first: its single slice brings the kind back
	// from volume stream.
	stream.emitFrame(frameOf(&stream, {small, volume}));
	EXPECT_EQ(stream.kind(), Data::Kind::ImageStream);
	EXPECT_EQ(stream.currentDescriptor(), small);

	// closing keeps the last descriptor
	ASSERT_TRUE(stream.openAsync().get());
	// get() waits for each asynchronous step, so the descriptor is read after closing has
	// finished.
	ASSERT_TRUE(stream.closeAsync().get());
	EXPECT_EQ(stream.currentDescriptor(), small);
}

// The description of the latest frame's focused image, byte for byte.
TEST(ImageStream, Describe)
{
	struct Case
	{
		const char* name;
		ImageDescriptor descriptor;
		Data::Modality modality;
		// Holds the image part only; the check appends the common suffix.
		std::string expected;
	};
	auto make = [](int type, int w, int h, int s, int c, double sx, double sy, double sz, bool metric) {
		ImageDescriptor d(type, w, h, s, c);
		d.setSpacing(sx, sy, sz, metric);
		return d;
	};
	using M = Data::Modality;
	const int u8 = PixelTypes::UByte;
	// The cases pin these rules. Spacing is written if it is metric or if a relevant axis differs
	// from 1, where z counts for volumes only: 0.5, 2, 7 on a 2D image gives "0.500000 x
	// 2.000000". Equal axes shrink to one number, and so does the resolution of a cube, 128 x 128
	// x 128 becoming "128". Only metric spacing gets "mm", only signed integers are marked as
	// such, and channels appear from two upwards. A modality goes directly before the lower-case
	// noun, without a space.
	const std::vector<Case> cases = {
		{"2D plain", make(u8, 640, 480, 1, 1, 1, 1, 1, false), M::NA, "Image with resolution 640 x 480, 8 bit integer"},
		{"2D isotropic metric", make(u8, 640, 480, 1, 1, 0.2, 0.2, 1, true), M::NA,
		 "Image with resolution 640 x 480, spacing 0.200000 mm, 8 bit integer"},
		{"2D anisotropic metric", make(u8, 640, 480, 1, 1, 0.2, 0.3, 1, true), M::NA,
		 "Image with resolution 640 x 480, spacing 0.200000 x 0.300000 mm, 8 bit integer"},
		{"2D anisotropic", make(u8, 64, 48, 1, 1, 0.5, 2, 7, false), M::NA,
		 "Image with resolution 64 x 48, spacing 0.500000 x 2.000000, 8 bit integer"},
		{"2D metric unit spacing", make(u8, 4, 4, 1, 1, 1, 1, 1, true), M::NA,
		 "Image with resolution 4 x 4, spacing 1.000000 mm, 8 bit integer"},
		{"2D z spacing ignored", make(u8, 4, 4, 1, 1, 1, 1, 3, false), M::NA, "Image with resolution 4 x 4, 8 bit integer"},
		{"float channels", make(PixelTypes::Float, 4, 4, 1, 3, 1, 1, 1, false), M::NA,
		 "Image with resolution 4 x 4, 32 bit float, 3 channels"},
		{"unsigned 16-bit, 2 channels", make(PixelTypes::UShort, 6, 2, 1, 2, 1, 1, 1, false), M::NA,
		 "Image with resolution 6 x 2, 16 bit integer, 2 channels"},
		{"signed 8-bit", make(PixelTypes::Byte, 6, 2, 1, 1, 1, 1, 1, false), M::NA, "Image with resolution 6 x 2, 8 bit signed integer"},
		{"signed 32-bit", make(PixelTypes::Int, 6, 2, 1, 1, 1, 1, 1, false), M::NA, "Image with resolution 6 x 2, 32 bit signed integer"},
		{"unsigned 32-bit", make(PixelTypes::UInt, 6, 2, 1, 1, 1, 1, 1, false), M::NA, "Image with resolution 6 x 2, 32 bit integer"},
		{"2D modality", make(u8, 640, 480, 1, 1, 1, 1, 1, false), M::Ultrasound,
		 "Ultrasoundimage with resolution 640 x 480, 8 bit integer"},
		{"cube volume", make(PixelTypes::Short, 128, 128, 128, 1, 1, 1, 1, false), M::NA,
		 "Volume with resolution 128, 16 bit signed integer"},
		{"volume", make(u8, 256, 256, 64, 1, 1, 1, 1, false), M::NA, "Volume with resolution 256 x 256 x 64, 8 bit integer"},
		{"volume isotropic metric", make(u8, 16, 16, 16, 1, 0.5, 0.5, 0.5, true), M::CT,
		 "CTvolume with resolution 16, spacing 0.500000 mm, 8 bit integer"},
		{"volume anisotropic", make(u8, 16, 8, 4, 1, 0.5, 0.5, 2, false), M::NA,
		 "Volume with resolution 16 x 8 x 4, spacing 0.500000 x 0.500000 x 2.000000, 8 bit integer"},
		{"volume metric unit spacing", make(u8, 4, 4, 2, 4, 1, 1, 1, true), M::NA,
		 "Volume with resolution 4 x 4 x 2, spacing 1.000000 mm, 8 bit integer, 4 channels"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A new stream per case keeps kind and descriptor of the previous case out of the text.
		TestImageStream stream;
		stream.m_streamModality = c.modality;
		stream.emitFrame(frameOf(&stream, c.descriptor));
		// Stops here if the frame altered the descriptor, so that a mismatch below points to
		// describe() itself.
		ASSERT_EQ(stream.currentDescriptor(), c.descriptor);
		EXPECT_EQ(stream.describe(), c.expected + g_closedSuffix);
	}

	// a frame whose image has the default descriptor reads like no frame at all
	TestImageStream stream;
	stream.emitFrame(frameOf(&stream, ImageDescriptor()));
	EXPECT_EQ(stream.describe(), g_closedSuffix);
	EXPECT_EQ(stream.kind(), Data::Kind::ImageStream);
}

// The stream's own frame slot goes first in the destructor: a frame still being delivered on
// another thread holds the destruction back before any part of the image stream is gone.
TEST(ImageStream, DestructionWaitsForAFrameInDelivery)
{
	auto stream = std::make_unique<TestImageStream>();
	// A promise can be fulfilled only once, so exactly one frame may reach the slot below; a
	// second set_value would throw.
	std::promise<void> inConsumer;
	Gate gate;
	auto consumer = stream->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
		inConsumer.set_value();
		gate.pass();
	});
	// The two empty slots are probes: their connections tell whether the signals they belong to
	// still exist.
	auto selectionConnection = stream->signalSelectionChanged.connect([] {});
	auto kindConnection = stream->signalKindChanged.connect([](Data::Kind) {});

	// The frame is built in the capture, on this thread, before the producer starts; the stream
	// itself is captured by reference.
	std::thread producer([&, frame = frameOf(stream.get(), slicesDescriptor(1))] { stream->emitFrame(frame); });
	// The destruction may start only once the slot is running, otherwise there would be no
	// delivery to wait for. The time limit turns a hang into a failure.
	ASSERT_EQ(inConsumer.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

	std::atomic<bool> destroyed{false};
	std::thread destroyer([&] {
		stream.reset();
		// Set only after reset() has returned, that is, after the whole destructor has run.
		destroyed = true;
	});
	// the destructor is held before the signals and the selectable part go
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	// If the destroyer thread starts late, this still holds, so a slow machine cannot make the
	// check fail.
	EXPECT_FALSE(destroyed.load());
	EXPECT_TRUE(kindConnection->isConnected());
	EXPECT_TRUE(selectionConnection->isConnected());

	// The gate must open before the joins: the producer is stuck in its slot until then, and the
	// destroyer waits for the producer.
	gate.open();
	producer.join();
	destroyer.join();
	EXPECT_TRUE(destroyed.load());
	// The connection objects outlive the stream and report the loss of their signals.
	EXPECT_FALSE(kindConnection->isConnected());
	EXPECT_FALSE(selectionConnection->isConnected());
	EXPECT_FALSE(consumer->isConnected());
}

// A producer thread emits frames that switch the kind while the GUI thread connects to
// signalKindChanged, reads the kind and the description and disconnects again.
TEST(ImageStreamConcurrency, ProducerAndGuiThread)
{
	TestImageStream stream;
	// Both frames are built once and emitted again and again, so the producer spends its time on
	// emitting.
	const auto image = frameOf(&stream, slicesDescriptor(1));
	const auto volume = frameOf(&stream, slicesDescriptor(30));
	std::atomic<bool> stop{false};
	std::atomic<int> frames{0};
	std::thread producer([&] {
		while (!stop.load())
		{
			const int n = frames.fetch_add(1);
			// fetch_add returns the old count, so frame 0 is the volume, frame 1 the image and so
			// on: consecutive frames always differ in kind.
			stream.emitFrame(n % 2 == 0 ? volume : image);
		}
	});

	std::atomic<int> announcements{0};
	int rounds = 0;
	int described = 0;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// Runs until there were 300 rounds, an announcement, 100 frames and a description of a frame.
	// If the deadline ends it early, the checks after the loop show what is missing.
	while (rounds < 300 || announcements.load() == 0 || frames.load() < 100 || described == 0)
	{
		if (std::chrono::steady_clock::now() > deadline)
			break;
		++rounds;
		auto connection = stream.signalKindChanged.connect([&](Data::Kind kind) {
			if (kind == Data::Kind::ImageStream || kind == Data::Kind::VolumeStream)
				++announcements;
		});
		// Kind, description and descriptor are read by separate calls and may stem from different
		// frames, so each is checked by itself and never against the others.
		const Data::Kind kind = stream.kind();
		EXPECT_TRUE(kind == Data::Kind::ImageStream || kind == Data::Kind::VolumeStream);
		const std::string text = stream.describe();
		// rfind with position 0 tests for a prefix; the state and rate that follow are left out of
		// the comparison.
		if (text.rfind("Image with resolution 8 x 8, 8 bit integer | ", 0) == 0 ||
			text.rfind("Volume with resolution 8 x 8 x 30, 8 bit integer | ", 0) == 0)
			++described;
		const int slices = stream.currentDescriptor().slices;
		EXPECT_TRUE(slices == 1 || slices == 30) << slices;
		connection->disconnect();
	}
	EXPECT_GT(announcements.load(), 0);
	EXPECT_GE(frames.load(), 100);
	// The producer uses the stream and the frames by reference, so it has to be joined before they
	// go out of scope.
	stop = true;
	producer.join();
	EXPECT_GT(described, 0) << stream.describe();
}
