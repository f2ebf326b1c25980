#pragma once

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "processing/StreamIoAlgorithm.h"
#include "stream/Stream.h"

#include <exception>
#include <future>
#include <memory>

namespace Quellmar
{
	/// How `CreateStreamIoAlgorithm<StreamT, ...>::compute` makes its new stream. The default
	/// default-constructs it; a stream type whose constructor takes arguments specialises this
	/// next to its own declaration, before any instance of the algorithm is used:
	///
	///     template <> struct CreateStreamTraits<FakeImageStream>
	///     {
	///         static std::unique_ptr<FakeImageStream> create() { return std::make_unique<FakeImageStream>(100, 100, 1, 1); }
	///     };
	template <typename StreamT>
	struct CreateStreamTraits
	{
		static std::unique_ptr<StreamT> create() { return std::make_unique<StreamT>(); }
	};

	/// The IO algorithm that brings a new stream into the application: `compute` creates one
	/// `StreamT`, applies the configuration given to `configure`, opens the stream and, if asked,
	/// starts it, waiting for each transition; `takeOutput` hands the stream to the data model once.
	///
	/// Configuration keys (booleans, read and never written): "open" (else "autoOpen", else
	/// "connect") sets whether the new stream is opened, default `defaultOpen`; "start" (else
	/// "autoStart") whether it is started after a successful open, default `defaultStart`. The rest
	/// of the block is kept and given to every new stream.
	///
	/// Status after `compute`: 0 when the stream is held and, as the flags ask, open or running;
	/// 1 when there is no stream or its open or start failed (the stream then stays held and can
	/// still be taken).
	///
	/// A stream that was created but never handed out belongs to the algorithm: it is closed,
	/// waited for and deleted when it is replaced (a second `compute`, `setStream`), when setting it
	/// up throws, and when the algorithm is destroyed. A stream that was handed out is only
	/// forgotten; the data model keeps it running.
	///
	/// Used on the GUI thread; `compute` blocks it while the stream opens and starts.
	template <typename StreamT, bool defaultOpen, bool defaultStart>
	class CreateStreamIoAlgorithm : public StreamIoAlgorithm
	{
	public:
		CreateStreamIoAlgorithm() = default;

		~CreateStreamIoAlgorithm() override
		{
			// No deletion handler may reach this object while it is taken apart.
			disconnectAll();
			if (!m_outputTaken && m_heldStream)
			{
				StreamT* stream = m_heldStream;
				m_heldStream = nullptr;
				m_heldAsStream = nullptr;
				discardStream(stream);
			}
		}

		/// True exactly for an empty data list; then, when `out` is not null, stores a new algorithm
		/// there (owned by the caller).
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.size() != 0)
				return false;
			if (out)
				*out = new CreateStreamIoAlgorithm();
			return true;
		}

		/// The stream made by the last `compute`, or null.
		Stream* stream() override { return m_heldAsStream; }

		OwningDataList takeOutput() override { return StreamAlgorithmBase::takeOutput(); }

		/// Forgets the held stream (deleting it, closed first, when it was never handed out) and
		/// clears the output-taken flag.
		void resetStream() override
		{
			StreamT* old = m_heldStream;
			const bool owned = old && !m_outputTaken;
			m_heldStream = nullptr;
			m_heldAsStream = nullptr;
			m_outputTaken = false;
			if (owned)
				discardStream(old);
		}

		/// Creates a new stream and adopts it with `setStream`.
		void compute() override { setStream(CreateStreamTraits<StreamT>::create().release()); }

		/// Adopts `stream` (the algorithm takes it): replaces the held stream, configures the new
		/// one, then opens and starts it as the flags ask. Null gives status 1 and no stream.
		void setStream(StreamT* stream)
		{
			resetStream();
			if (!stream)
			{
				setStatus(StatusError);
				return;
			}
			m_heldStream = stream;
			m_heldAsStream = stream;
			try
			{
				if (m_storedProperties)
					stream->configure(m_storedProperties.get());
				if (!m_openFlag)
				{
					setStatus(StatusSuccess);
					return;
				}
				std::shared_future<bool> opening = stream->openAsync();
				if (!opening.valid())
					throw std::future_error(std::future_errc::no_state);
				const bool opened = opening.get();
				if (!m_startFlag)
				{
					setStatus(opened ? StatusSuccess : StatusError);
					return;
				}
				if (!opened)
				{
					setStatus(StatusError);
					return;
				}
				setStatus(stream->start() ? StatusSuccess : StatusError);
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR("CreateStreamIoAlgorithm", std::string("Could not instantiate a new Stream: ") + e.what());
				m_heldStream = nullptr;
				m_heldAsStream = nullptr;
				discardStream(stream);
				setStatus(StatusError);
			}
		}

		/// Keeps a copy of the block for every new stream, passes it to the held stream at once and
		/// reads the open and start flags from it. A null block changes nothing.
		void configure(const Properties* p) override
		{
			if (!p)
				return;
			auto copy = std::make_unique<Properties>();
			copy->copyFrom(*p);
			m_storedProperties = std::move(copy);
			if (m_heldStream)
				m_heldStream->configure(p);
			bool value = false;
			if (p->param("open", value) || p->param("autoOpen", value) || p->param("connect", value))
				m_openFlag = value;
			if (p->param("start", value) || p->param("autoStart", value))
				m_startFlag = value;
		}

		/// The held stream's configuration; without a stream the kept block; else nothing.
		void configuration(Properties* p) const override
		{
			if (!p)
				return;
			if (m_heldStream)
				m_heldStream->configuration(p);
			else if (m_storedProperties)
				p->copyFrom(*m_storedProperties);
		}

		/// Whether `compute` opens the new stream, and starts it after a successful open.
		bool openFlag() const { return m_openFlag; }
		bool startFlag() const { return m_startFlag; }

	private:
		/// Closes a stream the algorithm owns, waits for the close and deletes the stream.
		static void discardStream(StreamT* stream)
		{
			bool closed = false;
			try
			{
				std::shared_future<bool> closing = stream->closeAsync();
				if (closing.valid())
					closed = closing.get();
			}
			catch (const std::exception& e)
			{
				QLM_LOG_WARN("CreateStreamIoAlgorithm", std::string("Closing a dropped stream failed: ") + e.what());
			}
			if (!closed)
				QLM_LOG_WARN("CreateStreamIoAlgorithm", "A dropped stream could not be closed before it is deleted");
			delete stream;
		}

		StreamT* m_heldStream = nullptr;
		/// The same object as `m_heldStream`, converted while it is alive (compared by the deletion handler).
		Stream* m_heldAsStream = nullptr;
		std::unique_ptr<Properties> m_storedProperties;
		bool m_openFlag = defaultOpen;
		bool m_startFlag = defaultStart;
	};
}
