#pragma once

// What the stream rows of EndedInItsOwnCallbackNet share: a stream started as a whole (opened and
// started) and ended by a stop or a close request, waited for or not.

#include "OwnCallbackEnding.h"

#include "host/core/CallbackGate.h"
#include "stream/Stream.h"

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace Quellmar::Test
{
	/// In a callback of `stream` while a stop or a close from another thread is under way: whether
	/// that end now waits for this callback (its hook has closed the gate, or it is queued for this
	/// very thread).
	inline bool streamEndWaitsForThisCallback(Stream& stream)
	{
		const Threading::CallbackGate& gate = stream.callbackGate();
		return Stream::isTransitional(stream.currentState()) && (!gate.isOpen() || gate.isOwnThread());
	}

	/// A row whose owner is a stream (`setStream`), ended by a stop or a close request.
	class StreamEndingRow : public CallbackOwner
	{
	public:
		explicit StreamEndingRow(StreamEnd end)
			: m_end(end)
		{
		}

		bool start() override { return m_stream->startAsync().get(); }
		/// The start request, not waited for: its worker may be the thread held in the callback.
		std::function<bool()> startWhileItsCallbackRuns() override
		{
			std::shared_future<bool> started = m_stream->startAsync();
			return [started] { return started.get(); };
		}
		void end() override { request(); }
		bool endAndWait() override { return request().get() && endComplete(); }
		bool endComplete() const override
		{
			const Stream::State state = m_stream->currentState();
			return m_end == StreamEnd::Stop ? (state == Stream::Open || state == Stream::Closed) : state == Stream::Closed;
		}

		bool endFromOutsideWaitsForThisCallback() const override { return streamEndWaitsForThisCallback(*m_stream); }

		Stream* stream() const override { return m_stream; }
		StreamEnd streamEnd() const override { return m_end; }

	protected:
		/// The stream the requests go to (not owned).
		void setStream(Stream* stream) { m_stream = stream; }

	private:
		std::shared_future<bool> request() { return m_end == StreamEnd::Stop ? m_stream->stopAsync() : m_stream->closeAsync(); }

		const StreamEnd m_end;
		Stream* m_stream = nullptr;
	};

	/// The ends of one stream: a stop row and a close row; the stream is destroyed right in its
	/// callback once (the close row destroys it there only after a start again); each is also
	/// destroyed in its callback while its own end from the test's thread waits for that callback.
	template <typename Make>
	void addStreamEndingRows(std::vector<CallbackOwnerCase>& rows, const std::string& name, Make make)
	{
		rows.push_back({name + "Stop", [make] { return std::unique_ptr<CallbackOwner>(make(StreamEnd::Stop)); }, AllWays | DestroyedThereWhileEndedFromOutside});
		rows.push_back({name + "Close", [make] { return std::unique_ptr<CallbackOwner>(make(StreamEnd::Close)); },
						 EndsThere | EndsAndWaitsThere | StartedAgainWhileItsCallbackRuns | DestroyedThereAfterStartedAgain | DestroyedThereWhileEndedFromOutside});
	}
}

// The rows of the stream core and of the processing and grouped streams (their rows files), for
// the ways that other files add to the table.
namespace own_callback_stream_rows
{
	std::vector<Quellmar::Test::CallbackOwnerCase> streamRows();
}
namespace own_callback_processing_rows
{
	std::vector<Quellmar::Test::CallbackOwnerCase> processingRows();
}
// The video rows and the OpenIGTLink rows (their rows files), for the same ways.
namespace Quellmar::OwnCallbackEndingVideoRows
{
	std::vector<Test::CallbackOwnerCase> videoRows();
}
namespace own_callback_igtl_rows
{
	std::vector<Quellmar::Test::CallbackOwnerCase> igtlRows();
}
