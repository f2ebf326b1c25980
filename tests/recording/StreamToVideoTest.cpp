// Recording an image stream into a video file: the algorithm's toggle, its parameters and
// failures, the recorder's frame handling, and the files as FFmpeg's own programs read them.

#include "host/algorithm/AlgorithmFactory.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "recording/StreamToVideoAlgorithm.h"
#include "recording/StreamToVideoRecorder.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/StreamData.h"
#include "video/VideoCameraStream.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/OneSettingCamera.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QPushButton>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>

namespace stream_to_video_test
{
	using namespace Quellmar;
	using Test::LogCapture;
	namespace fs = std::filesystem;
	using Pairs = std::vector<std::pair<std::string, std::string>>;

	/// Frames handed to the writer and not dropped (the drops are read first: both only grow).
	std::size_t framesWritten(const VideoFileRecorder& writer)
	{
		// In the reverse order, a drop counted between the two reads could exceed the older total,
		// and the unsigned difference would wrap to a huge number.
		const std::size_t dropped = writer.framesDropped();
		return writer.framesHandedOver() - dropped;
	}

	// A temporary folder for the files of one test. A recording into it has to be finished before
	// the folder goes out of scope.
	class Folder
	{
	public:
		Folder()
			: m_path(m_dir.path().toStdString())
		{
		}
		// Just builds the path; no file is created, so tests can check that none appears.
		std::string file(const std::string& name) const { return m_path + "/" + name; }

	private:
		/// Under the temporary folder the environment names (TMPDIR); removed with its contents.
		QTemporaryDir m_dir;
		// Built from m_dir and therefore declared after it: members are initialised in the order
		// of their declaration.
		std::string m_path;
	};

	/// An image stream without a worker: the test emits its frames.
	class Source : public Test::PassiveStream<ImageStream>
	{
	public:
		Source() : PassiveStream<ImageStream>("Stream to video test stream") {}

		/// Emits one frame of images of the descriptors, every byte `value`.
		void send(const std::vector<ImageDescriptor>& formats, int value = 0)
		{
			auto data = std::make_shared<ImageStreamData>(this);
			std::vector<std::shared_ptr<const SharedImage>> images;
			for (const ImageDescriptor& d : formats)
			{
				// Each descriptor gets an image of its own, so one frame can mix sizes and pixel
				// types.
				auto image = std::make_shared<SharedImage>(d);
				std::memset(image->mem()->data(), value, d.byteSize());
				// The bytes were written straight into the image's memory, so the image has to be
				// told about the change afterwards.
				image->setDirtyMem();
				images.push_back(image);
			}
			// Set before the signal, because receivers read the images while it is being emitted.
			data->setImages(images);
			signalNewData.emitSignal(data);
		}
		// One 8-bit image. The default size is the one the recorder tests pass to initialize().
		void send(int width = 64, int height = 48, int channels = 3) { send({ImageDescriptor(PixelTypes::UByte, width, height, 1, channels)}); }
	};

	/// A record that carries no image.
	class PlainRecord : public StreamData
	{
	public:
		using StreamData::StreamData;
		// Goes through the copy constructor, so a clone is again a PlainRecord and not an image
		// record.
		std::unique_ptr<StreamData> clone() const override { return std::make_unique<PlainRecord>(*this); }
	};

	/// A camera stream without a worker, for the frame-rate rule.
	class Camera : public Quellmar::Test::OneSettingCamera
	{
	public:
		// ImageStream is a virtual base, so the most derived class has to construct it; the
		// OneSettingCamera constructor cannot do it for this class.
		Camera() : ImageStream("Test camera"), OneSettingCamera("Test camera", "") {}
	};

	// Sets the encoder and the path and nothing else. The default encoder is replaced by one that
	// needs no special hardware; the size stays what the constructor chose, so a test that has
	// sent no frame records at 1920x1080 even though its source sends 64x48.
	void configureFor(StreamToVideoAlgorithm& algorithm, const std::string& path, const std::string& encoder = "mpeg4")
	{
		algorithm.encoder.setValue(encoder);
		algorithm.outputPath.setValue(path);
	}

	// The text is split at ';', each piece at '=', and blanks around keys and values are removed.
	// Reading ends at the first piece that is not exactly one key and one value: "a=1 ; broken ;
	// b=2" keeps a, warns once and does not reach b.
	TEST(StreamToVideoAlgorithmTest, EncoderParameterTextsGiveTheirPairsInTextOrder)
	{
		struct Row
		{
			std::string text;
			Pairs pairs;
			int warnings;
		};
		const std::vector<Row> rows = {
			{"crf=18", {{"crf", "18"}}, 0},
			{"a = 1 ; b=2", {{"a", "1"}, {"b", "2"}}, 0},
			{" \t preset = slow\f;\v\r\n tune=film \n", {{"preset", "slow"}, {"tune", "film"}}, 0},
			{"a=1 ; broken ; b=2", {{"a", "1"}}, 1},
			{"a=b=c", {}, 1},
			{"", {}, 1},   // one empty piece: not a pair
		};
		for (const Row& row : rows)
		{
			// Renewed for each row so that warnings of earlier rows are not counted again.
			LogCapture log;
			EXPECT_EQ(StreamToVideoAlgorithm::parseEncoderParameters(row.text), row.pairs) << row.text;
			EXPECT_EQ(log.count(Log::Warning, "StreamToVideoAlgorithm", "Invalid parameters format, expected 'key1=value1 ; key2=value2 ; ..."),
				row.warnings)
				<< row.text;
		}
	}

	// With a null second argument createCompatible() just answers whether the data fits; with a
	// pointer it also creates the algorithm.
	TEST(StreamToVideoAlgorithmTest, OnlyASingle2DImageStreamIsAccepted)
	{
		Source first;
		Source second;
		Source volume;
		// The class is the same as for the accepted stream, so it is the kind that leads to the
		// refusal.
		volume.setKind(Data::Kind::VolumeStream);
		EXPECT_TRUE(StreamToVideoAlgorithm::createCompatible(DataList({&first}), nullptr));
		EXPECT_FALSE(StreamToVideoAlgorithm::createCompatible(DataList({&first, &second}), nullptr));
		EXPECT_FALSE(StreamToVideoAlgorithm::createCompatible(DataList({&volume}), nullptr));
		EXPECT_FALSE(StreamToVideoAlgorithm::createCompatible(DataList(), nullptr));
		Algorithm* created = nullptr;
		ASSERT_TRUE(StreamToVideoAlgorithm::createCompatible(DataList({&first}), &created));
		// The caller owns the created algorithm. It is wrapped at once so that a failing ASSERT
		// below does not leak it.
		std::unique_ptr<Algorithm> owned(created);
		auto* algorithm = dynamic_cast<StreamToVideoAlgorithm*>(created);
		ASSERT_TRUE(algorithm);
		EXPECT_EQ(algorithm->stream(), &first);
	}

	TEST(StreamToVideoAlgorithmTest, ParametersHaveTheirDefaultsAndFollowTheStreamsCurrentFrame)
	{
		Source idle;
		{
			StreamToVideoAlgorithm algorithm(idle);
			EXPECT_EQ(algorithm.width.value(), 1920);   // no frame yet: nothing to follow
			EXPECT_EQ(algorithm.height.value(), 1080);
			EXPECT_EQ(algorithm.fps.value(), 30);
			EXPECT_EQ(algorithm.format.value(), "matroska");
			EXPECT_EQ(algorithm.encoder.value(), "h264_nvenc");
			EXPECT_EQ(algorithm.encoderParameters.value(), "crf=18");
			EXPECT_EQ(algorithm.outputPath.value(), "recording.mkv");
			Properties p;
			// Each parameter must appear under its own key, or a saved configuration would lose
			// it.
			algorithm.configuration(&p);
			for (const char* key : {"width", "height", "fps", "format", "encoder", "encoderParameters", "outputPath"})
				EXPECT_TRUE(p.hasParam(key)) << key;
		}
		Source running;
		// Sent before the algorithm is constructed, so that there is a current frame to take the
		// size from.
		running.send(320, 240, 1);
		StreamToVideoAlgorithm algorithm(running);
		EXPECT_EQ(algorithm.width.value(), 320);
		EXPECT_EQ(algorithm.height.value(), 240);
		EXPECT_EQ(algorithm.fps.value(), 30);   // not a camera
	}

	// The rate comes from the arrival times, not from how fast the loop runs: 40 ms between frames
	// gives 1000 / 40 = 25, which also differs from the default of 30.
	TEST(StreamToVideoAlgorithmTest, ACameraStreamGivesItsMeasuredRate)
	{
		Camera camera;
		ASSERT_TRUE(camera.openAsync().get());
		ASSERT_TRUE(camera.startAsync().get());
		// The 12 frames are emitted in a moment; with an interval of 0 the measured rate does not
		// wait for time to pass before it is updated.
		camera.streamFps().setUpdateInterval(0);
		for (int i = 0; i < 12; ++i)
		{
			auto data = std::make_shared<ImageStreamData>(&camera);
			data->setImages({std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 32, 24, 1, 3))});
			data->setTimestampArrival(1000 + 40ull * static_cast<unsigned long long>(i));   // 25 frames per second
			camera.signalNewData.emitSignal(data);
		}
		StreamToVideoAlgorithm algorithm(camera);
		EXPECT_EQ(algorithm.fps.value(), 25);
		EXPECT_EQ(algorithm.width.value(), 32);
		// Stopped before it is closed, each step waited for through its future.
		ASSERT_TRUE(camera.stopAsync().get());
		ASSERT_TRUE(camera.closeAsync().get());
	}

	// Each compute() switches between starting and finishing a recording, so the calls here come
	// in pairs: two for the first file, two for the second.
	TEST(StreamToVideoAlgorithmTest, ComputeStartsFinishesAndStartsAgainWithTheCurrentParameters)
	{
		Folder folder;
		Source source;
		StreamToVideoAlgorithm algorithm(source);
		configureFor(algorithm, folder.file("first.mkv"));
		algorithm.width.setValue(64);
		algorithm.height.setValue(48);

		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
		// An ASSERT, because recorder() is dereferenced below and that needs a running recording.
		ASSERT_TRUE(algorithm.isRecording());
		for (int i = 0; i < 5; ++i)
			source.send();
		EXPECT_EQ(algorithm.recorder()->writer().framesHandedOver(), 5u);

		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
		EXPECT_FALSE(algorithm.isRecording());
		// If the finished recorder were still connected, this frame would reach a writer whose
		// file is complete.
		source.send();   // reaches no recorder
		EXPECT_GT(fs::file_size(folder.file("first.mkv")), 0u);

		// The path is read when a recording starts, so changing it between two recordings is
		// enough to get a new file.
		algorithm.outputPath.setValue(folder.file("second.mkv"));
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
		ASSERT_TRUE(algorithm.isRecording());
		source.send();
		// The count starts again with the new recording: 1, not 6.
		EXPECT_EQ(algorithm.recorder()->writer().framesHandedOver(), 1u);
		EXPECT_EQ(algorithm.recorder()->writer().path(), folder.file("second.mkv"));
		algorithm.compute();
		EXPECT_GT(fs::file_size(folder.file("second.mkv")), 0u);
	}

	// A failed start must leave nothing behind: no recording, no file, and an algorithm that can
	// be used again.
	TEST(StreamToVideoAlgorithmTest, AWriterThatCannotStartGivesStatusOneAndNoFile)
	{
		Folder folder;
		Source source;
		StreamToVideoAlgorithm algorithm(source);
		configureFor(algorithm, folder.file("none.mkv"), "nope");
		{
			LogCapture log;
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
			// Two entries are expected: the algorithm's own message and, below, the reason with
			// the encoder's name.
			EXPECT_EQ(log.count(Log::Error, "StreamToVideoAlgorithm", "Failed to initialize recorder"), 1) << log.dump();
			EXPECT_TRUE(log.containsFragment("unknown encoder 'nope'")) << log.dump();
		}
		EXPECT_FALSE(algorithm.isRecording());
		source.send();
		EXPECT_FALSE(fs::exists(folder.file("none.mkv")));

		// The next compute tries again from the start.
		algorithm.encoder.setValue("mpeg4");
		// The same algorithm and path, with just the encoder corrected, now record; the failure
		// before is not remembered.
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
		EXPECT_TRUE(algorithm.isRecording());
		algorithm.compute();
		EXPECT_TRUE(fs::exists(folder.file("none.mkv")));
	}

	TEST(StreamToVideoAlgorithmTest, DeletingTheStreamFinishesTheFileAndLaterComputesFail)
	{
		Folder folder;
		// Held by pointer so that it can be deleted while the algorithm lives on.
		auto source = std::make_unique<Source>();
		StreamToVideoAlgorithm algorithm(*source);
		configureFor(algorithm, folder.file("deleted.mkv"));
		algorithm.compute();
		ASSERT_TRUE(algorithm.isRecording());
		for (int i = 0; i < 3; ++i)
			source->send();
		// Deleting the stream has to finish the file by itself; no compute() follows before the
		// file is checked.
		source.reset();
		EXPECT_FALSE(algorithm.isRecording());
		// The algorithm drops its pointer, which lets a later compute() report the deletion
		// instead of using a destroyed stream.
		EXPECT_EQ(algorithm.stream(), nullptr);
		EXPECT_GT(fs::file_size(folder.file("deleted.mkv")), 0u);

		LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
		EXPECT_EQ(log.count(Log::Error, "StreamToVideoAlgorithm", "The recorded stream was deleted"), 1) << log.dump();
	}

	TEST(StreamToVideoAlgorithmTest, DestroyingTheAlgorithmWhileRecordingFinishesTheFile)
	{
		Folder folder;
		Source source;
		{
			// The inner scope ends in the middle of a recording, so the destructor has to write
			// the rest of the file and close it.
			StreamToVideoAlgorithm algorithm(source);
			configureFor(algorithm, folder.file("destroyed.mkv"));
			algorithm.compute();
			ASSERT_TRUE(algorithm.isRecording());
			source.send();
		}
		// A connection left behind would call into the destroyed recorder here.
		source.send();   // no recorder left on the stream
		EXPECT_GT(fs::file_size(folder.file("destroyed.mkv")), 0u);
	}

	// The count starts at the setSkip() call, and a skip of n writes the frames 1, 1 + n, 1 + 2n
	// and so on. Values of 1 and below write every frame.
	TEST(StreamToVideoRecorderTest, SkipThreeWritesTheFirstFrameAfterTheCallAndEveryThirdOneAfterIt)
	{
		struct Row
		{
			int skip;
			std::vector<std::size_t> handedOverAfterEachFrame;
		};
		const std::vector<Row> rows = {
			{3, {1, 1, 1, 2, 2, 2, 3, 3}},   // frames 1, 4, 7
			{1, {1, 2, 3, 4}},
			{0, {1, 2, 3, 4}},
			{-2, {1, 2, 3}},
		};
		for (const Row& row : rows)
		{
			Folder folder;
			Source source;
			StreamToVideoRecorder recorder(source);
			// If this frame were counted, the first expected value in each row would be one too
			// low.
			source.send();   // before initialize: dropped
			ASSERT_TRUE(recorder.initialize(64, 48, 30, "matroska", "mpeg4", {}, folder.file("skip.mkv")));
			recorder.setSkip(row.skip);
			for (std::size_t i = 0; i < row.handedOverAfterEachFrame.size(); ++i)
			{
				source.send();
				EXPECT_EQ(recorder.writer().framesHandedOver(), row.handedOverAfterEachFrame[i]) << "skip " << row.skip << ", frame " << i + 1;
			}
			EXPECT_EQ(recorder.finalize(), 0);
			// Read after finalize(), when the encoder has worked off all frames: equal counts mean
			// that none was lost on the way.
			EXPECT_EQ(recorder.writer().framesEncoded(), row.handedOverAfterEachFrame.back());
		}
	}

	TEST(StreamToVideoRecorderTest, SixteenBitImagesAndNonImageRecordsAreIgnoredWithTheirWarnings)
	{
		Folder folder;
		Source source;
		StreamToVideoRecorder recorder(source);
		ASSERT_TRUE(recorder.initialize(64, 48, 30, "matroska", "mpeg4", {}, folder.file("sixteen.mkv")));
		LogCapture log;
		const ImageDescriptor sixteen(PixelTypes::UShort, 64, 48);
		// Two images in each of three frames give 6 warnings: the check is made for each image,
		// not for each frame.
		for (int i = 0; i < 3; ++i)
			source.send({sixteen, sixteen});
		EXPECT_EQ(log.count(Log::Warning, "StreamToVideoRecorder", "Ignoring non-8bit image"), 6);
		// A frame of one 16-bit and one 8-bit image writes the 8-bit one.
		source.send({sixteen, ImageDescriptor(PixelTypes::UByte, 64, 48)});
		EXPECT_EQ(recorder.writer().framesHandedOver(), 1u);

		// Calls the handler directly instead of emitting. A record of another type and a null
		// pointer are treated alike: one warning each and nothing written.
		recorder.onStreamData(std::make_shared<PlainRecord>(&source));
		recorder.onStreamData(nullptr);
		EXPECT_EQ(log.count(Log::Warning, "StreamToVideoRecorder", "Received non-image stream data"), 2);
		EXPECT_EQ(recorder.finalize(), 0);
		EXPECT_EQ(recorder.writer().framesEncoded(), 1u);
	}

	// Frames that are all refused do not make the recording fail: finishing it still gives a
	// success status, with no frame handed over.
	TEST(StreamToVideoRecorderTest, ASixteenBitStreamWritesNoFrame)
	{
		Folder folder;
		Source source;
		StreamToVideoAlgorithm algorithm(source);
		configureFor(algorithm, folder.file("sixteen.mkv"));
		algorithm.compute();
		ASSERT_TRUE(algorithm.isRecording());
		LogCapture log;
		for (int i = 0; i < 4; ++i)
			source.send({ImageDescriptor(PixelTypes::UShort, 64, 48)});
		EXPECT_EQ(log.count(Log::Warning, "StreamToVideoRecorder", "Ignoring non-8bit image"), 4);
		EXPECT_EQ(algorithm.recorder()->writer().framesHandedOver(), 0u);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	}

	TEST(StreamToVideoRegistrationGui, RegisteredUnderItsMenuPathWithTheDefaultPanelShowingStatusWithoutOutput)
	{
		// Qt needs its application object before any widget is created.
		Quellmar::Test::guiApp();
		StreamAlgorithmFactory factory;
		const auto* descriptor = factory.algorithmDescriptor("Stream.StreamToVideo");
		ASSERT_TRUE(descriptor);
		EXPECT_EQ(descriptor->name, "Streaming;Record Stream to Video");
		EXPECT_EQ(factory.algorithmId<StreamToVideoAlgorithm>(), "Stream.StreamToVideo");

		Source source;
		StreamToVideoAlgorithm algorithm(source);
		StreamAlgorithmControllerFactory controllers;
		// The controller refers to the algorithm, so it is declared later and destroyed earlier.
		std::unique_ptr<AlgorithmController> controller(controllers.create(&algorithm));
		// The cast succeeding shows that the factory gives this algorithm the default panel.
		auto* panel = dynamic_cast<DefaultAlgorithmController*>(controller.get());
		ASSERT_TRUE(panel);
		EXPECT_TRUE(panel->showsStatus());
		EXPECT_FALSE(panel->addsOutputToDataModel());

		// Each press of "Compute" toggles the recording.
		Folder folder;
		// The folder is newer than the algorithm and goes away before it, so the second click
		// below has to finish the recording within the test.
		configureFor(algorithm, folder.file("panel.mkv"));
		panel->init();
		// click() runs the connected handler before it returns, so the state can be checked on the
		// next line.
		panel->computeButton()->click();
		EXPECT_TRUE(algorithm.isRecording());
		EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
		source.send();
		panel->computeButton()->click();
		EXPECT_FALSE(algorithm.isRecording());
		EXPECT_GT(fs::file_size(folder.file("panel.mkv")), 0u);
	}

	// With FFmpeg's own programs.

	std::string run(const std::string& command, int& status)
	{
		// Error output is joined to the normal output, so the messages of the called program end
		// up in the returned text.
		FILE* pipe = popen((command + " 2>&1").c_str(), "r");
		std::string out;
		char buffer[512];
		// fgets() keeps the line break and returns long lines in pieces of up to 511 characters,
		// so appending them restores the text.
		while (pipe && fgets(buffer, sizeof buffer, pipe))
			out += buffer;
		// The exit code of the command, or -1 when the pipe could not be opened.
		status = pipe ? WEXITSTATUS(pclose(pipe)) : -1;
		return out;
	}

	// Reads the first video stream and returns its entries as text. The frame count is obtained by
	// decoding the file, not taken from its header. A missing file or stream gives a map without
	// these keys.
	std::map<std::string, std::string> probe(const std::string& path)
	{
		int status = 0;
		const std::string out = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
									"stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" + path + "'",
			status);
		std::map<std::string, std::string> values;
		std::istringstream lines(out);
		std::string line;
		// A line "width=160" becomes the entry width with the value 160; lines without '=' are
		// passed over.
		while (std::getline(lines, line))
			if (const auto eq = line.find('='); eq != std::string::npos)
				values[line.substr(0, eq)] = line.substr(eq + 1);
		return values;
	}

	// Checks the recorded files with programs that share no code with this test. Without both of
	// them installed the tests are skipped, not failed.
	class StreamToVideoPeer : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			int status = 0;
			// The second lookup runs if the first succeeds, so the status is 0 when both programs
			// are found.
			run("command -v ffprobe && command -v ffmpeg", status);
			if (status != 0)
				GTEST_SKIP() << "ffmpeg and ffprobe are not installed (scripts/install-deps.sh)";
		}

		/// Decodes the whole file; the errors ffmpeg reports (empty when none).
		static std::string decodeErrors(const std::string& path)
		{
			int status = 0;
			// The null output format decodes everything and throws the pictures away, leaving the
			// error messages as the output.
			const std::string out = run("ffmpeg -v error -i '" + path + "' -f null -", status);
			// A failing exit status always gives a text, so comparing with "" catches it even when
			// the program printed nothing.
			return status == 0 ? out : "exit status " + std::to_string(status) + ": " + out;
		}

		// A member of the fixture, so each test gets a new folder that outlasts the algorithm and
		// stream in its body.
		Folder folder;
	};

	// For each combination of container and encoder, the number of frames the writer reports must
	// be exactly what the probe finds in the file.
	TEST_F(StreamToVideoPeer, FiveSecondsOfTheSimulatedStreamGiveTheCodecSizeAndEveryFrameWritten)
	{
		struct Row
		{
			std::string format;
			std::string encoder;   // empty: the defaults (the hardware encoder, falling back here)
			std::string parameters;
			std::string file;
			std::string codec;
		};
		// Empty fields keep the algorithm's defaults. The first row leaves its parameters empty
		// and thus passes the default "crf=18" to mpeg4.
		const std::vector<Row> rows = {
			{"matroska", "mpeg4", "", "simulated.mkv", "mpeg4"},
			{"mp4", "libx264", "crf=18", "simulated.mp4", "h264"},
			{"", "", "", "defaults.mkv", "h264"},
		};
		for (const Row& row : rows)
		{
			FakeImageStream stream(160, 120, 1, 3);
			ASSERT_TRUE(stream.openAsync().get());
			ASSERT_TRUE(stream.startAsync().get());
			// The simulated stream delivers its frames on its own, so the test waits for the first
			// one; without it the algorithm would be constructed with 1920x1080.
			ASSERT_TRUE(Quellmar::Test::waitFor([&] { return stream.currentDescriptor().width == 160; }));
			StreamToVideoAlgorithm algorithm(stream);
			EXPECT_EQ(algorithm.width.value(), 160);
			EXPECT_EQ(algorithm.height.value(), 120);
			if (!row.format.empty())
				algorithm.format.setValue(row.format);
			if (!row.encoder.empty())
				algorithm.encoder.setValue(row.encoder);
			// An empty row text writes the current value back, which changes nothing.
			algorithm.encoderParameters.setValue(row.parameters.empty() ? algorithm.encoderParameters.value() : row.parameters);
			const std::string path = folder.file(row.file);
			algorithm.outputPath.setValue(path);
			algorithm.compute();
			ASSERT_TRUE(algorithm.isRecording()) << row.file;
			std::this_thread::sleep_for(std::chrono::seconds(5));   // the recording's length, not synchronisation
			// Belongs to the running recorder, so it is last read before the compute() that ends
			// the recording.
			const VideoFileRecorder& writer = algorithm.recorder()->writer();
			// About 150 frames in 5 s; a loaded machine writes fewer in that time: it goes on until 30 are.
			EXPECT_TRUE(Quellmar::Test::waitFor([&] { return framesWritten(writer) > 30; }, std::chrono::seconds(60)));
			// The stream stops before the count is read; a frame arriving between the count and
			// the end of the recording would make the file longer than `written`.
			ASSERT_TRUE(stream.stopAsync().get());
			const std::size_t written = framesWritten(writer);
			algorithm.compute();
			ASSERT_FALSE(algorithm.isRecording());
			ASSERT_TRUE(stream.closeAsync().get());

			EXPECT_GT(written, 30u) << row.file;
			const auto values = probe(path);
			// A missing key is compared as "", so a failed probe shows up as a plain mismatch and
			// not as an exception from at().
			EXPECT_EQ(values.count("codec_name") ? values.at("codec_name") : "", row.codec) << row.file;
			EXPECT_EQ(values.count("width") ? values.at("width") : "", "160") << row.file;
			EXPECT_EQ(values.count("height") ? values.at("height") : "", "120") << row.file;
			EXPECT_EQ(values.count("nb_read_frames") ? values.at("nb_read_frames") : "", std::to_string(written)) << row.file;
			EXPECT_EQ(decodeErrors(path), "") << row.file;
		}
	}

	TEST_F(StreamToVideoPeer, DeletingTheStreamMidRecordingLeavesAPlayableFile)
	{
		auto stream = std::make_unique<FakeImageStream>(160, 120, 1, 3);
		ASSERT_TRUE(stream->openAsync().get());
		ASSERT_TRUE(stream->startAsync().get());
		StreamToVideoAlgorithm algorithm(*stream);
		configureFor(algorithm, folder.file("deleted.mkv"), "libx264");
		// Set by hand because this test does not wait for a first frame before constructing the
		// algorithm.
		algorithm.width.setValue(160);
		algorithm.height.setValue(120);
		algorithm.compute();
		ASSERT_TRUE(algorithm.isRecording());
		// Waits for frames that were really written, so that the deletion falls into a recording
		// with content.
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return framesWritten(algorithm.recorder()->writer()) >= 20; }, std::chrono::seconds(60)));
		stream.reset();   // closes the running stream, then deletes it
		EXPECT_FALSE(algorithm.isRecording());

		const auto values = probe(folder.file("deleted.mkv"));
		EXPECT_EQ(values.count("codec_name") ? values.at("codec_name") : "", "h264");
		// More frames can arrive between the wait and the deletion, so 20 is a lower bound. A
		// missing entry counts as 0 and fails.
		EXPECT_GE(std::atoi(values.count("nb_read_frames") ? values.at("nb_read_frames").c_str() : "0"), 20);
		EXPECT_EQ(decodeErrors(folder.file("deleted.mkv")), "");
	}
}
