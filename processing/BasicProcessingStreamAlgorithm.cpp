/*
 * Pairs an input stream with a processing stream made at construction, so a configuration can
 * reach the processed stream before `compute` has run. `compute` produces no data; it turns the
 * presence of the input into a status. `takeOutput` passes ownership to the caller once, and from
 * then on only a plain pointer is kept, which the deletion signal clears. Until that hand-over the
 * destructor is responsible for deleting the stream.
 */
#include "processing/BasicProcessingStreamAlgorithm.h"

#include "host/core/Log.h"
#include "processing/BasicProcessingStream.h"

namespace Quellmar
{
	namespace
	{
		const char* const kBasicProcessingStreamAlgorithmCategory = "BasicProcessingStreamAlgorithm";
	}

	BasicProcessingStreamAlgorithm::BasicProcessingStreamAlgorithm(ImageStream* input)
		: m_inputStream(input)
		, m_outputStream(new BasicProcessingStream(input))
	{
		if (m_inputStream)
			m_inputStream->signalDeleted.connect(this, [this](const Data*) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_inputStream = nullptr;
			});
	}

	BasicProcessingStreamAlgorithm::~BasicProcessingStreamAlgorithm()
	{
		// Comes first so that no deletion handler reaches this object while its members are being
		// taken apart.
		disconnectAll();
		if (!m_outputTaken && m_outputStream)
		{
			QLM_LOG_WARN(kBasicProcessingStreamAlgorithmCategory, "Deleting the output stream, since ownership was not taken; this is unexpected");
			delete m_outputStream;
		}
		m_outputStream = nullptr;
	}

	bool BasicProcessingStreamAlgorithm::createCompatible(const DataList& data, Algorithm** a)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<ImageStream*>(data.getFirst(Data::Kind::ImageStream));
		if (!stream)
			return false;
		if (a)
			*a = new BasicProcessingStreamAlgorithm(stream);
		return true;
	}

	void BasicProcessingStreamAlgorithm::configure(const Properties* properties)
	{
		if (properties && m_outputStream)
			m_outputStream->configure(properties);
	}

	void BasicProcessingStreamAlgorithm::configuration(Properties* properties) const
	{
		if (properties && m_outputStream)
			m_outputStream->configuration(properties);
	}

	void BasicProcessingStreamAlgorithm::compute()
	{
		if (!inputStream())
		{
			QLM_LOG_ERROR(kBasicProcessingStreamAlgorithmCategory, "Input stream is not available");
			setStatus(StatusMissingInput);
			return;
		}
		setStatus(StatusSuccess);
	}

	OwningDataList BasicProcessingStreamAlgorithm::takeOutput()
	{
		OwningDataList result;
		if (!m_outputStream || m_outputTaken)
			return result;
		m_outputTaken = true;
		// Connected only at the hand-over, because until then this object decides when the stream
		// is deleted.
		m_outputStream->signalDeleted.connect(this, [this](const Data* data) {
			if (data == static_cast<const Data*>(m_outputStream))
				m_outputStream = nullptr;
		});
		// Ownership leaves here, but `m_outputStream` stays set, so `configure` and `outputStream`
		// keep working on the handed-out stream.
		result.add(std::unique_ptr<Data>(m_outputStream));
		return result;
	}

	BasicProcessingStream* BasicProcessingStreamAlgorithm::outputStream() const
	{
		return m_outputStream;
	}

	ImageStream* BasicProcessingStreamAlgorithm::inputStream() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_inputStream;
	}
}
