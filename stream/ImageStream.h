#pragma once

#include "host/core/Data.h"
#include "host/core/SignalImpl.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/Selectable.h"
#include "stream/Stream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar
{
	class SignalConnection;
	class StreamData;

	/// Abstract base of every stream whose frames are images (`ImageStreamData`).
	///
	/// The stream watches its own frames: for every image frame emitted on `signalNewData` it
	/// caches the descriptor of the focused image (read by `describe()`) and switches its kind
	/// between `Data::Kind::ImageStream` (one slice) and `Data::Kind::VolumeStream` (more than one
	/// slice), announcing a change on `signalKindChanged`. It is `Selectable`: the focus picks the
	/// image of each frame that the kind and the description follow, and `size()` is the number
	/// of images per frame. Its worker thread gets an OpenGL context of its own.
	///
	/// Threads: the frame slot runs on the producing thread, inside the emission of
	/// `signalNewData`; `kind()`, `modality()` and `describe()` may be called on any thread.
	/// `signalKindChanged` is a thread-safe signal: the GUI thread may connect and disconnect
	/// while the producer emits. Its slots run synchronously on the thread that changes the kind
	/// (for automatic switches the producer, still inside the `signalNewData` emission), so they
	/// must hand widget work to the GUI thread and must not wait for another thread.
	///
	/// A subclass closes the stream in its own destructor and waits for the close.
	class ImageStream : public Stream, public Selectable
	{
	public:
		explicit ImageStream(const std::string& name);
		~ImageStream() override;

		/// Emitted with the new kind when it changes (`setKind`), on the changing thread.
		SignalImpl<true, Data::Kind> signalKindChanged;

		/// The stream's modality, returned by `modality()`. Algorithms that force or remove a
		/// modality on an image stream write it directly (or through `setStreamModality`).
		std::atomic<Data::Modality> m_streamModality{Data::Modality::NA};

		/// Sets the kind and emits `signalKindChanged` when it changed.
		void setKind(Data::Kind kind);
		/// Sets `m_streamModality`.
		void setStreamModality(Data::Modality modality) { m_streamModality.store(modality); }

		/// \name Data
		/// @{
		/// `Data::Kind::ImageStream` (5) or `Data::Kind::VolumeStream` (6), or what a subclass set.
		Data::Kind kind() const override;
		Data::Modality modality() const override;
		/// The format of the focused image of the latest image frame, then " | " and the stream's
		/// state and rate, e.g. "Image with resolution 640 x 480, 8 bit integer | Running | 30.0 Hz".
		/// Before the first image frame only " | " and the stream's text.
		std::string describe() const override;
		/// @}

		/// True: image frames are usually GPU images.
		bool workerThreadRequiresOpenGl() const override;

		/// Whether the images have their first row at the top; true by default.
		virtual bool topDown() const;
		/// The number of images in each frame (the selectable elements); 1 by default.
		int size() const override;

		/// The descriptor of the focused image of the latest image frame (a default descriptor
		/// before the first one).
		ImageDescriptor currentDescriptor() const;

	private:
		/// Runs for every record emitted on this stream's own `signalNewData`.
		void onNewData(const std::shared_ptr<const StreamData>& data);

		std::atomic<Data::Kind> m_currentKind{Data::Kind::ImageStream};
		std::shared_ptr<SignalConnection> m_dataConnection;
		mutable std::mutex m_descriptorMutex;
		ImageDescriptor m_cachedDescriptor;
	};
}
