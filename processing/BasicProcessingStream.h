#pragma once

#include "host/image/ImageDescriptor.h"
#include "stream/ImageStream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace Quellmar
{
	class SignalConnection;
	class StreamData;

	/// An image stream that re-emits the first 2D image of each frame of another image stream,
	/// rotated in the image plane by "rotationDegrees" (0: passed on unrotated, sharing the
	/// pixel data), with the input frame's time stamps.
	///
	/// Its frames are made on the input's producing thread, inside the input's `signalNewData`;
	/// its own worker only runs the state transitions. Opening connects to the input, closing
	/// disconnects; starting and stopping start and stop the input. When the input is deleted the
	/// stream goes on without one: its requests succeed and do nothing.
	///
	/// "rotationDegrees" is read once per frame (atomically); a change applies from the next frame.
	///
	/// Its frames pass its own callback gate on the input's producing thread, inside the input's
	/// emission. What a slot of its `signalNewData` may do to it (stop or close it, wait for that,
	/// destroy it) is the contract of the streams of the stream core (docs/architecture.md,
	/// "Ending an owner from its own callback").
	class BasicProcessingStream : public ImageStream
	{
	public:
		explicit BasicProcessingStream(ImageStream* input);
		~BasicProcessingStream() override;

		bool topDown() const override;
		/// Reads "rotationDegrees" when present.
		void configure(const Properties* properties) override;
		/// Writes "rotationDegrees".
		void configuration(Properties* properties) const override;

		int rotationDegrees() const { return m_rotationDegrees.load(); }
		void setRotationDegrees(int degrees) { m_rotationDegrees.store(degrees); }

		/// The descriptor of the first image of the last input frame that passed the 2D check.
		std::optional<ImageDescriptor> lastImageOriginalDescriptor() const;
		/// The descriptor of the last image sent on.
		std::optional<ImageDescriptor> lastImageProcessedDescriptor() const;
		/// The input; null once it was deleted.
		ImageStream* inputStream() const;

		/// The frame handler, on the input's producing thread.
		void onStreamData(std::shared_ptr<const StreamData> data);

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		WorkResult doWork() override;

	private:
		bool forward(std::shared_future<bool> (Stream::*request)());
		void forgetInput();

		std::atomic<int> m_rotationDegrees{0};
		std::optional<ImageDescriptor> m_inputImageDescriptor;
		std::optional<ImageDescriptor> m_sentImageDescriptor;
		mutable std::mutex m_descriptorMutex;
		// The input and its frame connection: read by the worker's transitions, cleared by the
		// thread that deletes the input. `m_forwardMutex` keeps the input alive while a request is
		// forwarded to it (its deletion waits for the request).
		ImageStream* m_inputStream = nullptr;
		std::shared_ptr<SignalConnection> m_inputDataConnection;
		std::shared_ptr<SignalConnection> m_inputDeletedConnection;
		mutable std::mutex m_inputMutex;
		std::mutex m_forwardMutex;
	};
}
