/*
 * Produces frames of a synthetic test pattern at a set rate, optionally with simulated ECG
 * samples. The size and count setters and configure check a request, store it and call
 * createImage, which replaces the working images. doWork draws them if they are still undrawn,
 * hands them out or clones them, draws the next pattern and then emits the frame. The mutex in
 * Impl guards the descriptor, working images, representation, texture pool and fence, whereas the
 * image count, vitals switch and accepted rate go through load and store.
 */
#include "simulated/FakeImageStream.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/Random.h"
#include "host/core/SignalConnection.h"
#include "host/core/VitalsDataComponent.h"
#include "host/gl/SyncObject.h"
#include "host/gl/TextureLimits.h"
#include "host/image/GlImage.h"
#include "host/image/GlImagePool.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "simulated/FakeImageStreamEcg.h"
#include "simulated/TestFramePattern.h"
#include "stream/ImageStreamData.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Quellmar
{
	namespace
	{
		const char* const kFakeImageStreamCategory = "FakeImageStream";

		/// Largest number of images per frame and largest image the stream makes.
		constexpr int g_maxNumImages = 1000;
		constexpr std::size_t g_maxImageBytes = std::size_t(1) << 30;

		/// Empty when `count` working images of the descriptor can be drawn, else why not. All the
		/// working images together stay within the memory of one largest image: the driver
		/// allocates every one of them at once.
		std::string descriptorProblem(const ImageDescriptor& d, int count)
		{
			if (!PixelTypes::isKnown(d.pixelType))
				return "unknown pixel type " + std::to_string(d.pixelType);
			if (d.width < 1 || d.height < 1 || d.slices < 1)
				return "extents below 1";
			if (d.channels < 1 || d.channels > 4)
				return "channels outside 1 to 4";
			// Doubles keep large extents from overflowing an int. With one-byte elements, 8192 x
			// 8192 x 1 x 4 is 2^28 bytes, so 4 images reach exactly 2^30 and pass, while 5 are
			// refused.
			const double bytes = static_cast<double>(d.width) * d.height * d.slices * d.channels * d.typeSize();
			if (bytes > static_cast<double>(g_maxImageBytes))
				return "more than " + std::to_string(g_maxImageBytes >> 20) + " MiB per image";
			if (bytes * count > static_cast<double>(g_maxImageBytes))
				return "more than " + std::to_string(g_maxImageBytes >> 20) + " MiB for " + std::to_string(count) + " images";
			// The working images are textures: the driver must hold their extent (double elements
			// take two texels each).
			const GL::TextureLimits limits = GL::textureLimits();
			const bool volume = d.slices > 1;
			const int limit = volume ? limits.size3d : limits.size2d;
			// A limit of zero or below skips the texel check.
			if (limit > 0)
			{
				// A double image 10000 wide counts as 20000 texels, so a limit of 16384 refuses it
				// although the width alone would fit. Height and slices are not doubled.
				const double texelWidth = static_cast<double>(d.width) * (d.pixelType == PixelTypes::Double ? 2 : 1);
				if (texelWidth > limit || d.height > limit || (volume && d.slices > limit))
					return "larger than the OpenGL driver holds: at most " + std::to_string(limit) + " texels per axis" + (volume ? " in a volume" : "");
			}
			return std::string();
		}

		/// The unsigned 8-bit descriptor the constructor and the legacy keys start from.
		ImageDescriptor defaultDescriptor(int width, int height, int slices, int channels)
		{
			ImageDescriptor d(PixelTypes::UByte, width, height, slices, channels);
			d.setSpacing(1.0, 1.0, 1.0, false);
			d.shift = 0.0;
			d.scale = 1.0;
			return d;
		}
	}

	struct FakeImageStream::Impl
	{
		// Not recursive: createImage, drawLocked and kindForDescriptor expect it to be held, while
		// updateImage and the descriptor accessors lock it themselves.
		std::mutex mutex;
		/// The working images were replaced and not drawn since.
		bool undrawn = false;
		std::shared_ptr<SignalConnection> fpsConnection;
		/// Textures of emitted frames come back here to be drawn into again.
		std::shared_ptr<GlImagePool> pool;
		/// Placed after the last drawing on a thread with a context: passed once the working
		/// textures hold the frame.
		std::optional<GL::SyncObject> drawn;
		/// The grid of the working images, copied into them on the GPU.
		TestFramePattern::GridCache grids;

		/// A new working image of `like`'s descriptor, from the pool.
		std::shared_ptr<SharedImage> workingImage(const ImageDescriptor& like)
		{
			// A pooled texture may have held an earlier frame, so its spacing, shift and scale are
			// set afresh from the descriptor.
			GlImage image = pool->acquire();
			image.setSpacing(like.spacing, like.isMetric);
			image.setShiftScale(like.shift, like.scale);
			return std::make_shared<SharedImage>(std::move(image));
		}
	};

	FakeImageStream::FakeImageStream(int width, int height, int slices, int channels)
		: ImageStream("Fake Image Stream")
		, fps("fps", 30.0, this)
		, m_impl(std::make_unique<Impl>())
		, m_ecgSamplePeriod(FakeImageStreamEcg::samplePeriod)
	{
		fps.setDefaultValue(30.0);
		m_impl->fpsConnection = fps.signalValueChanged.connect([this] { onFpsChanged(); });
		m_descriptor = defaultDescriptor(width, height, slices, channels);
		// A refused size does not fail the construction; the stream falls back to a single-element
		// image.
		const std::string problem = descriptorProblem(m_descriptor, m_numImages.load());
		if (!problem.empty())
		{
			QLM_LOG_WARN(kFakeImageStreamCategory, "Invalid image size " + m_descriptor.toString() + " (" + problem + "); using 1 x 1 x 1 instead");
			m_descriptor = defaultDescriptor(1, 1, 1, 1);
		}
		{
			// The lock ends with this block because updateImage locks the same mutex; holding it
			// across that call would deadlock.
			std::lock_guard<std::mutex> lock(m_impl->mutex);
			createImage();
		}
		updateImage(0);
		m_ecgPhase = Random::globalGenerator().getUniformReal<double>(0.0, 1.0);
	}

	// Starts from a copy of the given image, or from an image made from its descriptor if cloning
	// yields null. The undrawn flag is not set here, so unless the images are replaced or drawn
	// beforehand, the first doWork emits the copied content and the pattern follows from the
	// second frame.
	FakeImageStream::FakeImageStream(MemImage& image)
		: ImageStream("")
		, fps("fps", 30.0, this)
		, m_impl(std::make_unique<Impl>())
		, m_ecgSamplePeriod(FakeImageStreamEcg::samplePeriod)
	{
		fps.setDefaultValue(30.0);
		m_impl->fpsConnection = fps.signalValueChanged.connect([this] { onFpsChanged(); });
		m_descriptor = image.descriptor();
		// Two textures match the 2 * images that createImage asks for with a single image.
		m_impl->pool = GlImagePool::create(m_descriptor, GlImage::Default, 2);
		std::unique_ptr<MemImage> copy = image.clone();
		m_workingImages.push_back(copy ? std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(copy))) : std::make_shared<SharedImage>(m_descriptor));
		m_ecgPhase = Random::globalGenerator().getUniformReal<double>(0.0, 1.0);
	}

	FakeImageStream::~FakeImageStream()
	{
		// Closed here, while m_impl and this class's overrides still exist: once the base
		// destructor runs, virtual calls no longer reach them.
		closeForDestruction();
		if (m_impl->fpsConnection)
			m_impl->fpsConnection->disconnect();
	}

	bool FakeImageStream::supportsPausing() const { return true; }

	int FakeImageStream::size() const { return numImages(); }

	// No hardware stands behind the stream, so these state changes have nothing to do and report
	// success.
	bool FakeImageStream::openImpl() { return true; }
	bool FakeImageStream::closeImpl() { return true; }
	bool FakeImageStream::startImpl() { return true; }
	bool FakeImageStream::stopImpl() { return true; }
	bool FakeImageStream::pauseImpl() { return true; }
	bool FakeImageStream::resumeImpl() { return true; }

	// Copies valid rates into m_acceptedFps, the value doWork reads, and otherwise puts the
	// parameter back. Setting fps to -5 after 30 logs a warning and restores 30; zero, infinity
	// and NaN are refused the same way, NaN because it fails the > comparison.
	void FakeImageStream::onFpsChanged()
	{
		if (m_restoringFps)
			return;
		const double value = fps.value();
		if (value > 0.0 && std::isfinite(value))
		{
			m_acceptedFps.store(value);
			return;
		}
		const double kept = m_acceptedFps.load();
		QLM_LOG_WARN(kFakeImageStreamCategory, "Refusing the frame rate " + std::to_string(value) + "; it must be positive. Keeping " + std::to_string(kept));
		// The flag makes this handler ignore a change signal raised by its own setValue.
		m_restoringFps = true;
		fps.setValue(kept);
		m_restoringFps = false;
	}

	// A refused descriptor or image count keeps its current value while the rest of the block
	// still applies. The working images are rebuilt even if the size stays the same, so the next
	// frame is drawn afresh.
	void FakeImageStream::configure(const Properties* properties)
	{
		if (!properties)
			return;
		ImageStream::configure(properties);
		Data::Kind kind;
		{
			std::lock_guard<std::mutex> lock(m_impl->mutex);
			ImageDescriptor next = m_descriptor;
			if (const Properties* block = properties->subProperties("descriptor"))
				next.configure(block);
			else
			{
				// Legacy keys: a block with some of them describes the whole size (missing ones are 1);
				// a block with none leaves the descriptor alone.
				bool legacy = false;
				for (const char* key : {"width", "height", "slices", "channels", "spacing"})
					legacy = legacy || properties->hasParam(key);
				if (legacy)
				{
					// Starting from 1 x 1 x 1 x 1 means that a block with only width 640 and
					// height 480 gives one slice and one channel, whatever the stream had before.
					next = defaultDescriptor(1, 1, 1, 1);
					properties->param("width", next.width);
					properties->param("height", next.height);
					properties->param("slices", next.slices);
					properties->param("channels", next.channels);
					Eigen::Vector3d spacing = next.spacing;
					if (properties->param("spacing", spacing))
						next.spacing = spacing;
				}
			}
			int count = m_numImages.load();
			int requested = 0;
			if (properties->param("numImages", requested))
			{
				if (requested >= 0 && requested <= g_maxNumImages)
					count = requested;
				else
					QLM_LOG_WARN(kFakeImageStreamCategory, "Refusing " + std::to_string(requested) + " images per frame; keeping " + std::to_string(m_numImages.load()));
			}
			const std::string problem = descriptorProblem(next, count);
			if (problem.empty())
				m_descriptor = next;
			else
				QLM_LOG_WARN(kFakeImageStreamCategory, "Refusing the image descriptor " + next.toString() + " (" + problem + "); keeping " + m_descriptor.toString());
			// The count is checked again because the descriptor may have been refused. If 2 images
			// of 2^30 bytes are requested while 100 x 100 one-byte pixels are current, the size is
			// refused but 2 images of the old size are accepted.
			if (count != m_numImages.load())
			{
				const std::string countProblem = descriptorProblem(m_descriptor, count);
				if (countProblem.empty())
					m_numImages.store(count);
				else
					QLM_LOG_WARN(kFakeImageStreamCategory, "Refusing " + std::to_string(count) + " images per frame (" + countProblem + "); keeping " + std::to_string(m_numImages.load()));
			}
			int representation = 0;
			if (properties->param("emittedImageRepresentation", representation))
				m_representation = static_cast<EmittedImageRepresentation>(representation);
			bool vitals = false;
			if (properties->param("emitVitalsData", vitals))
				m_emitVitalsData.store(vitals);

			kind = kindForDescriptor();
			createImage();
		}
		// Called after the mutex is released: were it still held, anything reacting to the kind on
		// this thread that calls descriptor() would deadlock.
		setKind(kind);
	}

	void FakeImageStream::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		ImageStream::configuration(properties);
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		m_descriptor.configuration(properties->subProperties("descriptor", true));
		properties->setParam("numImages", m_numImages.load());
		properties->setParam("emittedImageRepresentation", static_cast<int>(m_representation));
		properties->setParam("emitVitalsData", m_emitVitalsData.load());
	}

	// The check comes before any change, so a refused descriptor leaves the stream as it was. An
	// accepted one rebuilds the images and may switch the kind between image and volume.
	void FakeImageStream::setDescriptor(ImageDescriptor descriptor)
	{
		const std::string problem = descriptorProblem(descriptor, m_numImages.load());
		if (!problem.empty())
		{
			QLM_LOG_WARN(kFakeImageStreamCategory, "Refusing the image descriptor " + descriptor.toString() + " (" + problem + ")");
			return;
		}
		Data::Kind kind;
		{
			std::lock_guard<std::mutex> lock(m_impl->mutex);
			m_descriptor = std::move(descriptor);
			kind = kindForDescriptor();
			createImage();
		}
		setKind(kind);
	}

	ImageDescriptor FakeImageStream::descriptor() const
	{
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		return m_descriptor;
	}

	// Replaces only the extents and channels; pixel type, spacing, shift and scale come from the
	// current descriptor. The four values are accepted or refused together.
	void FakeImageStream::setImageSize(int width, int height, int slices, int channels)
	{
		Data::Kind kind;
		{
			std::lock_guard<std::mutex> lock(m_impl->mutex);
			ImageDescriptor next = m_descriptor;
			next.width = width;
			next.height = height;
			next.slices = slices;
			next.channels = channels;
			const std::string problem = descriptorProblem(next, m_numImages.load());
			if (!problem.empty())
			{
				QLM_LOG_WARN(kFakeImageStreamCategory, "Refusing the image size " + next.toString() + " (" + problem + ")");
				return;
			}
			m_descriptor = next;
			kind = kindForDescriptor();
			createImage();
		}
		setKind(kind);
	}

	int FakeImageStream::width() const
	{
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		return m_descriptor.width;
	}

	int FakeImageStream::height() const
	{
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		return m_descriptor.height;
	}

	// Zero is accepted: the working list becomes empty and doWork emits frames without images.
	// Negative counts, counts above 1000 and those exceeding the memory limit change nothing.
	void FakeImageStream::setNumImages(int numImages)
	{
		if (numImages < 0 || numImages > g_maxNumImages)
		{
			QLM_LOG_WARN(kFakeImageStreamCategory, "Refusing " + std::to_string(numImages) + " images per frame");
			return;
		}
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		const std::string problem = descriptorProblem(m_descriptor, numImages);
		if (!problem.empty())
		{
			QLM_LOG_WARN(kFakeImageStreamCategory, "Refusing " + std::to_string(numImages) + " images per frame (" + problem + ")");
			return;
		}
		m_numImages.store(numImages);
		createImage();
	}

	int FakeImageStream::numImages() const { return m_numImages.load(); }

	void FakeImageStream::setEmittedImageRepresentation(EmittedImageRepresentation representation)
	{
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		m_representation = representation;
	}

	FakeImageStream::EmittedImageRepresentation FakeImageStream::emittedImageRepresentation() const
	{
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		return m_representation;
	}

	void FakeImageStream::setEmitVitalsData(bool enabled) { m_emitVitalsData.store(enabled); }

	bool FakeImageStream::getEmitVitalsData() const { return m_emitVitalsData.load(); }

	void FakeImageStream::setSpacing(const Eigen::Vector3d& spacing)
	{
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		for (const std::shared_ptr<SharedImage>& image : m_workingImages)
			if (image)
				image->setSpacing(spacing);
	}

	// One slice gives an image stream, two or more a volume stream. Needs the mutex, as it reads
	// m_descriptor.
	Data::Kind FakeImageStream::kindForDescriptor() const
	{
		return m_descriptor.slices > 1 ? Data::Kind::VolumeStream : Data::Kind::ImageStream;
	}

	void FakeImageStream::createImage()
	{
		const int count = m_numImages.load();
		const std::size_t images = static_cast<std::size_t>(count < 0 ? 0 : count);
		// Room for the textures of the frame being drawn and of one frame in the consumers' hands.
		const std::size_t kept = 2 * images;
		std::shared_ptr<GlImagePool>& pool = m_impl->pool;
		// The pool survives while descriptor and capacity still match, so textures returned from
		// earlier frames are reused. With 3 images, kept is 6; a change of format or capacity
		// brings a new pool.
		if (!pool || !pool->fits(m_descriptor, GlImage::Default) || pool->capacity() != GlImagePool::capacityFor(m_descriptor, kept))
			pool = GlImagePool::create(m_descriptor, GlImage::Default, kept);
		m_workingImages.resize(images);
		// Slots that existed before are refilled too, since their images may have the previous
		// size.
		for (std::shared_ptr<SharedImage>& image : m_workingImages)
			image = m_impl->workingImage(m_descriptor);
		// doWork checks this flag and draws first, so newly acquired textures do not go out
		// without a pattern.
		m_impl->undrawn = true;
	}

	void FakeImageStream::drawLocked(unsigned counter)
	{
		TestFramePattern::draw(m_workingImages, m_descriptor, counter, &m_impl->grids);
		m_impl->undrawn = false;
		// Drawn on the GPU in this thread's context: the fence tells when the textures hold it.
		m_impl->drawn.reset();
		// One fence covers the whole set because it is placed after all images have been drawn. If
		// none lies in OpenGL, drawn stays empty and doWork has nothing to wait for.
		for (const std::shared_ptr<SharedImage>& image : m_workingImages)
			if (image && image->location() == Image::Location::OpenGL)
			{
				m_impl->drawn.emplace();
				break;
			}
	}

	void FakeImageStream::updateImage(unsigned counter)
	{
		std::lock_guard<std::mutex> lock(m_impl->mutex);
		drawLocked(counter);
	}

	// Needs the arrival time already set on the frame, since that is the point up to which samples
	// are requested.
	void FakeImageStream::addVitalsToImage(ImageStreamData& frame)
	{
		const std::int64_t arrival = static_cast<std::int64_t>(frame.timestampArrival()) * 1000000;
		VitalsDataComponent::TimeSeries samples = FakeImageStreamEcg::samplesUpTo(m_lastEcgSampleTime, arrival, m_ecgSamplePeriod, m_ecgPhase);
		auto component = std::make_unique<VitalsDataComponent>();
		component->addTimeSeries(std::move(samples), VitalsDataComponent::Kind::Ecg);
		frame.components().add(std::move(component));
	}

	// Gives 33333 for 30 frames per second (33333.3 truncated) and 0 for zero, negative or NaN
	// rates. A rate of 0.000001 would need 10^12, which is capped at one day, 8.64 * 10^10; the
	// cap also keeps an infinite period out of the integer conversion.
	std::int64_t FakeImageStream::periodMicroseconds(double framesPerSecond)
	{
		if (!(framesPerSecond > 0.0))
			return 0;
		constexpr double oneDay = 86400.0 * 1e6;
		const double period = 1000.0 * (1000.0 / framesPerSecond);
		if (!(period < oneDay))
			return static_cast<std::int64_t>(oneDay);
		return static_cast<std::int64_t>(period);
	}

	Stream::WorkResult FakeImageStream::doWork()
	{
		// Taken from m_acceptedFps because the fps parameter can briefly hold a value that
		// onFpsChanged is about to refuse.
		const double rate = m_acceptedFps.load();
		const std::chrono::system_clock::time_point t0 = std::chrono::system_clock::now();

		SharedImageSet set;
		// The drawing of the working images emitted as they are, waited for before they go out.
		std::optional<GL::SyncObject> emittedDrawn;
		{
			std::lock_guard<std::mutex> lock(m_impl->mutex);
			// Images replaced since the last drawing get the pattern of this frame first.
			if (m_impl->undrawn)
				drawLocked(m_frameCounter);
			for (std::shared_ptr<SharedImage>& image : m_workingImages)
			{
				if (!image)
					continue;
				std::shared_ptr<SharedImage> copy;
				if (m_representation != EmittedImageRepresentation::MemImage && image->location() == Image::Location::OpenGL)
				{
					// Drawn on the GPU: the working image itself goes out, and the next frame is
					// drawn into another texture. The frame waits for its drawing only after the
					// next one is under way (reading it back needs it at once).
					if (m_impl->drawn)
					{
						emittedDrawn = std::move(m_impl->drawn);
						// A moved-from optional still holds an object, so it is reset to mark the
						// fence as taken. Moving the fence out also keeps drawLocked from
						// discarding it when the next frame is drawn.
						m_impl->drawn.reset();
					}
					// The slot gets another texture with the same descriptor at once, so the next
					// drawing does not touch the one being emitted.
					copy = std::exchange(image, m_impl->workingImage(image->descriptor()));
					if (emittedDrawn && m_representation == EmittedImageRepresentation::MemAndGlImage)
					{
						// Waiting once, at the first image, serves the whole set, since the fence
						// was placed after all of its drawing.
						emittedDrawn->wait();
						emittedDrawn.reset();
					}
				}
				else
					copy = std::shared_ptr<SharedImage>(image->clone());
				if (!copy)
					continue;
				switch (m_representation)
				{
				case EmittedImageRepresentation::GlImage:
					copy->makeExclusive(Image::Location::OpenGL);
					break;
				case EmittedImageRepresentation::MemAndGlImage:
					copy->makeExclusive(Image::Location::OpenGL);
					copy->syncMem();
					break;
				// The branch above cloned the image for this case, so moving the copy to memory
				// leaves the working image where it is.
				case EmittedImageRepresentation::MemImage:
					copy->makeExclusive(Image::Location::Memory);
					break;
				default:
					break;
				}
				set.add(std::move(copy));
			}
		}

		auto frame = std::make_shared<ImageStreamData>(this, std::move(set));
		frame->setTimestampArrival(std::chrono::system_clock::now());
		// Both stamps are the same, as no device supplies a time of its own. They are set before
		// the vitals, which read the arrival time.
		frame->setTimestampDevice(frame->timestampArrival());
		// While vitals are off the last sample time is forgotten, so switching them on again does
		// not continue from the old time.
		if (m_emitVitalsData.load())
			addVitalsToImage(*frame);
		else
			m_lastEcgSampleTime.reset();

		// Wraps from 359 to 0. The next pattern is drawn before this frame is emitted, so the
		// following call usually finds its images already drawn.
		m_frameCounter = (m_frameCounter + 1) % 360u;
		updateImage(m_frameCounter);
		// Other contexts see the emitted textures complete.
		if (emittedDrawn)
			emittedDrawn->wait();

		// A slot may have stopped, closed or destroyed the stream.
		if (!emitNewData(std::shared_ptr<const StreamData>(std::move(frame))))
			return WorkResult();

		// Reached only if emitNewData returned true; the other path returns without touching a
		// member, as the object may be gone. The next call is counted from t0, so time spent
		// drawing and emitting is part of the period and does not lower the rate unless it exceeds
		// that period.
		WorkResult result;
		result.keepWorking = true;
		result.nextCall = t0 + std::chrono::microseconds(periodMicroseconds(rate));
		return result;
	}
}
