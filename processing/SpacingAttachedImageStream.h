#pragma once

#include "host/core/SignalReceiver.h"
#include "stream/ImageStream.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <mutex>

namespace Quellmar
{
	class Properties;
	class SignalConnection;
	class StreamData;

	/// An image stream that re-emits the first image of every frame of another image stream with
	/// a pixel spacing of the user's choice, optionally mirrored (8-bit images only).
	///
	/// The spacing is either used as set or derived from the physical width and height of the
	/// whole image ("dimensions" divided by the image's width and height in pixels). The result
	/// is one new image per frame (a deep copy, or a mirrored 8-bit copy) carrying the input
	/// frame's two time stamps; further images and all data components of the input are dropped.
	///
	/// Life cycle: the stream opens only while it has an input (without opening the input);
	/// starting it starts the input and stopping it stops the input, each waited for. Frames are
	/// emitted only while the stream is Running; it produces none of its own. The stream watches
	/// its input's deletion: from then on it cannot open or start, and stopping succeeds at once.
	///
	/// Configuration keys: "isMetric", "useDepth", "spacing", "dimensions", "flipX", "flipY"
	/// (`configure` reads those present; `configuration` writes all six with their defaults,
	/// "isMetric" defaulting to true although a new stream starts with false). A non-finite
	/// spacing or dimension is refused with a warning and the old value kept.
	///
	/// Threads: the per-frame path runs on the input's producing thread, inside its emission;
	/// settings are written on the GUI thread. The six settings are guarded by one mutex and the
	/// frame path copies them once per frame, so a frame never mixes old and new values.
	///
	/// Its frames pass its own callback gate on the input's producing thread, inside the input's
	/// emission. What a slot of its `signalNewData` may do to it (stop or close it, wait for that,
	/// destroy it) is the contract of the streams of the stream core (docs/architecture.md,
	/// "Ending an owner from its own callback").
	class SpacingAttachedImageStream
		: public ImageStream
		, public SignalReceiver
	{
	public:
		/// The six settings, read and written as one.
		struct Settings
		{
			bool metric = false;          ///< passed as the metric flag of the output spacing
			bool useDimensions = false;   ///< derive the spacing from `dimensions`
			bool flipX = false;           ///< mirror horizontally
			bool flipY = false;           ///< mirror vertically
			Eigen::Vector2d spacing = Eigen::Vector2d(1.0, 1.0);
			Eigen::Vector2d dimensions = Eigen::Vector2d(50.0, 50.0);
		};

		/// A stream with the empty name re-emitting the frames of `input` (not owned, may be null).
		explicit SpacingAttachedImageStream(ImageStream* input);
		~SpacingAttachedImageStream() override;

		/// The re-emitted stream; null without one or once it was deleted.
		ImageStream* inputStream() const;

		/// A consistent copy of the six settings.
		Settings settings() const;
		/// Replaces all six settings at once.
		void setSettings(const Settings& settings);
		/// Changes several settings at once: `change` runs with the settings mutex held, so it must
		/// only edit the values it is given.
		void modifySettings(const std::function<void(Settings&)>& change);

		bool isMetric() const;
		bool useDimensions() const;
		bool flipX() const;
		bool flipY() const;
		Eigen::Vector2d spacing() const;
		Eigen::Vector2d dimensions() const;
		void setMetric(bool metric);
		void setUseDimensions(bool useDimensions);
		void setFlipX(bool flip);
		void setFlipY(bool flip);
		/// A non-finite value is refused with a warning and changes nothing.
		void setSpacing(const Eigen::Vector2d& spacing);
		void setDimensions(const Eigen::Vector2d& dimensions);

		/// \name Configurable
		/// @{
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		/// @}

		/// The per-frame path, on the input's producing thread.
		void onStreamData(std::shared_ptr<const StreamData> data);

		/// Fills `out` (already of the input's descriptor) with the 8-bit image `in` (W x H pixels
		/// of N bytes each, row by row) mirrored as asked. Nothing happens unless W, H and N are
		/// positive.
		static void flipBytes(const unsigned char* in, unsigned char* out, int width, int height, int channels, bool flipX, bool flipY);

	protected:
		/// True while an input is set; the input is not opened.
		bool openImpl() override;
		bool closeImpl() override;
		/// Starts the input and waits for it; false without input.
		bool startImpl() override;
		/// Stops the input and waits for it; true without input (nothing is left to stop).
		bool stopImpl() override;
		/// Does nothing: frames come from the input.
		WorkResult doWork() override;

	private:
		/// The input stream is being deleted.
		void forgetInput();
		/// Issues the input's request and waits for its result; `withoutInput` when there is none.
		bool forward(std::shared_future<bool> (Stream::*request)(), bool withoutInput);

		/// Serialises forwarded requests with `forgetInput` (held while a request is waited for).
		std::mutex m_forwardMutex;
		/// Guards the input pointer (held only to read or change it).
		mutable std::mutex m_inputMutex;
		ImageStream* m_input = nullptr;

		mutable std::mutex m_settingsMutex;
		Settings m_settings;
	};
}
