/*
 * Puts a derived stream behind an input stream and hands it out once. The output is made in the
 * constructor, so it can be configured before compute runs or takeOutput is called; compute itself
 * only checks that the input still exists. Ownership follows m_outputTaken: until takeOutput sets
 * it, the destructor deletes the output; afterwards the attacher merely holds a pointer that the
 * output's deletion signal clears.
 */
#include "processing/ImageStreamSpacingAttacher.h"

#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "processing/SpacingAttachedImageStream.h"
#include "stream/ImageStream.h"

#include <memory>

namespace Quellmar
{
	namespace
	{
		const char* const kImageStreamSpacingAttacherCategory = "ImageStreamSpacingAttacher";
	}

	ImageStreamSpacingAttacher::ImageStreamSpacingAttacher(ImageStream* input)
		: m_input(input)
		, m_output(new SpacingAttachedImageStream(input))
	{
		configureDefaults();
		if (m_input)
			m_input->signalDeleted.connect(this, [this](const Data*) { m_input = nullptr; });
	}

	ImageStreamSpacingAttacher::~ImageStreamSpacingAttacher()
	{
		// Nothing reaches this object while it is taken apart.
		disconnectAll();
		if (!m_outputTaken && m_output)
		{
			QLM_LOG_WARN(kImageStreamSpacingAttacherCategory, "Deleting the output stream, since ownership was not taken; this is unexpected");
			SpacingAttachedImageStream* output = m_output;
			m_output = nullptr;
			delete output;
		}
	}

	bool ImageStreamSpacingAttacher::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<ImageStream*>(data.getFirst(Data::Kind::ImageStream));
		if (!stream)
			return false;
		if (out)
			*out = new ImageStreamSpacingAttacher(stream);
		return true;
	}

	void ImageStreamSpacingAttacher::configure(const Properties* properties)
	{
		if (properties && m_output)
			m_output->configure(properties);
	}

	void ImageStreamSpacingAttacher::configuration(Properties* properties) const
	{
		if (properties && m_output)
			m_output->configuration(properties);
	}

	void ImageStreamSpacingAttacher::compute()
	{
		if (!m_input)
		{
			QLM_LOG_ERROR(kImageStreamSpacingAttacherCategory, "Input stream is not available");
			setStatus(StatusMissingInput);
			return;
		}
		setStatus(StatusSuccess);
	}

	OwningDataList ImageStreamSpacingAttacher::takeOutput()
	{
		OwningDataList list;
		if (m_outputTaken || !m_output)
			return list;
		m_outputTaken = true;
		// Until now deleting the output was the destructor's task; from here on its new owner may
		// do so, and without this connection configure and configuration would reach a deleted
		// object.
		m_output->signalDeleted.connect(this, [this](const Data*) { m_output = nullptr; });
		list.add(std::unique_ptr<Data>(m_output));
		return list;
	}
}
