#pragma once

#include "stream/Stream.h"

#include <string>

namespace Quellmar
{
	class OutputConnection;
	class StreamData;

	/// Base of the streams that send data instead of producing it: records forwarded to
	/// `sendStreamData` go out over an `OutputConnection` while the out-stream is `Running`.
	///
	/// Its life-cycle hooks always succeed and its worker calls `doWork` once per start and
	/// otherwise idles. Sending happens on the caller's thread, without any lock of the
	/// out-stream; records that arrive in any other state than `Running` are dropped silently.
	/// The connection is not owned and must outlive the out-stream.
	class OutStream : public Stream
	{
	public:
		OutStream(OutputConnection& connection, const std::string& name);
		/// Closes the out-stream (waiting for it) and ends its worker, unless the concrete
		/// class's destructor has done so already, as it must (`closeForDestruction`).
		~OutStream() override;

		Data::Kind kind() const override = 0;

		/// Sends the record through the connection when the out-stream is `Running` and the
		/// connection supports the kind of the record's stream; otherwise drops it (with a
		/// debug message when the kind is not supported or the record has no stream).
		/// Forwarders call it from their producing threads, possibly several at once.
		virtual void sendStreamData(const StreamData& data) const;

		OutputConnection& connection() const { return m_connection; }

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		/// Does nothing and asks not to be called again until the next start.
		WorkResult doWork() override;

	private:
		OutputConnection& m_connection;
	};
}
