/*
 * Compares the icon path, the description text and the badge list that the annotation factory
 * returns for data objects with fixed expected values. Two tables hold one data object per row and
 * check icon and text together, so a changed class test in the factory shows up as a named row.
 * Further tests move one stream through its states and another through modality numbers, comparing
 * the whole badge list, in which the state comes before the modality. The small stream classes at
 * the top stand in for real sources, so kind and modality can be set without a device.
 */
#include "plugin/StreamDataAnnotationFactory.h"

#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "igtl/Connection.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "igtl/IgtlPolyDataOutStream.h"
#include "igtl/IgtlPolyDataStream.h"
#include "igtl/IgtlTrackingOutStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "processing/AlgorithmExecutorStream.h"
#include "processing/BasicProcessingStream.h"
#include "processing/SpacingAttachedImageStream.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakeImageTrackingStreamGroup.h"
#include "simulated/FakePolyDataStream.h"
#include "simulated/FakeTrackingStream.h"
#include "stream/ImageOutStream.h"
#include "stream/ImageStream.h"
#include "stream/OutputConnection.h"
#include "stream/PolyDataOutStream.h"
#include "stream/PolyDataStream.h"
#include "stream/StreamTestStream.h"
#include "stream/TrackingOutStream.h"
#include "support/NullConnection.h"
#include "support/PassiveStream.h"
#include "support/TrackingTestStream.h"
#include "video/RemoteVideoStream.h"
#include "video/VideoCameraStreamOpenPnp.h"
#include "video/VideoFileStream.h"

#include <gtest/gtest.h>

#include <QFile>

#include <future>
#include <typeinfo>
#include <string>
#include <vector>

using namespace Quellmar;

namespace AnnotationTest
{
	using Badges = std::vector<DataAnnotationFactory::DataAttribute>;

	/// An image stream whose kind and modality the test sets.
	class PlainImageStream : public Test::PausablePassiveStream<ImageStream>
	{
	public:
		PlainImageStream()
			: PausablePassiveStream("image")
		{
		}
	};

	/// A subclass, to see that the class tests accept subclasses.
	class DerivedImageStream : public PlainImageStream
	{
	public:
		// Closing happens in the body of the most derived destructor, before any base part is torn
		// down, so virtual calls made while closing still reach the complete object.
		~DerivedImageStream() override { closeForDestruction(); }
	};

	class PlainPolyDataStream : public Test::PassiveStream<PolyDataStream>
	{
	public:
		PlainPolyDataStream()
			: PassiveStream("poly")
		{
		}
	};

	/// A connection that is never connected.
	class NoConnection : public Quellmar::Test::NullConnection
	{
	public:
		NoConnection()
			: NullConnection(false)
		{
		}
	};
}

using namespace AnnotationTest;

// The factory works through icon, text and badges: asked for an annotation object or a clone, it
// hands back null, and its list of compatible annotations is empty. Callers therefore have to test
// the returned pointers.
TEST(StreamDataAnnotationFactory, CategoryAndNoAnnotationObjects)
{
	StreamDataAnnotationFactory factory;
	EXPECT_EQ(factory.name(), "DataAnnotation");
	EXPECT_FALSE(factory.isListedInMenus());
	PlainImageStream stream;
	// An arbitrary name and an empty one are treated alike: both give null for a live stream
	// instead of an error.
	EXPECT_EQ(factory.createDataAnnotation("anything", stream), nullptr);
	EXPECT_EQ(factory.createDataAnnotation("", stream), nullptr);
	EXPECT_TRUE(factory.compatibleDataAnnotations(stream).empty());
	EXPECT_EQ(factory.cloneData(&stream), nullptr);
}

TEST(StreamDataAnnotationFactory, IconAndDescriptionByClass)
{
	StreamDataAnnotationFactory factory;
	// Connections are declared before the streams built on them. Locals are destroyed in reverse
	// order, so the streams go first and do not outlive the connection they were given.
	NoConnection connection;
	PlainImageStream image;
	PlainImageStream volume;
	// Same class as the object above, so only the kind differs. That alone must switch the icon to
	// the volume one, while the description stays "Image Stream".
	volume.setKind(Data::Kind::VolumeStream);
	DerivedImageStream derived;
	Quellmar::Test::TestTrackingStream tracking;
	PlainPolyDataStream poly;
	ImageOutStream imageOut(connection, "image out");
	TrackingOutStream trackingOut(connection, "tracking out");
	PolyDataOutStream polyOut(connection, "poly out");
	Quellmar::Test::TestStream plain("plain");
	SharedImageSet set;
	IGTL::Connection igtlConnection("link", "127.0.0.1", 0, false, true, false);
	IGTL::IgtlImageStream igtlImage(igtlConnection, "probe");
	IGTL::IgtlTrackingStream igtlTracking(igtlConnection, "tracker", "TDATA");
	IGTL::IgtlTrackingOutStream igtlTrackingOut(igtlConnection, "tracker out", "TDATA");

	// One expected answer. The data pointer does not own its object; it points at a local declared
	// earlier, which outlives the table. An empty icon or description means that the factory must
	// return an empty string.
	struct Row
	{
		const char* what;
		const Data* data;
		std::string icon;
		std::string description;
	};
	// Icon and description are decided separately: the OpenIGTLink image stream shares its icon
	// with the plain image stream but has its own text, and the image out-stream has a text but no
	// icon.
	const std::vector<Row> rows = {
		{"2D image stream", &image, "IconImageStream.png", "Image Stream"},
		{"OpenIGTLink input image stream", &igtlImage, "IconImageStream.png", "IGTLink Image Stream"},
		{"volume stream", &volume, "IconVolumeStream.png", "Image Stream"},
		{"subclass of an image stream", &derived, "IconImageStream.png", "Image Stream"},
		{"tracking stream", &tracking, "IconTrackingStream.png", "Tracking Stream"},
		{"OpenIGTLink input tracking stream", &igtlTracking, "IconTrackingStream.png", "IGTLink Tracking Stream"},
		// Not a tracking out-stream of the stream core: no row of its own.
		{"OpenIGTLink tracking out-stream", &igtlTrackingOut, "", ""},
		{"poly-data stream", &poly, "IconPolyDataStream.png", "PolyData Stream"},
		{"image out-stream", &imageOut, "", "Image OutStream"},
		{"tracking out-stream", &trackingOut, "", "Tracking OutStream"},
		{"poly-data out-stream", &polyOut, "", ""},
		{"stream of no known class", &plain, "", ""},
		{"image set", &set, "", ""},
	};
	for (const Row& row : rows)
	{
		EXPECT_EQ(factory.dataIconPath(*row.data), row.icon) << row.what;
		EXPECT_EQ(factory.dataDescription(*row.data), row.description) << row.what;
	}
	// An image set is data but not a stream, so it has no state to show and gets no badge.
	EXPECT_TRUE(factory.dataAttributes(set).empty());
}

// Every stream class the plug-in creates, as its algorithms create it, with the icon and the text
// the data list shows for it.
TEST(StreamDataAnnotationFactory, EveryStreamClassOfThePlugIn)
{
	StreamDataAnnotationFactory factory;
	IGTL::Connection igtlConnection("link", "127.0.0.1", 0, false, true, false);
	NoConnection connection;

	FakeImageStream fakeImage(8, 8, 1, 1);
	FakeImageStream fakeVolume(8, 8, 4, 1);
	fakeVolume.setKind(Data::Kind::VolumeStream);   // as its first frame of 4 slices makes it
	// The next three streams are given the address of fakeImage, which is declared first and so
	// outlives them.
	BasicProcessingStream processing(&fakeImage);
	AlgorithmExecutorStream executor(true, Data::Kind::ImageStream, &fakeImage);
	SpacingAttachedImageStream spacing(&fakeImage);
	// The set stays empty, since no recorded image is needed for the icon and the "Playback
	// Stream" text expected below.
	SharedImageSet recording;
	PlaybackImageStream playbackImage(recording);
	IGTL::IgtlImageStream igtlImage(igtlConnection, "probe");
	VideoFileStream videoFile;
	VideoCameraStreamOpenPnp camera("no such camera");
	RemoteVideoStream remoteVideo;
	FakeTrackingStream fakeTracking("Fake Tracking Stream");
	FakeImageTrackingStreamGroup group;
	// The test adds just a tracking substream, but the assertion after the search also demands an
	// image substream, so the group has to have one as well.
	group.addFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Tracking);
	Stream* imageSubstream = nullptr;
	Stream* trackingSubstream = nullptr;
	// Keeps the first substream of each type; later ones of the same type are passed over by the
	// null checks.
	for (Stream* substream : group.substreams())
	{
		if (dynamic_cast<ImageStream*>(substream) && !imageSubstream)
			imageSubstream = substream;
		if (dynamic_cast<TrackingStream*>(substream) && !trackingSubstream)
			trackingSubstream = substream;
	}
	// Stops the test if either substream was not found. The table would otherwise hold a null
	// pointer, which the loop dereferences.
	ASSERT_TRUE(imageSubstream && trackingSubstream);
	TrackingSequence sequence("recorded");
	// The playback stream receives a list of pointers to sequences, so the sequence is a named
	// local declared before it.
	PlaybackTrackingStream playbackTracking({&sequence}, nullptr);
	IGTL::IgtlTrackingStream igtlTracking(igtlConnection, "tracker", "TDATA");
	FakePolyDataStream fakePolyData;
	IGTL::IgtlPolyDataStream igtlPolyData(igtlConnection, "mesh");
	ImageOutStream imageOut(connection, "image out");
	TrackingOutStream trackingOut(connection, "tracking out");
	PolyDataOutStream polyDataOut(connection, "poly out");
	IGTL::IgtlImageOutStream igtlImageOut(igtlConnection, "image out");
	IGTL::IgtlTrackingOutStream igtlTrackingOut(igtlConnection, "tracker out", "TDATA");
	IGTL::IgtlPolyDataOutStream igtlPolyDataOut(igtlConnection, "poly out");

	// The ":/" prefix makes this a path in the Qt resource system, whereas the other expected
	// icons are bare file names. The three video streams share it, although the file stream has
	// its own description.
	const std::string video = ":/VideoStreamIcon.png";
	// Holds no label, unlike the table of the previous test: the failure message takes its text
	// from the object's class.
	struct Row
	{
		const Data* data;
		std::string icon;
		std::string description;
	};
	// The group counts as a tracking stream although it also has an image substream. The
	// OpenIGTLink image out-stream has the text of the plain one, while the OpenIGTLink tracking
	// out-stream has none.
	const std::vector<Row> rows = {
		{&fakeImage, "IconImageStream.png", "Image Stream"},
		{&fakeVolume, "IconVolumeStream.png", "Image Stream"},
		{&processing, "IconImageStream.png", "Image Stream"},
		{&executor, "IconImageStream.png", "Image Stream"},
		{&spacing, "IconImageStream.png", "Image Stream"},
		{&playbackImage, "IconImageStream.png", "Playback Stream"},
		{&igtlImage, "IconImageStream.png", "IGTLink Image Stream"},
		{imageSubstream, "IconImageStream.png", "Image Stream"},
		{&videoFile, video, "Video File Stream"},
		{&camera, video, "Video Camera Stream"},
		{&remoteVideo, video, "Video Camera Stream"},
		{&fakeTracking, "IconTrackingStream.png", "Tracking Stream"},
		{&group, "IconTrackingStream.png", "Tracking Stream"},
		{trackingSubstream, "IconTrackingStream.png", "Tracking Stream"},
		{&playbackTracking, "IconTrackingStream.png", "Tracking Stream"},
		{&igtlTracking, "IconTrackingStream.png", "IGTLink Tracking Stream"},
		{&fakePolyData, "IconPolyDataStream.png", "PolyData Stream"},
		{&igtlPolyData, "IconPolyDataStream.png", "PolyData Stream"},
		{&imageOut, "", "Image OutStream"},
		{&igtlImageOut, "", "Image OutStream"},
		{&trackingOut, "", "Tracking OutStream"},
		{&igtlTrackingOut, "", ""},
		{&polyDataOut, "", ""},
		{&igtlPolyDataOut, "", ""},
		{&igtlConnection, "", ""},
	};
	for (const Row& row : rows)
	{
		// Dereferencing first makes typeid report the class of the object itself rather than Data.
		// The name's spelling depends on the compiler, so it serves the failure message alone.
		const std::string what = typeid(*row.data).name();
		EXPECT_EQ(factory.dataIconPath(*row.data), row.icon) << what;
		EXPECT_EQ(factory.dataDescription(*row.data), row.description) << what;
		// Every stream also gets its state badge.
		const auto badges = factory.dataAttributes(*row.data);
		// Has to stop the test on an empty list, because calling front() on an empty vector is
		// undefined.
		ASSERT_FALSE(badges.empty()) << what;
		// Searching backwards from position 0 can match at the very start or nowhere, so a result
		// of 0 means "begins with AttributeStream". The rest of the name varies with the state.
		EXPECT_EQ(badges.front().icon.rfind("AttributeStream", 0), 0u) << what;
	}
}

// Follows one stream through closed, open, starting, running and paused, then through the other
// transitional states. The whole list is compared, so a stream that is not an image stream must
// have exactly one badge.
TEST(StreamDataAnnotationFactory, StateBadges)
{
	StreamDataAnnotationFactory factory;
	Quellmar::Test::TestStream stream("badges");
	// Asks the factory anew on each call, so every comparison sees the stream's state at that
	// moment.
	auto badges = [&] { return factory.dataAttributes(stream); };
	// The extra parentheses are required: the preprocessor would take the commas inside the braces
	// as separators between macro arguments.
	EXPECT_EQ(badges(), (Badges{{"AttributeStreamClosed.png", "Stream Closed"}}));
	// Waiting on the future lets the opening finish before the badge is read; without it the
	// stream might still be in transition.
	ASSERT_TRUE(stream.openAsync().get());
	EXPECT_EQ(badges(), (Badges{{"AttributeStreamOpen.png", "Stream Open"}}));

	// A start hook that waits: the stream stays in Starting meanwhile.
	auto gate = std::make_shared<Quellmar::Test::Gate>();
	stream.setGate("startImpl", gate);
	std::shared_future<bool> started = stream.startAsync();
	// Returns once the start hook has arrived at the gate. Reading the state earlier could find
	// the stream not yet in Starting.
	ASSERT_TRUE(gate->waitReached());
	EXPECT_EQ(stream.currentState(), Stream::Starting);
	EXPECT_EQ(badges(), (Badges{{"AttributeStreamTransition.png", "Stream In Transition"}}));
	// The gate must open before the future is read. The hook waits at the gate, so calling get()
	// first would block on a start that cannot finish.
	gate->open();
	ASSERT_TRUE(started.get());
	EXPECT_EQ(badges(), (Badges{{"AttributeStreamRunning.png", "Stream Running"}}));
	ASSERT_TRUE(stream.pauseAsync().get());
	EXPECT_EQ(badges(), (Badges{{"AttributeStreamPaused.png", "Stream Paused"}}));

	// Every other transitional state gives the same badge.
	for (Stream::State state : {Stream::Opening, Stream::Pausing, Stream::Resuming, Stream::Stopping, Stream::Closing})
	{
		// Sets the state directly instead of requesting a transition, so the loop can jump from
		// Paused to Opening and on without running any hooks.
		stream.changeState(state);
		EXPECT_EQ(badges(), (Badges{{"AttributeStreamTransition.png", "Stream In Transition"}})) << Stream::stateToString(state);
	}
	// Coming back to Closed must restore the first badge: the badge depends on the current state,
	// not on the path to it.
	stream.changeState(Stream::Closed);
	EXPECT_EQ(badges(), (Badges{{"AttributeStreamClosed.png", "Stream Closed"}}));
}

// One closed stream is reused for every modality number, so a badge left over from the previous
// row would make the next comparison fail.
TEST(StreamDataAnnotationFactory, ModalityBadgesOfImageStreams)
{
	StreamDataAnnotationFactory factory;
	PlainImageStream stream;
	const DataAnnotationFactory::DataAttribute closed{"AttributeStreamClosed.png", "Stream Closed"};
	struct Row
	{
		// Kept as a plain int so that the table can also hold numbers without a badge, such as 42;
		// the loop casts it to the enumeration.
		int modality;
		std::string icon;
		std::string text;
	};
	// An empty icon marks a number that adds no badge. For 0, 5, 7 and 42 the list must hold the
	// state badge alone.
	const std::vector<Row> rows = {
		{0, "", ""},
		{1, "AttributeModalityXR.png", "X-Ray"},
		{2, "AttributeModalityCT.png", "Computed Tomography"},
		{3, "AttributeModalityMR.png", "MRI"},
		{4, "AttributeModalityUS.png", "Ultrasound"},
		{5, "", ""},
		{6, "AttributeModalityNM.png", "Nuclear Medicine"},
		{7, "", ""},
		{8, "AttributeModalityLAB.png", "Label Map"},
		{9, "AttributeModalityDIS.png", "Distance Map"},
		{42, "", ""},
	};
	for (const Row& row : rows)
	{
		stream.setStreamModality(static_cast<Data::Modality>(row.modality));
		// The stream is not opened until after the loop, so the closed badge always comes first.
		// Modality 4 then expects two entries, closed and "Ultrasound", while modality 5 expects
		// one.
		Badges expected{closed};
		if (!row.icon.empty())
			expected.push_back({row.icon, row.text});
		EXPECT_EQ(factory.dataAttributes(stream), expected) << "modality " << row.modality;
	}

	// A running ultrasound stream: its icon, its description, then the state and the modality.
	stream.setStreamModality(Data::Modality::Ultrasound);
	ASSERT_TRUE(stream.openAsync().get());
	ASSERT_TRUE(stream.startAsync().get());
	EXPECT_EQ(factory.dataIconPath(stream), "IconImageStream.png");
	EXPECT_EQ(factory.dataDescription(stream), "Image Stream");
	EXPECT_EQ(factory.dataAttributes(stream),
		(Badges{{"AttributeStreamRunning.png", "Stream Running"}, {"AttributeModalityUS.png", "Ultrasound"}}));
}

TEST(StreamDataAnnotationFactory, TheVideoStreamIconIsAResource)
{
	// Opening the file through its resource path shows that the icon was built into the program
	// and does not depend on a folder on disk.
	QFile icon(":/VideoStreamIcon.png");
	EXPECT_TRUE(icon.exists());
	ASSERT_TRUE(icon.open(QIODevice::ReadOnly));
	// A PNG file begins with the byte 0x89 followed by the letters PNG. The hex escape ends before
	// the P because P is not a hexadecimal digit.
	EXPECT_TRUE(icon.readAll().startsWith("\x89PNG"));
}
