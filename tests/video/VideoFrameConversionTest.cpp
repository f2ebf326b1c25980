/*
 * Drives image pixels into FFmpeg frames with fillFrame and back out as packed RGB with
 * frameToRgb. Both return null on success and a message otherwise, and both take the address of a
 * caller-held SwsContext pointer, which the tests start at null. makeFrame supplies the frames and
 * makePatternImage the pixels. Results are judged by exact bytes where a reference exists and by
 * PSNR where the colour conversion loses detail, while GuardedBuffer turns an access beyond a
 * buffer into a fault.
 */
#include "video/VideoFrameConversion.h"

#include "video/VideoTestUtils.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace Quellmar::VideoFrameConversionTests
{
	using namespace Quellmar::VideoTest;

	// The caller owns the result and releases it with av_frame_free. Null means the buffer could
	// not be allocated, because av_frame_free also resets the pointer. Rows are aligned to 32
	// bytes, so linesize can exceed the pixel bytes: 101 RGB0 pixels take 404 bytes, the row at
	// least 416.
	AVFrame* makeFrame(int width, int height, AVPixelFormat format)
	{
		AVFrame* frame = av_frame_alloc();
		frame->width = width;
		frame->height = height;
		frame->format = format;
		if (av_frame_get_buffer(frame, 32) < 0)
			av_frame_free(&frame);
		return frame;
	}

	TEST(VideoFrameConversion, Rgb0FrameOwnsACopyOfTheImage)
	{
		SwsContext* sws = nullptr;
		AVFrame* frame = makeFrame(101, 37, AV_PIX_FMT_RGB0);
		ASSERT_TRUE(frame);
		auto image = makePatternImage(101, 37, 4, 3);
		// Copied up front, since the image is gone by the time the frame is checked.
		const std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(image->data()),
			static_cast<const std::uint8_t*>(image->data()) + image->descriptor().byteSize());
		ASSERT_EQ(VideoFrameConversion::fillFrame(frame, *image, &sws), nullptr);
		EXPECT_NE(static_cast<const void*>(frame->data[0]), image->data());
		image.reset();   // the frame must not depend on the image's memory
		// Compared row by row because the image packs its rows at 404 bytes while the frame
		// advances by linesize.
		for (int y = 0; y < 37; ++y)
			EXPECT_EQ(std::memcmp(frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0], bytes.data() + y * 101 * 4, 101 * 4), 0) << y;
		EXPECT_EQ(sws, nullptr);   // copied, not converted
		av_frame_free(&frame);
	}

	TEST(VideoFrameConversion, ConvertsThreeAndFourChannelsToYuvAndBack)
	{
		// Both contexts live across the loop, so the 4-channel pass receives the one left by the
		// 3-channel pass; a source format kept from there would spoil the PSNR.
		SwsContext* toYuv = nullptr;
		SwsContext* toRgb = nullptr;
		for (int channels : {3, 4})
		{
			SCOPED_TRACE(channels);
			AVFrame* frame = makeFrame(641, 481, AV_PIX_FMT_YUV420P);
			ASSERT_TRUE(frame);
			auto image = makePatternImage(641, 481, channels, 1);
			ASSERT_EQ(VideoFrameConversion::fillFrame(frame, *image, &toYuv), nullptr);
			std::vector<std::uint8_t> rgb(641 * 481 * 3);
			ASSERT_EQ(VideoFrameConversion::frameToRgb(frame, rgb.data(), &toRgb), nullptr);
			// Subsampled chroma cannot be restored exactly, hence a floor instead of equality.
			EXPECT_GT(psnr(static_cast<const std::uint8_t*>(image->data()), channels, rgb.data(), 3, 641, 481), 30.0);
			av_frame_free(&frame);
		}
		sws_freeContext(toYuv);
		sws_freeContext(toRgb);
	}

	/// `bytes` of memory that end exactly where an inaccessible page begins: any access past
	/// the last byte faults in every build, sanitizers or not.
	class GuardedBuffer
	{
	public:
		// The size is rounded up to whole pages and one more page is added as the guard. With
		// 4096-byte pages, 12 bytes map 8192 and the data starts at offset 4084, so its last byte
		// is at 4095. On failure data() stays null, which callers must check.
		explicit GuardedBuffer(std::size_t bytes)
			: m_page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)))
			, m_mapped((bytes + m_page - 1) / m_page * m_page + m_page)
		{
			void* p = mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (p == MAP_FAILED)
				return;
			// Stored before mprotect so that the destructor unmaps the region even when protecting
			// the guard page fails.
			m_base = static_cast<std::uint8_t*>(p);
			if (mprotect(m_base + m_mapped - m_page, m_page, PROT_NONE) != 0)
				return;
			m_data = m_base + (m_mapped - m_page - bytes);
		}
		~GuardedBuffer()
		{
			if (m_base)
				munmap(m_base, m_mapped);
		}
		// A copy would unmap the same region a second time.
		GuardedBuffer(const GuardedBuffer&) = delete;
		GuardedBuffer& operator=(const GuardedBuffer&) = delete;
		std::uint8_t* data() const { return m_data; }

	private:
		// Must stay declared before m_mapped, whose initializer reads it.
		std::size_t m_page;
		std::size_t m_mapped;
		std::uint8_t* m_base = nullptr;
		std::uint8_t* m_data = nullptr;
	};

	TEST(VideoFrameConversion, TouchesNoByteBeyondTheImageOrTheDestination)
	{
		// FFmpeg's vector converters read and write whole blocks; an image whose last row ends the
		// buffer must still be converted without a byte read beyond it, and bit-exactly as from a
		// padded copy; the converted frame is written within the destination's declared slack.
		for (const auto& [width, height, channels] : {std::tuple{640, 480, 3}, std::tuple{640, 480, 4}, std::tuple{641, 481, 3},
				 std::tuple{98, 30, 4}, std::tuple{2, 2, 3}})
		{
			SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(channels));
			auto pattern = makePatternImage(width, height, channels, 2);
			const std::size_t bytes = pattern->descriptor().byteSize();
			// Declared before view, so that it is destroyed after the image created over it.
			GuardedBuffer source(bytes);
			ASSERT_TRUE(source.data());
			std::memcpy(source.data(), pattern->data(), bytes);
			auto view = MemImage::create(pattern->descriptor(), source.data());
			ASSERT_TRUE(view);

			AVFrame* frame = makeFrame(width, height, AV_PIX_FMT_YUV420P);
			AVFrame* reference = makeFrame(width, height, AV_PIX_FMT_YUV420P);
			ASSERT_TRUE(frame && reference);
			SwsContext* toYuv = nullptr;
			ASSERT_EQ(VideoFrameConversion::fillFrame(frame, *view, &toYuv), nullptr);

			// The 256 spare bytes give the direct conversion room to read whole blocks past the
			// last pixel.
			std::vector<std::uint8_t> padded(bytes + 256);
			std::memcpy(padded.data(), pattern->data(), bytes);
			// Formats and flags have to match the conversion under test, or the byte comparison
			// could fail on rounding alone.
			SwsContext* direct = sws_getContext(width, height, channels == 3 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_RGB0, width, height,
				AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
			const std::uint8_t* const planes[4] = {padded.data(), nullptr, nullptr, nullptr};
			const int strides[4] = {width * channels, 0, 0, 0};
			ASSERT_GT(sws_scale(direct, planes, strides, 0, height, reference->data, reference->linesize), 0);
			for (int plane = 0; plane < 3; ++plane)
			{
				// 4:2:0 chroma halves both dimensions, rounding up: 641x481 gives 321x241.
				const int rows = plane == 0 ? height : (height + 1) / 2;
				const int columns = plane == 0 ? width : (width + 1) / 2;
				// Only the visible columns count; the bytes from there to linesize are padding.
				for (int y = 0; y < rows; ++y)
					ASSERT_EQ(std::memcmp(frame->data[plane] + static_cast<std::size_t>(y) * frame->linesize[plane],
								  reference->data[plane] + static_cast<std::size_t>(y) * reference->linesize[plane], columns),
						0)
						<< "plane " << plane << " row " << y;
			}

			const std::size_t rgbBytes = static_cast<std::size_t>(width) * height * 3;
			// The slack lies between the last pixel and the guard page, so block writes may spill
			// into it but not past it.
			GuardedBuffer destination(rgbBytes + VideoFrameConversion::kDestinationSlack);
			ASSERT_TRUE(destination.data());
			SwsContext* toRgb = nullptr;
			ASSERT_EQ(VideoFrameConversion::frameToRgb(frame, destination.data(), &toRgb), nullptr);
			std::vector<std::uint8_t> rgb(rgbBytes + 256);
			SwsContext* back = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGB24, SWS_FAST_BILINEAR,
				nullptr, nullptr, nullptr);
			std::uint8_t* const rgbPlanes[4] = {rgb.data(), nullptr, nullptr, nullptr};
			const int rgbStrides[4] = {width * 3, 0, 0, 0};
			ASSERT_GT(sws_scale(back, reference->data, reference->linesize, 0, height, rgbPlanes, rgbStrides), 0);
			EXPECT_EQ(std::memcmp(destination.data(), rgb.data(), rgbBytes), 0);
			sws_freeContext(back);
			sws_freeContext(toYuv);
			sws_freeContext(toRgb);
			sws_freeContext(direct);
			av_frame_free(&frame);
			av_frame_free(&reference);
		}
	}

	TEST(VideoFrameConversion, RefusesMismatchedInput)
	{
		SwsContext* sws = nullptr;
		AVFrame* frame = makeFrame(64, 48, AV_PIX_FMT_YUV420P);
		ASSERT_TRUE(frame);
		// The size is right here and only the channel count is wrong; the next call has valid
		// channels and a width off by one, so each refusal has a single cause.
		EXPECT_STREQ(VideoFrameConversion::fillFrame(frame, *makePatternImage(64, 48, 2, 0), &sws), "wrong number of channels");
		EXPECT_STREQ(VideoFrameConversion::fillFrame(frame, *makePatternImage(65, 48, 3, 0), &sws), "image and frame differ in size");
		EXPECT_STREQ(VideoFrameConversion::frameToRgb(nullptr, nullptr, &sws), "no frame to convert");
		av_frame_free(&frame);
		// After refusals alone sws may still be null, which sws_freeContext accepts.
		sws_freeContext(sws);
	}
}
