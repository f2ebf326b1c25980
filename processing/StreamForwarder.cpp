/*
 * Connects a stream's new-data signal to an out-stream, so that each record is passed on within
 * the input's emission. `m_forwardConnection` is the whole attached state: `compute` picks
 * `detach` or `attach` by whether the handle exists. Deletion of either stream ends the connection
 * and nulls that stream's pointer, which the methods test before use.
 */
#include "processing/StreamForwarder.h"

#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "stream/OutStream.h"
#include "stream/Stream.h"
#include "stream/StreamData.h"

namespace Quellmar
{
	StreamForwarder::StreamForwarder(Stream* input, OutStream* output)
		: m_inputStream(input)
		, m_outStream(output)
	{
		// The deletion signals run on the deleting (GUI) thread; disconnecting waits for a
		// forwarding call in progress, after which nothing reaches the out-stream.
		if (m_outStream)
			m_outStream->signalDeleted.connect(this, [this](const Data*) {
				// The handle is disconnected but kept, so `isAttached` still holds and the next
				// `compute` takes the `detach` branch.
				if (m_forwardConnection)
					m_forwardConnection->disconnect();
				m_outStream = nullptr;
			});
		if (m_inputStream)
			m_inputStream->signalDeleted.connect(this, [this](const Data*) {
				if (m_forwardConnection)
					m_forwardConnection->disconnect();
				m_inputStream = nullptr;
			});
	}

	StreamForwarder::~StreamForwarder()
	{
		detach();
		m_forwardConnection.reset();
		// The deletion handlers capture `this`, so they are disconnected before the members go.
		disconnectAll();
	}

	bool StreamForwarder::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 2)
			return false;
		for (int order = 0; order < 2; ++order)
		{
			// Order 0 reads the input from item 0 and the output from item 1; order 1 swaps the
			// two.
			auto* input = dynamic_cast<Stream*>(data[order == 0 ? 0 : 1]);
			auto* output = dynamic_cast<OutStream*>(data[order == 0 ? 1 : 0]);
			if (input && output)
			{
				// The caller receives the new forwarder through `out`; a null `out` only asks
				// whether the pair fits.
				if (out)
					*out = new StreamForwarder(input, output);
				return true;
			}
		}
		return false;
	}

	void StreamForwarder::attach()
	{
		if (!m_inputStream)
		{
			QLM_LOG_ERROR("", "Input stream is null");
			return;
		}
		if (!m_outStream)
		{
			QLM_LOG_ERROR("", "Output stream is null");
			return;
		}
		// Without this, attaching twice would leave the older connection alive and send each
		// record twice.
		if (m_forwardConnection)
			m_forwardConnection->disconnect();
		m_forwardConnection = m_inputStream->signalNewData.connect(this, &StreamForwarder::forward);
		QLM_LOG_INFO("", "StreamForwarder: " + m_inputStream->name() + " and " + m_outStream->name() + " are attached.");
	}

	void StreamForwarder::detach()
	{
		if (!m_forwardConnection)
		{
			QLM_LOG_ERROR("Stream Forwarder", "not connected yet");
			return;
		}
		m_forwardConnection->disconnect();
		m_forwardConnection.reset();
		const std::string input = m_inputStream ? m_inputStream->name() : std::string("[DELETED]");
		const std::string output = m_outStream ? m_outStream->name() : std::string("[DELETED]");
		QLM_LOG_INFO("", "StreamForwarder: " + input + " and " + output + " are NOT attached.");
	}

	void StreamForwarder::compute()
	{
		if (m_forwardConnection)
			detach();
		else
			attach();
	}

	void StreamForwarder::forward(std::shared_ptr<const StreamData> data)
	{
		// Runs inside the input's emission; the out-stream is cleared only on its deletion, which
		// first disconnects this slot (waiting for the call in progress).
		if (m_outStream && data)
			m_outStream->sendStreamData(*data);
	}
}
