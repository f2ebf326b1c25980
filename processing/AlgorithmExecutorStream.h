#pragma once

#include "host/core/SignalImpl.h"
#include "stream/ImageStream.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace Quellmar
{
	class SignalConnection;

	/// The output stream of a `StreamAlgorithmExecutor`: an image stream whose frames the
	/// executor emits, and whose life-cycle requests drive the processed (input) stream.
	///
	/// Opening and closing do nothing; starting, stopping, pausing and resuming issue the input
	/// stream's matching request, wait for it and give its result (an exception stored in it is
	/// thrown again, so the transition fails). Without an input stream, or once the input stream
	/// was deleted (the stream watches the input's deletion signal), each of them succeeds at once.
	/// The stream's own worker does no work: frames come from the executor.
	///
	/// Frames reach the stream only through its `EmissionGate`, a share of the stream's callback
	/// gate. Destroying the stream shuts the gate first, waiting for an emission in progress; from
	/// then on frames are dropped, so no frame is emitted on a stream that is being deleted. Then
	/// the stream closes itself (which stops the input stream when the output was running) and
	/// emits `signalDestroyed`.
	class AlgorithmExecutorStream : public ImageStream
	{
	public:
		/// The one way in for frames: the stream's callback gate, shared by the stream and its
		/// executor, so either may go first (docs/architecture.md, "Ending an owner from its own
		/// callback").
		class EmissionGate
		{
		public:
			explicit EmissionGate(AlgorithmExecutorStream* stream);
			/// Runs `action` with the stream inside a pass of its gate and returns whether the stream
			/// is still open afterwards; false (without running it) when the gate is closed (the
			/// stream is stopped, closed or being deleted). A slot of the frame emitted in `action`
			/// may stop, close or destroy the stream.
			bool withStream(const std::function<void(AlgorithmExecutorStream&)>& action);
			bool isOpen() const;

		private:
			Threading::CallbackGate::Ref m_gate;
			AlgorithmExecutorStream* m_stream;
		};

		/// An image stream with an empty name, of the given kind, whose requests drive `input`
		/// (which may be null). `topDown` is what `topDown()` answers.
		AlgorithmExecutorStream(bool topDown, Data::Kind kind, ImageStream* input);
		~AlgorithmExecutorStream() override;

		/// Emitted by the destructor, on the destroying thread, after the stream has closed.
		SignalImpl<true> signalDestroyed;

		/// The gate frames enter through.
		std::shared_ptr<EmissionGate> emissionGate() const { return m_gate; }

		/// The processed stream; null without one or once it was deleted.
		ImageStream* inputStream() const;
		/// Forgets the input stream: later transitions take the path without input. Waits for a
		/// request that is being forwarded to it.
		void forgetInput();

		/// The input stream's answer; false without input.
		bool supportsPausing() const override;
		bool topDown() const override;

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		bool pauseImpl() override;
		bool resumeImpl() override;
		/// Does no work: the executor emits the frames.
		WorkResult doWork() override;
		const Stream* transitionsPassedOnTo() const override { return inputStream(); }

	private:
		/// Issues the input's request and waits for its result; true without input.
		bool forward(std::shared_future<bool> (Stream::*request)());

		const bool m_topDown;
		std::shared_ptr<EmissionGate> m_gate;
		/// Serialises forwarded requests with `forgetInput` (held while a request is waited for).
		std::mutex m_forwardMutex;
		/// Guards the input pointer (held only to read or change it).
		mutable std::mutex m_inputMutex;
		ImageStream* m_input = nullptr;
		std::shared_ptr<SignalConnection> m_inputDeletedConnection;
	};
}
