#pragma once

// The stream layer under a WebSocket stream that gathers small writes. Only sources of this
// folder include it: it pulls in Boost.Asio and Boost.Beast.

#include "network/NetworkDetail.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace Quellmar::Network::Detail
{
	/// A write up to this size is copied into the pending bytes of a `WriteCombiningStream`.
	constexpr std::size_t kCombinedWriteLimit = std::size_t(16) << 10;
	/// Bound of the pending bytes of a `WriteCombiningStream` (besides those being written).
	constexpr std::size_t kCombiningBufferSize = std::size_t(64) << 10;
	/// How long a server session that ends without a closing handshake waits for the
	/// pending bytes of its `WriteCombiningStream` to leave before it closes the socket
	/// anyway (a peer that reads nothing).
	constexpr std::chrono::milliseconds kEndFlushLimit{2000};
	/// The limit in force: `kEndFlushLimit` unless a test set another.
	std::chrono::milliseconds endFlushLimit();
	/// For tests whose peer reads again as the end begins: what they look at is what arrives,
	/// and a machine with every core taken may not read a full socket within `kEndFlushLimit`.
	/// Zero restores `kEndFlushLimit`.
	void setEndFlushLimitForTesting(std::chrono::milliseconds limit);

	/// The stream a WebSocket stream writes through: small writes are gathered into one
	/// socket write while a socket write is in flight, instead of one write call each.
	///
	/// A write of at most `kCombinedWriteLimit` bytes that fits into the pending bytes is
	/// copied there and completes at once (through its handler's executor, never inside the
	/// call). When no socket write is in flight, one starts with the pending bytes at once;
	/// otherwise they wait until it has finished and then go out together. No delay: the
	/// first write of a burst leaves as soon as it is made (the layer's timer never expires,
	/// it only wakes the writes that wait for the pending bytes). A larger write waits
	/// until every pending byte is out and then goes to the socket from the caller's
	/// buffers; a small one that does not fit waits likewise and is then gathered whole.
	/// The writer above (Beast's stream) makes one write at a time and every write passes
	/// through here in order, so the bytes reach the socket in the order they were written;
	/// only the cut into TCP segments differs. A frame the writer above makes itself goes
	/// through `async_write_whole`, which holds the layer until its last byte is out.
	///
	/// A write that completed here is not yet on its way: whoever closes the socket first
	/// waits for the pending bytes (`async_flush`, bounded by a time-out of its own for a
	/// peer that reads nothing) and counts what a close drops (`lostBytes`). The teardown of
	/// the closing handshake (`async_teardown`) first waits for the pending bytes. A failed
	/// socket write fails the next write (the read side fails on its own).
	/// Reads pass through. Every operation runs on the stream's executor (the connection's
	/// strand). What a socket write in flight needs stays alive with that write. Memory is
	/// bounded: two buffers of `kCombiningBufferSize` per stream, no queue.
	template<typename NextLayer>
	class WriteCombiningStream
	{
		struct State
		{
			template<typename... Args>
			explicit State(Args&&... args)
				: next(std::forward<Args>(args)...)
				, drained(next.get_executor(), net::steady_timer::time_point::max())
			{
				filling.reserve(kCombiningBufferSize);
				writing.reserve(kCombiningBufferSize);
			}

			bool idle() const { return !writeActive && filling.empty(); }

			/// Bytes of completed writes not yet taken by the socket.
			std::size_t unsent() const { return filling.size() + (writeActive ? writing.size() - sent : 0); }

			NextLayer next;
			/// Waited on by the writes and flushes that need the pending bytes out; cancelled
			/// when they are, or when a socket write has failed.
			net::steady_timer drained;
			std::vector<char> filling; ///< pending bytes, not yet handed to the socket
			std::vector<char> writing; ///< the bytes of the socket write in flight
			std::size_t sent = 0;      ///< of `writing`, taken by the socket so far
			bool writeActive = false;
			bool corked = false;       ///< see `cork`
			bool waiters = false;      ///< something waits on `drained`
			bool nonBlocking = false;  ///< the socket's synchronous writes never block
			error_code error; ///< of the first failed socket write
			std::size_t lost = 0; ///< bytes of completed writes dropped for a failed socket write
		};

	public:
		using executor_type = typename NextLayer::executor_type;
		using next_layer_type = NextLayer;

		template<typename... Args>
		explicit WriteCombiningStream(Args&&... args)
			: m_state(std::make_shared<State>(std::forward<Args>(args)...))
		{
		}

		executor_type get_executor() noexcept { return m_state->next.get_executor(); }
		NextLayer& next_layer() noexcept { return m_state->next; }
		const NextLayer& next_layer() const noexcept { return m_state->next; }

		template<typename Buffers, typename Handler>
		auto async_read_some(const Buffers& buffers, Handler&& handler)
			-> decltype(std::declval<NextLayer&>().async_read_some(buffers, std::forward<Handler>(handler)))
		{
			return m_state->next.async_read_some(buffers, std::forward<Handler>(handler));
		}

		/// Whether a write of `size` bytes is taken at once: copied into the pending bytes
		/// (and no failed socket write to report).
		bool takesAtOnce(std::size_t size) const { return !m_state->error && fits(*m_state, size); }

		/// A write that never waits: taken whole when `takesAtOnce` admits it (a socket write
		/// starts at once when none is in flight), otherwise nothing is written and the
		/// result is `would_block` (or the error of a failed socket write). For a writer that
		/// checks first; on the stream's executor only.
		template<typename Buffers>
		std::size_t write_some(const Buffers& buffers, error_code& ec)
		{
			State& s = *m_state;
			const std::size_t size = net::buffer_size(buffers);
			if (s.error)
			{
				ec = s.error;
				return 0;
			}
			if (!fits(s, size))
			{
				ec = net::error::would_block;
				return 0;
			}
			gather(m_state, buffers, size);
			ec = {};
			return size;
		}

		template<typename Buffers>
		std::size_t write_some(const Buffers& buffers)
		{
			error_code ec;
			const std::size_t n = write_some(buffers, ec);
			if (ec)
				throw boost::system::system_error(ec);
			return n;
		}

		/// Pass through (Beast's synchronous writes need a synchronous stream; nothing here
		/// reads synchronously).
		template<typename Buffers>
		std::size_t read_some(const Buffers& buffers, error_code& ec)
		{
			return m_state->next.read_some(buffers, ec);
		}
		template<typename Buffers>
		std::size_t read_some(const Buffers& buffers)
		{
			return m_state->next.read_some(buffers);
		}

		template<typename Buffers, typename Handler>
		BOOST_ASIO_INITFN_RESULT_TYPE(Handler, void(error_code, std::size_t))
		async_write_some(const Buffers& buffers, Handler&& handler)
		{
			return net::async_compose<Handler, void(error_code, std::size_t)>(WriteOp<Buffers>(m_state, buffers), handler, m_state->next);
		}

		/// Writes `buffers` whole, as one write of this layer, for a writer above that makes
		/// its own frames (nothing else of that writer may write meanwhile). Once the pending
		/// bytes are out, the bytes go straight into the socket, as many per socket write as
		/// it takes (not in the 64 KiB steps of a composed write), waiting for room between;
		/// writes made meanwhile gather behind them. Completes with the bytes written, or with
		/// the error of a failed socket write (never inside the call).
		template<typename Buffers, typename Handler>
		BOOST_ASIO_INITFN_RESULT_TYPE(Handler, void(error_code, std::size_t))
		async_write_whole(const Buffers& buffers, Handler&& handler)
		{
			return net::async_compose<Handler, void(error_code, std::size_t)>(WholeWriteOp<Buffers>(m_state, buffers), handler, m_state->next);
		}

		/// Completes once no pending byte is left (with the error of a failed socket write).
		template<typename Handler>
		BOOST_ASIO_INITFN_RESULT_TYPE(Handler, void(error_code))
		async_flush(Handler&& handler)
		{
			return net::async_compose<Handler, void(error_code)>(FlushOp(m_state), handler, m_state->next);
		}

		/// While corked, writes taken at once only gather: no socket write starts until
		/// `uncork` (for a writer that makes several writes in a row). Only around writes
		/// that `takesAtOnce` admits: a write that has to wait for the pending bytes would
		/// wait for good.
		void cork() { m_state->corked = true; }
		void uncork()
		{
			State& s = *m_state;
			s.corked = false;
			if (!s.writeActive && !s.filling.empty())
				startWrite(m_state);
		}

		/// Bytes of completed writes that wait behind the socket write in flight; on the
		/// stream's executor only.
		std::size_t waitingBytes() const { return m_state->filling.size(); }
		/// Bytes of completed writes that the socket has not taken yet (those of the socket
		/// write in flight included); on the stream's executor only, or once it has stopped.
		std::size_t unsentBytes() const { return m_state->unsent(); }
		/// Bytes of completed writes that were dropped because a socket write failed (the
		/// connection was closed or broke before they were out); on the stream's executor only.
		std::size_t lostBytes() const { return m_state->lost; }

	private:
		/// Whether a write of `size` bytes is small enough and fits into the pending bytes.
		static bool fits(const State& s, std::size_t size)
		{
			return size <= kCombinedWriteLimit && s.filling.size() + size <= kCombiningBufferSize;
		}

		/// Copies a write that `fits` into the pending bytes; a socket write starts when none
		/// is in flight (and the layer is not corked).
		template<typename Buffers>
		static void gather(const std::shared_ptr<State>& state, const Buffers& buffers, std::size_t size)
		{
			State& s = *state;
			const std::size_t offset = s.filling.size();
			s.filling.resize(offset + size);
			net::buffer_copy(net::buffer(s.filling.data() + offset, size), buffers);
			if (!s.writeActive && !s.corked)
				startWrite(state);
		}

		/// Puts the socket into non-blocking mode once; false when it cannot be.
		static bool makeNonBlocking(State& s)
		{
			if (!s.nonBlocking)
			{
				error_code ec;
				boost::beast::get_lowest_layer(s.next).socket().non_blocking(true, ec);
				s.nonBlocking = !ec;
			}
			return s.nonBlocking;
		}

		/// The pending bytes go first straight into the socket (which never blocks): when it
		/// takes them all, no operation starts and no thread is woken for its completion.
		/// What it does not take goes out through an asynchronous write.
		static void startWrite(const std::shared_ptr<State>& state)
		{
			State& s = *state;
			s.writing.swap(s.filling);
			s.sent = 0;
			s.writeActive = true;
			auto& socket = boost::beast::get_lowest_layer(s.next).socket();
			error_code ec;
			if (!makeNonBlocking(s))
				return writeRest(state);
			const std::size_t n = socket.write_some(net::buffer(s.writing), ec);
			if (ec == net::error::would_block || ec == net::error::try_again)
				return writeRest(state);
			if (!ec)
				s.sent = n;
			if (ec || s.sent == s.writing.size())
				return finishWrite(state, ec);
			writeRest(state);
		}

		/// One socket write of what is left of `writing` (no composed write: the bytes taken
		/// so far are known at any time, for the count of what a failure drops).
		static void writeRest(const std::shared_ptr<State>& state)
		{
			State& s = *state;
			s.next.async_write_some(net::buffer(s.writing.data() + s.sent, s.writing.size() - s.sent),
				[state](error_code ec, std::size_t n) { onWritten(state, ec, n); });
		}

		static void onWritten(const std::shared_ptr<State>& state, error_code ec, std::size_t n)
		{
			State& s = *state;
			s.sent += n;
			if (!ec && s.sent < s.writing.size())
				return writeRest(state);
			finishWrite(state, ec);
		}

		/// The socket write has ended: the next one starts with what gathered meanwhile, or
		/// whatever waits for the pending bytes goes on.
		static void finishWrite(const std::shared_ptr<State>& state, error_code ec)
		{
			State& s = *state;
			if (ec)
			{
				if (!s.error)
					s.error = ec;
				s.lost += s.unsent();
				s.filling.clear();
			}
			s.writing.clear();
			s.sent = 0;
			s.writeActive = false;
			if (!ec && !s.filling.empty() && !s.corked)
			{
				startWrite(state);
				return;
			}
			if (s.waiters)
			{
				s.waiters = false;
				s.drained.cancel();
			}
		}

		/// What the layer's write operations share: their completion never comes inside the
		/// initiating call, and they wait until the layer is idle.
		struct WriteOpBase
		{
			explicit WriteOpBase(std::shared_ptr<State> writeState)
				: state(std::move(writeState))
			{
			}

			std::shared_ptr<State> state;
			bool finishing = false; ///< the completion is posted: the next call completes
			error_code result;
			std::size_t written = 0;

			template<typename Self>
			void finish(Self& self, error_code ec, std::size_t n, bool initiating)
			{
				if (!initiating)
					return self.complete(ec, n);
				finishing = true;
				result = ec;
				written = n;
				net::post(std::move(self));
			}

			/// True once the layer is idle and has not failed; otherwise the operation has
			/// completed with the failure, or waits and is called again.
			template<typename Self>
			bool idleOrWait(Self& self, bool initiating)
			{
				State& s = *state;
				if (s.error)
				{
					finish(self, s.error, 0, initiating);
					return false;
				}
				if (!s.idle())
				{
					s.waiters = true;
					s.drained.async_wait(std::move(self));
					return false;
				}
				return true;
			}
		};

		template<typename Buffers>
		struct WriteOp : WriteOpBase
		{
			enum class Step
			{
				Start,
				WaitDrained,
				Direct
			};

			WriteOp(std::shared_ptr<State> writeState, const Buffers& writeBuffers)
				: WriteOpBase(std::move(writeState))
				, buffers(writeBuffers)
			{
			}

			Buffers buffers;
			Step step = Step::Start;

			template<typename Self>
			void operator()(Self& self, error_code ec = {}, std::size_t n = 0)
			{
				if (this->finishing)
					return self.complete(this->result, this->written);
				State& s = *this->state;
				switch (step)
				{
				case Step::Start:
				{
					const std::size_t size = net::buffer_size(buffers);
					if (s.error || size == 0)
						return this->finish(self, s.error, 0, true);
					if (fits(s, size))
					{
						gather(this->state, buffers, size);
						return this->finish(self, {}, size, true);
					}
					step = Step::WaitDrained;
					return waitOrWrite(self, /*initiating*/ true);
				}
				case Step::WaitDrained:
					return waitOrWrite(self, /*initiating*/ false);
				case Step::Direct:
					if (ec && !s.error)
						s.error = ec;
					return self.complete(ec, n);
				}
			}

			template<typename Self>
			void waitOrWrite(Self& self, bool initiating)
			{
				if (!this->idleOrWait(self, initiating))
					return;
				State& s = *this->state;
				// A small write (a control frame of the writer above among them) is always
				// gathered whole, never cut by a socket write: nothing written whole by
				// `async_write_whole` can start inside it.
				const std::size_t size = net::buffer_size(buffers);
				if (fits(s, size))
				{
					gather(this->state, buffers, size);
					return this->finish(self, {}, size, initiating);
				}
				step = Step::Direct;
				s.next.async_write_some(buffers, std::move(self));
			}
		};

		template<typename Buffers>
		struct WholeWriteOp : WriteOpBase
		{
			enum class Step
			{
				Start,
				WaitDrained,
				WaitRoom
			};

			WholeWriteOp(std::shared_ptr<State> writeState, const Buffers& writeBuffers)
				: WriteOpBase(std::move(writeState))
				, rest(writeBuffers)
				, total(net::buffer_size(writeBuffers))
			{
			}

			boost::beast::buffers_suffix<Buffers> rest;
			std::size_t total;
			Step step = Step::Start;

			template<typename Self>
			void operator()(Self& self, error_code ec = {}, std::size_t = 0)
			{
				if (this->finishing)
					return self.complete(this->result, this->written);
				switch (step)
				{
				case Step::Start:
					if (total == 0)
						return this->finish(self, this->state->error, 0, true);
					step = Step::WaitDrained;
					return begin(self, /*initiating*/ true);
				case Step::WaitDrained:
					return begin(self, /*initiating*/ false);
				case Step::WaitRoom:
					if (ec)
						return done(self, ec, false);
					return sendSome(self, false);
				}
			}

			/// Once the layer is idle: this write holds it until its last byte is out.
			template<typename Self>
			void begin(Self& self, bool initiating)
			{
				if (!this->idleOrWait(self, initiating))
					return;
				State& s = *this->state;
				s.writeActive = true;
				s.writing.clear();
				s.sent = 0;
				if (!makeNonBlocking(s))
					return done(self, net::error::operation_not_supported, initiating);
				sendSome(self, initiating);
			}

			/// As much as the socket takes; after a partial take it has no room left, so the
			/// rest waits until it has.
			template<typename Self>
			void sendSome(Self& self, bool initiating)
			{
				auto& socket = boost::beast::get_lowest_layer(this->state->next).socket();
				error_code ec;
				const std::size_t n = socket.write_some(rest, ec);
				if (ec == net::error::would_block || ec == net::error::try_again)
					return waitForRoom(self);
				if (ec)
					return done(self, ec, initiating);
				rest.consume(n);
				this->written += n;
				if (this->written == total)
					return done(self, {}, initiating);
				waitForRoom(self);
			}

			template<typename Self>
			void waitForRoom(Self& self)
			{
				step = Step::WaitRoom;
				boost::beast::get_lowest_layer(this->state->next).socket().async_wait(net::socket_base::wait_write, std::move(self));
			}

			/// The layer is free again: what gathered meanwhile goes out.
			template<typename Self>
			void done(Self& self, error_code ec, bool initiating)
			{
				finishWrite(this->state, ec);
				this->finish(self, ec, this->written, initiating);
			}
		};

		struct FlushOp
		{
			explicit FlushOp(std::shared_ptr<State> flushState)
				: state(std::move(flushState))
			{
			}

			std::shared_ptr<State> state;
			bool started = false;

			template<typename Self>
			void operator()(Self& self, error_code = {})
			{
				State& s = *state;
				if (!s.error && !s.idle())
				{
					started = true;
					s.waiters = true;
					return s.drained.async_wait(std::move(self));
				}
				if (!started)
				{
					started = true;
					return net::post(std::move(self));
				}
				self.complete(s.error);
			}
		};

		std::shared_ptr<State> m_state;
	};

	/// The teardown of a WebSocket stream over a `WriteCombiningStream`: the pending bytes
	/// (the close frame among them) go out first, then the layer below is torn down. Found
	/// by argument-dependent lookup.
	template<typename NextLayer, typename Handler>
	void async_teardown(boost::beast::role_type role, WriteCombiningStream<NextLayer>& stream, Handler&& handler)
	{
		auto executor = net::get_associated_executor(handler, stream.get_executor());
		stream.async_flush(net::bind_executor(executor, [role, &stream, handler = std::forward<Handler>(handler)](error_code) mutable {
			using boost::beast::websocket::async_teardown;
			async_teardown(role, stream.next_layer(), std::move(handler));
		}));
	}
}
