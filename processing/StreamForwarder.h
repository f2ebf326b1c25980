#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/SignalReceiver.h"

#include <memory>

namespace Quellmar
{
	class OutStream;
	class SignalConnection;
	class Stream;
	class StreamData;

	/// Sends every record of a stream out through an out-stream ("Streaming;Forward to
	/// OutStream"): on the input's producing thread each record goes to the out-stream's
	/// `sendStreamData`, which drops it unless the out-stream runs. Nothing is copied or queued.
	///
	/// `compute` toggles between attached and detached. The forwarder watches both streams'
	/// deletion: forwarding stops at once, and the next `compute` detaches, naming a missing
	/// stream "[DELETED]". `attach`, `detach`, `compute` and destruction run on the GUI thread;
	/// `detach` returns only after a forwarding call in progress has ended.
	class StreamForwarder : public Algorithm, public SignalReceiver
	{
	public:
		StreamForwarder(Stream* input, OutStream* output);
		~StreamForwarder() override;

		/// True for exactly two items, a stream and an out-stream, tried as (input, out-stream)
		/// first and then the other way round.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void attach();
		void detach();
		/// `detach` when attached, else `attach`.
		void compute() override;

		bool isAttached() const { return static_cast<bool>(m_forwardConnection); }
		Stream* inputStream() const { return m_inputStream; }
		OutStream* outStream() const { return m_outStream; }

	private:
		void forward(std::shared_ptr<const StreamData> data);

		Stream* m_inputStream = nullptr;
		OutStream* m_outStream = nullptr;
		std::shared_ptr<SignalConnection> m_forwardConnection;
	};
}
