/*
 * Makes small test videos by running ffmpeg as a child process, and records what a stream
 * publishes so that tests can compare frames by number. A description goes from codedVideo to
 * videoFile, which reuses a file already in the build tree or encodes it under a temporary name
 * and renames it. FrameRecorder then turns published data into Frame entries, reading back the
 * number painted into the picture. Its list is shared between the publishing thread and the test
 * thread under one mutex. The waiting helpers poll, or block on the recorder's condition variable
 * when there is no Qt application.
 */
#include "VideoFileTestSupport.h"
#include "support/TestPaths.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"
#include "support/TestWait.h"
#include "video/VideoFileStream.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

// POSIX leaves it to the program to declare this; it hands the test's own environment to the
// child.
extern char** environ;

namespace Quellmar::VideoFileTest
{
	namespace
	{
		std::filesystem::path videoDirectory()
		{
			const std::filesystem::path dir = std::filesystem::path(Quellmar::Test::buildDir()) / "test-videos";
			std::filesystem::create_directories(dir);
			return dir;
		}

		/// Publishes `temporary` as `target` in one step.
		bool publish(const std::filesystem::path& temporary, const std::filesystem::path& target)
		{
			// With an error code, a failed rename becomes a false result instead of an exception.
			std::error_code error;
			std::filesystem::rename(temporary, target, error);
			return !error;
		}
	}

	// Drains both pipes in one poll loop: reading them one after the other could deadlock once the
	// child fills the pipe that is not being read.
	ProgramResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
	{
		ProgramResult result;
		int out[2], err[2];
		// Close-on-exec keeps these ends out of other children; the duplicates made as descriptors
		// 1 and 2 do not carry the flag and so survive the exec.
		if (pipe2(out, O_CLOEXEC) != 0)
			return result;
		if (pipe2(err, O_CLOEXEC) != 0)
		{
			close(out[0]);
			close(out[1]);
			return result;
		}
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		posix_spawn_file_actions_adddup2(&actions, err[1], 2);
		std::vector<char*> args;
		// The argument array needs writable char pointers, so it points into these copies, which
		// must not change until the spawn is done.
		std::vector<std::string> copies = argv;
		for (auto& a : copies)
			args.push_back(a.data());
		args.push_back(nullptr);
		pid_t pid = -1;
		const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		// The parent has to drop its write ends, else read would never report end of file and the
		// loop would last until the deadline.
		close(out[1]);
		close(err[1]);
		if (spawned != 0)
		{
			close(out[0]);
			close(err[0]);
			return result;
		}

		const auto deadline = std::chrono::steady_clock::now() + timeout;
		pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
		int open = 2;
		bool killed = false;
		while (open > 0)
		{
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
			if (left <= 0)
			{
				::kill(pid, SIGKILL);
				killed = true;
				break;
			}
			// Waits at most a second per turn, then checks the deadline again; the cap also keeps
			// the value within an int.
			const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
			if (ready < 0 && errno != EINTR)
				break;
			for (int i = 0; i < 2; ++i)
			{
				// A hang-up can arrive without POLLIN, and the read that follows then returns 0
				// and ends this pipe.
				if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
					continue;
				char buffer[4096];
				const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
				if (n > 0)
					(i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
				else if (n == 0 || errno != EINTR)
				{
					close(fds[i].fd);
					// poll ignores negative descriptors, and the clean-up below skips them, so
					// nothing is closed twice.
					fds[i].fd = -1;
					--open;
				}
			}
		}
		for (auto& fd : fds)
			if (fd.fd >= 0)
				close(fd.fd);
		int status = 0;
		// Also reaps a killed child, which would otherwise remain as a zombie.
		waitpid(pid, &status, 0);
		// A child ended by a signal has no exit status, so exitCode keeps its -1.
		if (!killed && WIFEXITED(status))
			result.exitCode = WEXITSTATUS(status);
		return result;
	}

	std::vector<std::string> mpeg4()
	{
		return {"-c:v", "mpeg4", "-q:v", "2", "-pix_fmt", "yuv420p"};
	}

	std::vector<std::string> h264()
	{
		return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "8", "-g", "12", "-pix_fmt", "yuv420p"};
	}

	TestVideoDescription codedVideo(const std::string& extension, const std::vector<std::string>& codec, int frames, int height, const std::string& rate)
	{
		TestVideoDescription wanted;
		// Expects the encoder name as second element, as in mpeg4() and h264(). The other options
		// do not enter the file name, so descriptions differing only in those share one file.
		std::string codecName = codec.size() > 1 ? codec[1] : "default";
		std::string rateName = rate;
		// A rate such as 30000/1001 would add a directory level to the path; it becomes
		// 30000_1001.
		for (char& c : rateName)
			if (c == '/')
				c = '_';
		wanted.name = "coded_128x" + std::to_string(height) + "_" + rateName + "_" + std::to_string(frames) + "_" + codecName + "." + extension;
		// N is the frame number and floor(X/8) the bit shown at column X. Frame 5 (binary 101) is
		// white in columns 0-7 and 16-23 and black elsewhere. The inner quotes keep the commas of
		// the expression from splitting the filter chain.
		wanted.source = "color=c=black:s=128x" + std::to_string(height) + ":r=" + rate +
			",format=gray,geq=lum='255*mod(floor(N/pow(2,floor(X/8))),2)'";
		wanted.frames = frames;
		wanted.codec = codec;
		return wanted;
	}

	int decodeFrameIndex(const std::uint8_t* rgb, int width, int height)
	{
		if (!rgb || width < 128 || height < 1)
			return -1;
		const int y = height / 2;
		int index = 0;
		for (int bit = 0; bit < 16; ++bit)
		{
			// Samples the middle of each block, away from edges blurred by compression. For 128x16
			// and bit 2 this is row 8, column 20: byte (8 * 128 + 20) * 3 = 3132. Bits 0 and 2
			// white give 1 + 4 = 5.
			const std::uint8_t* pixel = rgb + (static_cast<std::size_t>(y) * width + bit * 8 + 4) * 3;
			if (pixel[1] > 128)
				index |= 1 << bit;
		}
		return index;
	}

	std::string videoFile(const TestVideoDescription& wanted)
	{
		const std::filesystem::path target = videoDirectory() / wanted.name;
		if (std::filesystem::exists(target))
			return target.string();
		// The process id keeps parallel test processes from writing the same file, and the
		// extension stays last because ffmpeg picks the container by it.
		const std::filesystem::path temporary =
			videoDirectory() / (target.stem().string() + ".part" + std::to_string(getpid()) + target.extension().string());
		std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", wanted.source,
			"-frames:v", std::to_string(wanted.frames)};
		// Placed after the input, so that ffmpeg applies these options to the output.
		argv.insert(argv.end(), wanted.codec.begin(), wanted.codec.end());
		argv.push_back(temporary.string());
		const ProgramResult made = runProgram(argv);
		if (made.exitCode != 0 || !publish(temporary, target))
		{
			std::filesystem::remove(temporary);
			// Records a failure without leaving the function, so callers still receive the empty
			// path.
			ADD_FAILURE() << "ffmpeg could not make " << wanted.name << ": " << made.err;
			return std::string();
		}
		return target.string();
	}

	std::uint64_t fileSize(const std::string& path)
	{
		std::error_code error;
		const auto size = std::filesystem::file_size(path, error);
		// An unreadable file and an empty one both give 0.
		return error ? 0 : static_cast<std::uint64_t>(size);
	}

	std::string truncatedCopy(const std::string& path, const std::string& newName, std::uint64_t bytes)
	{
		const std::filesystem::path target = videoDirectory() / newName;
		const std::filesystem::path temporary = videoDirectory() / (newName + ".part" + std::to_string(getpid()));
		{
			// The inner scope closes, and so flushes, the output before the rename. A source
			// shorter than `bytes` is copied only as far as it goes, by gcount().
			std::ifstream in(path, std::ios::binary);
			std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
			std::vector<char> content(bytes);
			in.read(content.data(), static_cast<std::streamsize>(bytes));
			out.write(content.data(), in.gcount());
		}
		publish(temporary, target);
		return target.string();
	}

	std::string copyOf(const std::string& path, const std::string& newName)
	{
		return truncatedCopy(path, newName, fileSize(path));
	}

	std::string testVideoPath(const std::string& name)
	{
		return (videoDirectory() / name).string();
	}

	FrameRecorder::FrameRecorder(Stream& stream, bool coded)
		: m_coded(coded)
	{
		// The slot holds a bare `this`, which is why the destructor disconnects it.
		m_connection = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) { onData(data); });
	}

	FrameRecorder::~FrameRecorder()
	{
		m_connection->disconnect();
	}

	// Runs on the publishing thread and fills the frame before taking the lock, so readers are
	// held up only for the push. Data without a usable image is still recorded, with default
	// values, and counts in waitForCount.
	void FrameRecorder::onData(const std::shared_ptr<const StreamData>& data)
	{
		Frame frame;
		frame.thread = std::this_thread::get_id();
		frame.deviceTimestamp = data->timestampDevice();
		frame.arrivalTimestamp = data->timestampArrival();
		if (auto image = std::dynamic_pointer_cast<const ImageStreamData>(data))
		{
			const auto images = image->images();
			if (!images.empty() && images.front())
			{
				const SharedImage& shared = *images.front();
				frame.width = shared.width();
				frame.height = shared.height();
				frame.channels = shared.channels();
				frame.pixelType = shared.pixelType();
				const MemImage* mem = shared.mem();
				if (mem && frame.channels == 3)
				{
					const auto* rgb = static_cast<const std::uint8_t*>(mem->data());
					// For 128x16 the centre is row 8, column 64: byte (8 * 128 + 64) * 3 = 3264.
					const std::uint8_t* centre = rgb + (static_cast<std::size_t>(frame.height / 2) * frame.width + frame.width / 2) * 3;
					std::copy(centre, centre + 3, frame.centre);
					if (m_coded)
						frame.index = decodeFrameIndex(rgb, frame.width, frame.height);
				}
			}
		}
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_frames.push_back(frame);
		}
		m_changed.notify_all();
	}

	std::vector<Frame> FrameRecorder::frames() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_frames;
	}

	std::size_t FrameRecorder::count() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_frames.size();
	}

	std::vector<int> FrameRecorder::indices() const
	{
		std::vector<int> result;
		// Walks a copy, so the mutex is not held during the loop.
		for (const Frame& f : frames())
			result.push_back(f.index);
		return result;
	}

	void FrameRecorder::clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_frames.clear();
	}

	bool FrameRecorder::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const
	{
		// With an application the wait must keep Qt events running, which blocking on the
		// condition variable would not do. The lock must not be held here, since count() takes it
		// at each check.
		if (QCoreApplication::instance())
			return Test::waitFor([&] { return this->count() >= count; }, timeout);
		std::unique_lock<std::mutex> lock(m_mutex);
		return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
	}

	bool waitForState(const Stream& stream, Stream::State state, std::chrono::milliseconds timeout)
	{
		return Test::waitFor([&] { return stream.currentState() == state; }, timeout);
	}

	bool resultWithin(const std::shared_future<bool>& future, bool& result, std::chrono::milliseconds timeout)
	{
		// A zero wait only asks whether the future is ready; `result` stays untouched on a
		// time-out.
		const bool ready = Test::waitFor([&] { return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, timeout);
		if (ready)
			result = future.get();
		return ready;
	}

	void ensureApplication()
	{
		if (QCoreApplication::instance())
			return;
		// QCoreApplication keeps references to argc and argv, so they must live as long as it
		// does, hence static.
		static int argc = 1;
		static char name[] = "test_video";
		static char* argv[] = {name, nullptr};
		static QCoreApplication* app = new QCoreApplication(argc, argv);
		(void)app;
	}

	std::unique_ptr<VideoFileStream> openStream(const std::string& path)
	{
		auto stream = std::make_unique<VideoFileStream>();
		stream->setFilename(path);
		bool opened = false;
		if (!resultWithin(stream->openAsync(), opened) || !opened)
		{
			ADD_FAILURE() << "cannot open " << path;
			return nullptr;
		}
		return stream;
	}
}
