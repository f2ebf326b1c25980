#pragma once

#include "host/core/ByteBuffer.h"
#include "host/image/MemImage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	class SharedImage;
}

namespace Quellmar::VideoTest
{
	/// An 8-bit image of `channels` (3 or 4, or others for refusal tests) with smooth gradients and
	/// a bright square that moves with `frameIndex`, so consecutive frames differ a little.
	std::unique_ptr<MemImage> makePatternImage(int width, int height, int channels, int frameIndex);
	/// An 8-bit image of one colour.
	std::unique_ptr<MemImage> makeSolidImage(int width, int height, int channels, std::uint8_t r, std::uint8_t g, std::uint8_t b);

	/// Peak signal-to-noise ratio in dB over the R, G and B values of two 8-bit images of the same
	/// size (`aChannels` and `bChannels` values per pixel); 100 for identical images.
	double psnr(const std::uint8_t* a, int aChannels, const std::uint8_t* b, int bChannels, int width, int height);
	/// Mean of R, G and B over an RGB image.
	double meanColour(const std::uint8_t* rgb, int width, int height, int channel);

	/// Collects the messages of an encoder's output callback.
	class MessageSink
	{
	public:
		void add(std::unique_ptr<ByteBuffer> message, bool newSequence);
		/// Waits until at least `count` messages arrived.
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
		std::vector<ByteBuffer> messages() const;
		std::vector<bool> newSequenceFlags() const;
		std::size_t count() const;

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		std::vector<ByteBuffer> m_messages;
		std::vector<bool> m_flags;
	};

	/// Collects the images of a decoder's signal.
	class ImageSink
	{
	public:
		void add(std::shared_ptr<SharedImage> image);
		bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
		std::vector<std::shared_ptr<SharedImage>> images() const;
		std::size_t count() const;

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_changed;
		std::vector<std::shared_ptr<SharedImage>> m_images;
	};

	/// Decodes messages with a fresh `VideoDecoder` (hardware option off) and returns the images,
	/// waiting until `expected` images arrived (or the time-out passed).
	std::vector<std::shared_ptr<SharedImage>> decodeAll(const std::vector<ByteBuffer>& messages, std::size_t expected,
		std::chrono::milliseconds timeout = std::chrono::seconds(30));
	/// The RGB bytes of a decoded image (null when it has no memory copy).
	const std::uint8_t* rgbOf(const SharedImage& image);

	/// The header fields of an encoder's message.
	struct HeaderFields
	{
		int codec = -1;
		int frameId = -1;
		int width = 0;
		int height = 0;
		int payloadSize = -1;
		long long sendTime = 0;
	};
	HeaderFields headerOf(const ByteBuffer& message);

	/// Result of an external program.
	struct ProcessResult
	{
		int exitCode = -1;   ///< -1 when it could not be started or was killed after the time-out
		std::string out;
		std::string err;
	};
	/// Runs a program (searched on PATH, no shell) with the given arguments and standard input,
	/// collecting its output; killed after the time-out.
	ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = std::string(),
		std::chrono::milliseconds timeout = std::chrono::seconds(120));
	/// True when the program is found on PATH.
	bool haveProgram(const std::string& name);

	/// A fresh directory below the system's temporary directory, removed with its content.
	class TempDir
	{
	public:
		TempDir();
		~TempDir();
		TempDir(const TempDir&) = delete;
		TempDir& operator=(const TempDir&) = delete;
		const std::filesystem::path& path() const { return m_path; }
		std::filesystem::path file(const std::string& name) const { return m_path / name; }

	private:
		std::filesystem::path m_path;
	};

	/// Writes bytes to a file; false on failure.
	bool writeFile(const std::filesystem::path& path, const std::string& bytes);
	std::string readFile(const std::filesystem::path& path);
}
