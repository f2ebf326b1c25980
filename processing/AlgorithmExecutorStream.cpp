#include "processing/AlgorithmExecutorStream.h"

#include "host/core/SignalConnection.h"

namespace Quellmar
{
	AlgorithmExecutorStream::EmissionGate::EmissionGate(AlgorithmExecutorStream* stream)
		: m_gate(stream->callbackGate().ref())
		, m_stream(stream)
	{
	}

	bool AlgorithmExecutorStream::EmissionGate::withStream(const std::function<void(AlgorithmExecutorStream&)>& action)
	{
		Threading::CallbackGate::Pass pass(m_gate);
		if (!pass)
			return false;
		action(*m_stream);
		return pass.open();
	}

	bool AlgorithmExecutorStream::EmissionGate::isOpen() const { return Threading::CallbackGate::isOpen(m_gate); }

	AlgorithmExecutorStream::AlgorithmExecutorStream(bool topDown, Data::Kind kind, ImageStream* input)
		: ImageStream(std::string())
		, m_topDown(topDown)
		, m_gate(std::make_shared<EmissionGate>(this))
		, m_input(input)
	{
		setKind(kind);
		// The input may go first: from then on the requests take the path without input.
		if (m_input)
			m_inputDeletedConnection = m_input->signalDeleted.connect([this](const Data*) { forgetInput(); });
	}

	AlgorithmExecutorStream::~AlgorithmExecutorStream()
	{
		// No frame may reach a stream that is being deleted: the gate closes before anything else,
		// after an emission in progress on another thread has ended. Then the stream closes itself
		// (stopping a running input) and ends its worker, while its hooks and members still exist.
		callbackGate().shut();
		closeForDestruction();
		signalDestroyed.emitSignal();
		if (m_inputDeletedConnection)
			m_inputDeletedConnection->disconnect();
	}

	ImageStream* AlgorithmExecutorStream::inputStream() const
	{
		std::lock_guard<std::mutex> lock(m_inputMutex);
		return m_input;
	}

	void AlgorithmExecutorStream::forgetInput()
	{
		std::lock_guard<std::mutex> forwarding(m_forwardMutex);
		std::lock_guard<std::mutex> lock(m_inputMutex);
		m_input = nullptr;
	}

	bool AlgorithmExecutorStream::supportsPausing() const
	{
		std::lock_guard<std::mutex> lock(m_inputMutex);
		return m_input && m_input->supportsPausing();
	}

	bool AlgorithmExecutorStream::topDown() const { return m_topDown; }

	bool AlgorithmExecutorStream::openImpl() { return true; }

	bool AlgorithmExecutorStream::closeImpl() { return true; }

	bool AlgorithmExecutorStream::forward(std::shared_future<bool> (Stream::*request)())
	{
		std::lock_guard<std::mutex> forwarding(m_forwardMutex);
		ImageStream* input = inputStream();
		if (!input)
			return true;
		std::shared_future<bool> result = (input->*request)();
		return result.get();
	}

	bool AlgorithmExecutorStream::startImpl() { return forward(&Stream::startAsync); }

	bool AlgorithmExecutorStream::stopImpl() { return forward(&Stream::stopAsync); }

	bool AlgorithmExecutorStream::pauseImpl() { return forward(&Stream::pauseAsync); }

	bool AlgorithmExecutorStream::resumeImpl() { return forward(&Stream::resumeAsync); }

	Stream::WorkResult AlgorithmExecutorStream::doWork()
	{
		WorkResult result;
		result.keepWorking = false;
		return result;
	}
}
