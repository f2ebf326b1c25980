#pragma once

#include "host/core/Signal.h"
#include "stream/Stream.h"
#include "stream/SubstreamBase.h"

#include <memory>

namespace Quellmar
{
	class StreamGroupBase;

	/// Makes an independent stream a member of a stream group.
	///
	/// Unlike a native member, the wrapped stream keeps its own source, worker thread and life
	/// cycle; the wrapper owns it and keeps it in step with the group's proxy stream in both
	/// directions: a state change of the proxy stream drives the wrapped stream after it, and a
	/// state change of the wrapped stream drives the proxy stream after it. While one side is
	/// being driven, the other side's connection is blocked, so that the driven stream's own
	/// announcements do not come back. The wrapped stream announces its frames itself.
	///
	/// The slots run on the thread that announces a change and wait there for the partner's
	/// requests. A request that fails is neither retried nor logged; the streams may then
	/// differ until the next change.
	class SubstreamWrapper : public SubstreamBase
	{
	public:
		/// Takes `stream` over and brings it into line with the proxy stream of `group` once
		/// (waiting for the requests), then connects the two directions. The caller then hands
		/// the wrapper to the group's `addSubstream`.
		SubstreamWrapper(std::unique_ptr<Stream> stream, StreamGroupBase* group);
		/// Ends both directions, blocks the wrapped stream's frames, closes it (waiting) and
		/// destroys it. The proxy stream keeps its state.
		~SubstreamWrapper() override;

		/// The wrapped stream.
		Stream* stream() override;

		/// Brings the wrapped stream into line with a proxy stream in state `proxyState`.
		/// Returns the value of the last request it waited for; false when none was needed.
		bool initSync(Stream::State proxyState);

		/// Drives the proxy stream after a change of the wrapped stream.
		void syncProxyStreamState(const Stream::StateChange& change);
		/// Drives the wrapped stream after a change of the proxy stream.
		void syncWithProxyStreamState(const Stream::StateChange& change);

	private:
		/// The wrapped stream; owned.
		std::unique_ptr<Stream> m_wrappedStream;
		/// The group's proxy stream, taken at construction.
		Stream* const m_proxy;
		/// `syncWithProxyStreamState` on the proxy stream's `signalStateChanged`.
		std::shared_ptr<SignalConnection> m_proxyConnection;
		/// `syncProxyStreamState` on the wrapped stream's `signalStateChanged`.
		std::shared_ptr<SignalConnection> m_streamConnection;
	};
}
