/*
 * Passes on the frames of an input stream with a new pixel spacing and, on request, mirrored. The
 * constructor subscribes to the input; each frame then enters onStreamData(), which copies the
 * settings, builds an image of its own, sets the spacing and emits it. Starting and stopping go
 * through forward() to the input, while opening and closing leave the input alone. Three mutexes
 * split the shared state: one for the settings, one for the input pointer, and one that keeps the
 * input from being forgotten during a forwarded request.
 */
#include "processing/SpacingAttachedImageStream.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace Quellmar
{
	namespace
	{
		const char* const kSpacingAttachedImageStreamCategory = "ImageStreamSpacingAttacher";

		bool isFinite(const Eigen::Vector2d& v) { return std::isfinite(v.x()) && std::isfinite(v.y()); }

		std::string text(const Eigen::Vector2d& v) { return std::to_string(v.x()) + " " + std::to_string(v.y()); }
	}

	SpacingAttachedImageStream::SpacingAttachedImageStream(ImageStream* input)
		: ImageStream(std::string())
		, m_input(input)
	{
		if (!m_input)
			return;
		// Frames may arrive from here on, before this stream is started; onStreamData() drops them
		// until the state is Running.
		m_input->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onStreamData(std::move(data)); });
		// The input may go first: from then on the stream takes the paths without input.
		m_input->signalDeleted.connect(this, [this](const Data*) { forgetInput(); });
	}

	SpacingAttachedImageStream::~SpacingAttachedImageStream()
	{
		// Closing stops a running input, so the hooks must still work; then no frame reaches
		// this object any more (a frame being emitted to it is waited for).
		closeForDestruction();
		disconnectAll();
	}

	ImageStream* SpacingAttachedImageStream::inputStream() const
	{
		std::lock_guard<std::mutex> lock(m_inputMutex);
		return m_input;
	}

	void SpacingAttachedImageStream::forgetInput()
	{
		// The input's signals are gone already (its deletion signal fires last): its frame
		// connection has ended with them.
		std::lock_guard<std::mutex> forwarding(m_forwardMutex);
		// Taken second, as in forward(), which calls inputStream() with m_forwardMutex held; the
		// opposite order here could deadlock the two.
		std::lock_guard<std::mutex> lock(m_inputMutex);
		m_input = nullptr;
	}

	// --- settings ---

	SpacingAttachedImageStream::Settings SpacingAttachedImageStream::settings() const
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		return m_settings;
	}

	void SpacingAttachedImageStream::setSettings(const Settings& settings)
	{
		// The old vectors are saved before the whole block is overwritten, so a refused one can be
		// put back under the same lock. Each is judged alone: a NaN spacing sent with flipX = true
		// still turns the flip on.
		modifySettings([&settings](Settings& s) {
			const Eigen::Vector2d spacing = s.spacing;
			const Eigen::Vector2d dimensions = s.dimensions;
			s = settings;
			if (!isFinite(settings.spacing))
				s.spacing = spacing;
			if (!isFinite(settings.dimensions))
				s.dimensions = dimensions;
		});
		// Logged after modifySettings() has returned, so the frame thread does not wait for the
		// log on the settings mutex.
		if (!isFinite(settings.spacing))
			QLM_LOG_WARN(kSpacingAttachedImageStreamCategory, "Refusing the non-finite spacing " + text(settings.spacing));
		if (!isFinite(settings.dimensions))
			QLM_LOG_WARN(kSpacingAttachedImageStreamCategory, "Refusing the non-finite dimensions " + text(settings.dimensions));
	}

	void SpacingAttachedImageStream::modifySettings(const std::function<void(Settings&)>& change)
	{
		if (!change)
			return;
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		change(m_settings);
	}

	bool SpacingAttachedImageStream::isMetric() const { return settings().metric; }
	bool SpacingAttachedImageStream::useDimensions() const { return settings().useDimensions; }
	bool SpacingAttachedImageStream::flipX() const { return settings().flipX; }
	bool SpacingAttachedImageStream::flipY() const { return settings().flipY; }
	Eigen::Vector2d SpacingAttachedImageStream::spacing() const { return settings().spacing; }
	Eigen::Vector2d SpacingAttachedImageStream::dimensions() const { return settings().dimensions; }

	void SpacingAttachedImageStream::setMetric(bool metric)
	{
		modifySettings([metric](Settings& s) { s.metric = metric; });
	}

	void SpacingAttachedImageStream::setUseDimensions(bool useDimensions)
	{
		modifySettings([useDimensions](Settings& s) { s.useDimensions = useDimensions; });
	}

	void SpacingAttachedImageStream::setFlipX(bool flip)
	{
		modifySettings([flip](Settings& s) { s.flipX = flip; });
	}

	void SpacingAttachedImageStream::setFlipY(bool flip)
	{
		modifySettings([flip](Settings& s) { s.flipY = flip; });
	}

	void SpacingAttachedImageStream::setSpacing(const Eigen::Vector2d& spacing)
	{
		if (!isFinite(spacing))
		{
			QLM_LOG_WARN(kSpacingAttachedImageStreamCategory, "Refusing the non-finite spacing " + text(spacing));
			return;
		}
		modifySettings([&spacing](Settings& s) { s.spacing = spacing; });
	}

	void SpacingAttachedImageStream::setDimensions(const Eigen::Vector2d& dimensions)
	{
		if (!isFinite(dimensions))
		{
			QLM_LOG_WARN(kSpacingAttachedImageStreamCategory, "Refusing the non-finite dimensions " + text(dimensions));
			return;
		}
		modifySettings([&dimensions](Settings& s) { s.dimensions = dimensions; });
	}

	void SpacingAttachedImageStream::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Starting from the present settings lets a key that is missing from the properties keep
		// its value.
		Settings s = settings();
		properties->param("isMetric", s.metric);
		properties->param("useDepth", s.useDimensions);
		properties->param("flipX", s.flipX);
		properties->param("flipY", s.flipY);
		properties->param("spacing", s.spacing);
		properties->param("dimensions", s.dimensions);
		// One update: a frame sees all of the block or none of it.
		setSettings(s);
	}

	void SpacingAttachedImageStream::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		const Settings s = settings();
		properties->setParam("isMetric", s.metric, true);
		properties->setParam("useDepth", s.useDimensions, false);
		properties->setParam("spacing", s.spacing, Eigen::Vector2d(1.0, 1.0));
		properties->setParam("dimensions", s.dimensions, Eigen::Vector2d(50.0, 50.0));
		properties->setParam("flipX", s.flipX, false);
		properties->setParam("flipY", s.flipY, false);
	}

	// --- life cycle ---

	bool SpacingAttachedImageStream::openImpl() { return inputStream() != nullptr; }

	// The input stays as it is, since openImpl() did not open it either.
	bool SpacingAttachedImageStream::closeImpl() { return true; }

	bool SpacingAttachedImageStream::forward(std::shared_future<bool> (Stream::*request)(), bool withoutInput)
	{
		// Held until the result is in, so forgetInput() blocks meanwhile and the input pointer
		// used below is not dropped halfway. m_inputMutex is released again inside inputStream(),
		// so other callers can read the pointer during the wait.
		std::lock_guard<std::mutex> forwarding(m_forwardMutex);
		ImageStream* input = inputStream();
		if (!input)
			return withoutInput;
		std::shared_future<bool> result = (input->*request)();
		return result.get();
	}

	bool SpacingAttachedImageStream::startImpl() { return forward(&Stream::startAsync, false); }

	bool SpacingAttachedImageStream::stopImpl() { return forward(&Stream::stopAsync, true); }

	Stream::WorkResult SpacingAttachedImageStream::doWork()
	{
		WorkResult result;
		result.keepWorking = false;
		return result;
	}

	// --- frames ---

	void SpacingAttachedImageStream::flipBytes(const unsigned char* in, unsigned char* out, int width, int height, int channels, bool flipX, bool flipY)
	{
		// The buffers must not overlap: rows are copied straight from source to target, so
		// flipping in place would overwrite rows still to be read.
		if (!in || !out || width <= 0 || height <= 0 || channels <= 0)
			return;
		const std::size_t pixel = static_cast<std::size_t>(channels);
		// Rows are taken as packed, without padding. The product is formed in size_t so that large
		// images do not overflow an int.
		const std::size_t row = static_cast<std::size_t>(width) * pixel;
		for (int y = 0; y < height; ++y)
		{
			// With height 4 and flipY, target row 0 reads source row 3 and target row 3 reads
			// source row 0.
			const unsigned char* src = in + static_cast<std::size_t>(flipY ? height - 1 - y : y) * row;
			unsigned char* dst = out + static_cast<std::size_t>(y) * row;
			if (!flipX)
			{
				std::memcpy(dst, src, row);
				continue;
			}
			// First byte of the last source pixel. For 3 pixels of 3 bytes it is at offset 6, then
			// 3, then 0; bytes within a pixel keep their order, so channels are not swapped.
			const unsigned char* s = src + row - pixel;
			if (pixel == 1)
			{
				for (int x = 0; x < width; ++x)
					dst[x] = src[width - 1 - x];
			}
			else if (pixel == 3)
			{
				for (int x = 0; x < width; ++x, dst += 3, s -= 3)
				{
					dst[0] = s[0];
					dst[1] = s[1];
					dst[2] = s[2];
				}
			}
			else
			{
				for (int x = 0; x < width; ++x, dst += pixel, s -= pixel)
					std::memcpy(dst, s, pixel);
			}
		}
	}

	void SpacingAttachedImageStream::onStreamData(std::shared_ptr<const StreamData> data)
	{
		if (currentState() != Running)
			return;
		const Settings s = settings();

		// A null pointer or another kind of stream data gives a null frame, which ends in the
		// warning below, as does an empty image list.
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		const std::vector<std::shared_ptr<const SharedImage>> images = frame ? frame->images() : std::vector<std::shared_ptr<const SharedImage>>();
		const std::shared_ptr<const SharedImage> input = images.empty() ? nullptr : images.front();
		const MemImage* mem = input ? input->mem() : nullptr;
		// An image without columns would give no spacing to derive: it is no 2D image either.
		if (!mem || mem->slices() > 1 || mem->height() < 2 || mem->width() < 1)
		{
			QLM_LOG_WARN(kSpacingAttachedImageStreamCategory, "Input stream-data has no 2D image");
			return;
		}

		auto output = std::make_shared<ImageStreamData>(this);
		output->setTimestampArrival(frame->timestampArrival());
		output->setTimestampDevice(frame->timestampDevice());

		// The input's image is shared and const, so the spacing must go onto a copy.
		std::shared_ptr<SharedImage> image;
		if (!s.flipX && !s.flipY)
			image = input->clone();
		else
		{
			// flipBytes() counts one byte per channel. A 4 x 2 image of 16-bit values with one
			// channel holds 16 bytes, of which it would move only 8.
			if (mem->pixelType() != PixelTypes::Byte && mem->pixelType() != PixelTypes::UByte)
			{
				QLM_LOG_ERROR(kSpacingAttachedImageStreamCategory, "Flipping is only supported for 2D 8-bit images");
				return;
			}
			std::unique_ptr<MemImage> flipped = MemImage::create(mem->descriptor());
			if (!flipped)
				return;
			flipBytes(static_cast<const unsigned char*>(mem->data()), static_cast<unsigned char*>(flipped->data()), mem->width(),
				mem->height(), mem->channels(), s.flipX, s.flipY);
			image = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(flipped)));
		}
		if (!image)
			return;

		const int width = image->width();
		const int height = image->height();
		// Dimensions of 50 x 50 on an image of 500 x 250 pixels give a spacing of 0.1 x 0.2. The
		// size check above rules out a division by zero.
		const Eigen::Vector2d spacing =
			s.useDimensions ? Eigen::Vector2d(s.dimensions.x() / width, s.dimensions.y() / height) : s.spacing;
		image->setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), s.metric);

		output->setImages({image});
		emitNewData(output);
	}
}
