/*
 * Makes synthetic frames, measures how far decoded pixels are from them, and collects what
 * encoders and decoders deliver on other threads. The two sinks share one scheme: `add` stores
 * under a mutex and wakes waiters, and the readers return copies taken under the same mutex.
 * `decodeAll` joins a decoder to such a sink and returns its images. The rest runs external
 * programs through pipes and handles temporary files.
 */
#include "video/VideoTestUtils.h"

#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "video/VideoDecoder.h"
#include "video/VideoPacketHeader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quellmar::VideoTest
{
	std::unique_ptr<MemImage> makePatternImage(int width, int height, int channels, int frameIndex)
	{
		auto image = TypedImage<std::uint8_t>::create(width, height, 1, channels);
		std::uint8_t* p = image->pointer();
		// A sixth of the shorter side, but at least 8 pixels: 40 for 320x240. There frame 1 puts
		// the square at (7, 5), and frame 40 brings it back to column 0, since 280 % 280 is 0.
		const int square = std::max(8, std::min(width, height) / 6);
		// The lower bound of 1 avoids a division by zero when the image is no larger than the
		// square.
		const int sx = (frameIndex * 7) % std::max(1, width - square);
		const int sy = (frameIndex * 5) % std::max(1, height - square);
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
			{
				std::uint8_t* px = p + (static_cast<std::size_t>(y) * width + x) * channels;
				const bool inSquare = x >= sx && x < sx + square && y >= sy && y < sy + square;
				// Gradients with a fine checker texture, so the quantiser of the encoder matters.
				const int texture = (((x + frameIndex) >> 3) + (y >> 3)) & 1 ? 12 : -12;
				// The sums stay within a byte, so the cast below does not wrap: red and green run
				// from 18 to 221 outside the square, blue from 48 to 191.
				const int v[4] = {inSquare ? 235 : 30 + (x * 180) / std::max(1, width) + texture,
					inSquare ? 235 : 30 + (y * 180) / std::max(1, height) + texture,
					inSquare ? 40 : 60 + ((x + y) * 120) / std::max(1, width + height) + texture, 255};
				// Channels past the fourth repeat the 255 of the alpha value, so unusual channel
				// counts work as well.
				for (int c = 0; c < channels; ++c)
					px[c] = static_cast<std::uint8_t>(v[std::min(c, 3)]);
			}
		return image;
	}

	std::unique_ptr<MemImage> makeSolidImage(int width, int height, int channels, std::uint8_t r, std::uint8_t g, std::uint8_t b)
	{
		auto image = TypedImage<std::uint8_t>::create(width, height, 1, channels);
		std::uint8_t* p = image->pointer();
		const std::uint8_t v[4] = {r, g, b, 255};
		for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i)
			for (int c = 0; c < channels; ++c)
				p[i * channels + c] = v[std::min(c, 3)];
		return image;
	}

	// Only the first three channels count, and each image is stepped by its own channel count, so
	// RGBA can be compared with RGB. If every value is off by 1, the mean square error is 1 and
	// the result about 48.1 dB.
	double psnr(const std::uint8_t* a, int aChannels, const std::uint8_t* b, int bChannels, int width, int height)
	{
		double sum = 0.0;
		const std::size_t pixels = static_cast<std::size_t>(width) * height;
		for (std::size_t i = 0; i < pixels; ++i)
			for (int c = 0; c < 3; ++c)
			{
				const double d = double(a[i * aChannels + c]) - double(b[i * bChannels + c]);
				sum += d * d;
			}
		const double mse = sum / (3.0 * pixels);
		// Identical images would divide by zero below, so they get a fixed value.
		if (mse <= 0.0)
			return 100.0;
		return 10.0 * std::log10(255.0 * 255.0 / mse);
	}

	double meanColour(const std::uint8_t* rgb, int width, int height, int channel)
	{
		double sum = 0.0;
		const std::size_t pixels = static_cast<std::size_t>(width) * height;
		for (std::size_t i = 0; i < pixels; ++i)
			sum += rgb[i * 3 + channel];
		return sum / pixels;
	}

	void MessageSink::add(std::unique_ptr<ByteBuffer> message, bool newSequence)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// A null message is kept as an empty buffer, so messages and flags stay the same
			// length and share their index.
			m_messages.push_back(message ? std::move(*message) : ByteBuffer());
			m_flags.push_back(newSequence);
		}
		// Notified after the lock is released, so a woken waiter does not run straight into the
		// held mutex.
		m_changed.notify_all();
	}

	bool MessageSink::waitForCount(std::size_t count, std::chrono::milliseconds timeout)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		// The condition is checked before waiting too, so messages that came earlier count. The
		// result is false if the time runs out first.
		return m_changed.wait_for(lock, timeout, [&]() { return m_messages.size() >= count; });
	}

	std::vector<ByteBuffer> MessageSink::messages() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_messages;
	}

	std::vector<bool> MessageSink::newSequenceFlags() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_flags;
	}

	std::size_t MessageSink::count() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_messages.size();
	}

	void ImageSink::add(std::shared_ptr<SharedImage> image)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_images.push_back(std::move(image));
		}
		m_changed.notify_all();
	}

	bool ImageSink::waitForCount(std::size_t count, std::chrono::milliseconds timeout)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		return m_changed.wait_for(lock, timeout, [&]() { return m_images.size() >= count; });
	}

	std::vector<std::shared_ptr<SharedImage>> ImageSink::images() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_images;
	}

	std::size_t ImageSink::count() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_images.size();
	}

	std::vector<std::shared_ptr<SharedImage>> decodeAll(const std::vector<ByteBuffer>& messages, std::size_t expected,
		std::chrono::milliseconds timeout)
	{
		// Declared before the decoder and the connection, so it outlives both of them.
		ImageSink sink;
		VideoDecoder decoder;
		decoder.setUseHardwareAcceleration(false);
		auto connection = decoder.signalNewImage.connect([&sink](std::shared_ptr<SharedImage> image) { sink.add(std::move(image)); });
		decoder.start();
		// Each message is copied because the decoder takes ownership of the buffer it is fed.
		for (const ByteBuffer& message : messages)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(message));
		// The result is not passed on: after a time-out the caller simply gets fewer images and
		// has to check the number.
		sink.waitForCount(expected, timeout);
		decoder.stop();
		return sink.images();
	}

	// The pointer leads into the image and is not a copy, so the image must stay alive while it is
	// used.
	const std::uint8_t* rgbOf(const SharedImage& image)
	{
		const MemImage* memory = image.mem();
		return memory ? static_cast<const std::uint8_t*>(memory->data()) : nullptr;
	}

	HeaderFields headerOf(const ByteBuffer& message)
	{
		HeaderFields fields;
		// A message whose header cannot be read leaves the defaults, such as codec and frameId -1.
		if (const auto header = VideoPacketHeader::read(message.view()))
		{
			fields.codec = header->codec;
			fields.frameId = header->frameId;
			fields.width = header->width;
			fields.height = header->height;
			fields.payloadSize = header->payloadSize;
			fields.sendTime = header->sendTime;
		}
		return fields;
	}

	ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout)
	{
		ProcessResult result;
		signal(SIGPIPE, SIG_IGN);   // a program that ends early must not kill the test with its pipe
		int inPipe[2], outPipe[2], errPipe[2];
		// Close-on-exec keeps the pipe ends out of the program; the copies made by dup2 do not
		// carry the flag. If the child kept the write end of its own input, it would never see
		// that input end.
		if (argv.empty() || pipe2(inPipe, O_CLOEXEC) != 0)
			return result;
		if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
			return result;
		// Everything the child needs is prepared before the fork: it only calls async-signal-safe functions.
		std::vector<char*> args;
		for (const std::string& a : argv)
			args.push_back(const_cast<char*>(a.c_str()));
		args.push_back(nullptr);
		const pid_t pid = fork();
		if (pid < 0)
			return result;
		if (pid == 0)
		{
			dup2(inPipe[0], 0);
			dup2(outPipe[1], 1);
			dup2(errPipe[1], 2);
			execvp(args[0], args.data());
			// Reached only when execvp fails. _exit leaves out the exit handlers and stream
			// buffers inherited from the test, and the parent reads 127 as the exit code.
			_exit(127);
		}
		// The parent has to drop the child's ends, or its reads would not report the end of the
		// output once the child exits.
		close(inPipe[0]);
		close(outPipe[1]);
		close(errPipe[1]);
		// A blocking write of a large input could hang while the child itself waits for its full
		// output pipe to be read.
		fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
		std::size_t written = 0;
		int inFd = inPipe[1];
		if (input.empty())
		{
			// Without input the pipe is closed at once, so a program that reads to the end of its
			// input does not wait.
			close(inFd);
			inFd = -1;
		}
		int outFd = outPipe[0];
		int errFd = errPipe[0];
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		char buffer[65536];
		while (outFd >= 0 || errFd >= 0)
		{
			if (std::chrono::steady_clock::now() > deadline)
			{
				kill(pid, SIGKILL);
				break;
			}
			pollfd fds[3];
			int n = 0;
			if (outFd >= 0)
				fds[n++] = {outFd, POLLIN, 0};
			if (errFd >= 0)
				fds[n++] = {errFd, POLLIN, 0};
			if (inFd >= 0)
				fds[n++] = {inFd, POLLOUT, 0};
			// The 200 ms limit brings the loop back to the deadline check even when the child
			// stays silent; an interrupted poll simply tries again.
			if (poll(fds, n, 200) < 0)
				continue;
			for (int i = 0; i < n; ++i)
			{
				if (!fds[i].revents)
					continue;
				if (fds[i].fd == inFd)
				{
					const ssize_t w = write(inFd, input.data() + written, input.size() - written);
					if (w > 0)
						written += static_cast<std::size_t>(w);
					// An error such as a closed pipe counts as everything written: input stops,
					// but the output is still collected.
					if (w < 0 && errno != EAGAIN)
						written = input.size();
					if (written >= input.size())
					{
						close(inFd);
						inFd = -1;
					}
					continue;
				}
				// A result of 0 is the end of that output; the loop goes on until both outputs
				// have ended.
				const ssize_t r = read(fds[i].fd, buffer, sizeof(buffer));
				if (r > 0)
					(fds[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
				else
				{
					if (fds[i].fd == outFd)
						outFd = -1;
					else
						errFd = -1;
					close(fds[i].fd);
				}
			}
		}
		if (inFd >= 0)
			close(inFd);
		if (outFd >= 0)
			close(outFd);
		if (errFd >= 0)
			close(errFd);
		int status = 0;
		// Collects the child after a kill as well, so no zombie stays behind; a killed child did
		// not exit normally and gives -1.
		waitpid(pid, &status, 0);
		result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		return result;
	}

	bool haveProgram(const std::string& name)
	{
		const char* path = std::getenv("PATH");
		std::stringstream dirs(path ? path : "/usr/bin:/bin");
		std::string dir;
		while (std::getline(dirs, dir, ':'))
			if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
				return true;
		return false;
	}

	TempDir::TempDir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "quellmar-video-XXXXXX").string();
		// mkdtemp replaces the X characters in place, so it needs the writable string. On failure
		// the path stays empty and the destructor removes nothing.
		if (mkdtemp(pattern.data()))
			m_path = pattern;
	}

	TempDir::~TempDir()
	{
		// The overload with an error code does not report failures by throwing, which would be
		// fatal in a destructor.
		std::error_code ec;
		if (!m_path.empty())
			std::filesystem::remove_all(m_path, ec);
	}

	bool writeFile(const std::filesystem::path& path, const std::string& bytes)
	{
		std::ofstream out(path, std::ios::binary);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
		return static_cast<bool>(out);
	}

	std::string readFile(const std::filesystem::path& path)
	{
		// A file that cannot be opened gives an empty string, the same as an empty file.
		std::ifstream in(path, std::ios::binary);
		std::ostringstream s;
		s << in.rdbuf();
		return s.str();
	}
}
