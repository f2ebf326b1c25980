#pragma once

#include "host/core/Parameter.h"
#include "host/image/ImageDescriptor.h"
#include "stream/ImageStream.h"

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Quellmar
{
	class ImageStreamData;
	class MemImage;
	class Properties;
	class SharedImage;

	/// An image stream that needs no hardware: it keeps `numImages()` working images of its
	/// descriptor (GPU images), and on its worker thread emits them as one `ImageStreamData` per
	/// frame at `fps` frames per second, then draws the test pattern of the next frame (a grid and
	/// five spheres, animated by a frame counter 0 to 359). Images drawn on the GPU go out
	/// themselves, once drawn, and are replaced by textures that consumers have given back (a
	/// bounded pool); other images go out as copies.
	/// With the ECG switch on, every frame carries the simulated ECG samples due since the
	/// previous one in a `VitalsDataComponent`.
	///
	/// Configuration keys: "fps" (double), "descriptor" (sub-block of the image descriptor; without
	/// it the legacy keys "width", "height", "slices", "channels" and "spacing" apply),
	/// "numImages" (int), "emittedImageRepresentation" (int, see `EmittedImageRepresentation`) and
	/// "emitVitalsData" (bool). Invalid values (a frame rate that is not positive, extents below 1,
	/// channels outside 1 to 4, a negative image count, more than 1 GiB of working images in all)
	/// are refused with a warning and the old values kept.
	///
	/// Threads: the constructor, `configure` and the setters run on the GUI thread and take the
	/// stream's mutex; `doWork` runs on the worker thread. Images replaced by a setter or by
	/// `configure` are drawn before the next frame is emitted. The kind (image or volume stream)
	/// follows the slice count and is announced after the mutex is released. A slot of the frames
	/// (on the worker) may stop, close or destroy the stream and wait for it (docs/architecture.md,
	/// "Ending an owner from its own callback").
	class FakeImageStream : public ImageStream
	{
	public:
		/// Where the images of an emitted frame live.
		enum class EmittedImageRepresentation : int
		{
			MemImage = 0,       ///< CPU memory
			GlImage = 1,        ///< GPU textures (the default)
			MemAndGlImage = 2   ///< GPU textures, synchronised to CPU memory
		};

		/// A stream of unsigned 8-bit images of that size (invalid sizes are raised to 1 and 1 to 4
		/// channels, with a warning), one image per frame, 30 fps. Draws the first frame.
		FakeImageStream(int width, int height, int slices, int channels);
		/// A stream whose single working image is a copy of `image`; its first frame carries that
		/// copy, later frames the test pattern.
		explicit FakeImageStream(MemImage& image);
		~FakeImageStream() override;

		/// Frame rate in frames per second (key "fps"), read by the worker for every frame.
		Parameter<double> fps;

		bool supportsPausing() const override;
		int size() const override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		void setDescriptor(ImageDescriptor descriptor);
		ImageDescriptor descriptor() const;
		void setImageSize(int width, int height, int slices, int channels);
		int width() const;
		int height() const;
		void setNumImages(int numImages);
		int numImages() const;
		void setEmittedImageRepresentation(EmittedImageRepresentation representation);
		EmittedImageRepresentation emittedImageRepresentation() const;
		void setEmitVitalsData(bool enabled);
		bool getEmitVitalsData() const;
		/// Gives every working image that spacing until the images are next recreated.
		void setSpacing(const Eigen::Vector3d& spacing);

		/// Draws the test pattern for `counter` into every working image (takes the mutex).
		void updateImage(unsigned counter);
		/// Appends the ECG samples due up to the frame's arrival time (see `FakeImageStreamEcg`).
		void addVitalsToImage(ImageStreamData& frame);

		/// The planned time between two frames at `framesPerSecond`: trunc(1000 * (1000 / fps))
		/// microseconds, at most one day; zero for rates that are not positive.
		static std::int64_t periodMicroseconds(double framesPerSecond);

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		bool pauseImpl() override;
		bool resumeImpl() override;
		WorkResult doWork() override;

	private:
		struct Impl;

		/// Replaces the working images with new, undrawn ones of the descriptor (mutex held).
		void createImage();
		/// Draws every working image for `counter` and marks them drawn (mutex held).
		void drawLocked(unsigned counter);
		/// The kind for the current descriptor (mutex held).
		Data::Kind kindForDescriptor() const;
		/// Keeps the frame rate positive: a new value that is not is refused and the old one restored.
		void onFpsChanged();

		std::uint32_t m_frameCounter = 0;
		ImageDescriptor m_descriptor;
		EmittedImageRepresentation m_representation = EmittedImageRepresentation::GlImage;
		std::atomic<int> m_numImages{1};
		std::vector<std::shared_ptr<SharedImage>> m_workingImages;
		std::unique_ptr<Impl> m_impl;
		std::atomic<bool> m_emitVitalsData{false};
		const double m_ecgSamplePeriod;
		std::optional<std::int64_t> m_lastEcgSampleTime;
		double m_ecgPhase = 0.0;
		/// The last accepted frame rate, as the worker reads it.
		std::atomic<double> m_acceptedFps{30.0};
		bool m_restoringFps = false;
	};
}
