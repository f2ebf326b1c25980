/*
 * Turns a live image stream into a video file, one toggle at a time. The constructor seeds the
 * parameters from the stream; compute() then either creates and initialises a
 * StreamToVideoRecorder or finalises the one that exists, so the presence of m_recorder is the
 * whole recording state. The stream's deletion signal ends a running recording and clears
 * m_stream, after which compute() can only report an error.
 */
#include "recording/StreamToVideoAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "host/core/StringUtils.h"
#include "recording/StreamToVideoRecorder.h"
#include "stream/ImageStream.h"
#include "stream/StreamFps.h"
#include "video/VideoCameraStream.h"

namespace Quellmar
{
	namespace
	{
		const char* const kStreamToVideoAlgorithmCategory = "StreamToVideoAlgorithm";

		void logAt(Log::Level level, const std::string& message)
		{
			if (Log::isAccepted(level, kStreamToVideoAlgorithmCategory))
				Log::log(level, kStreamToVideoAlgorithmCategory, message, "", -1);
		}
	}

	StreamToVideoAlgorithm::StreamToVideoAlgorithm(ImageStream& stream)
		: m_stream(&stream)
	{
		// The stream's own record of its latest frame: the display cache would still show its
		// placeholder when no frame has been drawn yet.
		const ImageDescriptor descriptor = stream.currentDescriptor();
		if (descriptor.width > 0 && descriptor.height > 0)
		{
			width.setValue(descriptor.width);
			height.setValue(descriptor.height);
		}
		if (auto* camera = dynamic_cast<VideoCameraStream*>(&stream))
		{
			// Adding 0.5 before the truncating cast rounds to the nearest integer: 29.97 gives 30.
			// A rate below 0.5 gives 0, and the default stays in place.
			const int measured = static_cast<int>(camera->streamFps().fps() + 0.5);
			if (measured > 0)
				fps.setValue(measured);
		}
		m_deletionConnection = stream.signalDeleted.connect([this](const Data*) { onStreamDeleted(); });
	}

	StreamToVideoAlgorithm::~StreamToVideoAlgorithm()
	{
		// The slot captures this, so it must be cut off before the members it uses are destroyed.
		if (m_deletionConnection)
			m_deletionConnection->disconnect();
		if (m_recorder)
		{
			m_recorder->finalize();
			m_recorder.reset();
		}
	}

	bool StreamToVideoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<ImageStream*>(data[0]);
		if (!stream || stream->kind() != Data::Kind::ImageStream)
			return false;
		if (out)
			*out = new StreamToVideoAlgorithm(*stream);
		return true;
	}

	std::vector<std::pair<std::string, std::string>> StreamToVideoAlgorithm::parseEncoderParameters(const std::string& text)
	{
		std::vector<std::pair<std::string, std::string>> pairs;
		// "crf=18 ; preset=slow" yields (crf, 18) and (preset, slow); in "crf=18 ; fast ; a=b" the
		// middle piece has no value, so only crf survives.
		for (const std::string& piece : String::split(text, ";"))
		{
			const std::vector<std::string> parts = String::split(String::trimCopy(piece), "=");
			if (parts.size() != 2)
			{
				logAt(Log::Warning, "Invalid parameters format, expected 'key1=value1 ; key2=value2 ; ...");
				break;
			}
			pairs.emplace_back(String::trimCopy(parts[0]), String::trimCopy(parts[1]));
		}
		return pairs;
	}

	void StreamToVideoAlgorithm::compute()
	{
		// Error is the preset, so the early returns below need no status of their own; the two
		// successful paths overwrite it.
		setStatus(StatusError);
		if (m_recorder)
		{
			m_recorder->finalize();
			m_recorder.reset();
			setStatus(StatusSuccess);
			return;
		}
		if (!m_stream)
		{
			logAt(Log::Error, "The recorded stream was deleted");
			return;
		}

		const auto pairs = parseEncoderParameters(encoderParameters.value());
		m_recorder = std::make_unique<StreamToVideoRecorder>(*m_stream);
		if (!m_recorder->initialize(width.value(), height.value(), fps.value(), format.value(), encoder.value(), pairs, outputPath.value()))
		{
			logAt(Log::Error, "Failed to initialize recorder");
			// compute() takes an existing recorder for a running recording, so a failed one must
			// go or the next call would finalise it instead of trying again.
			m_recorder.reset();
			return;   // status 1: nothing is being recorded
		}
		setStatus(StatusSuccess);
	}

	void StreamToVideoAlgorithm::onStreamDeleted()
	{
		// The stream's frames have ended (its worker is gone): finish the file so it stays playable.
		if (m_recorder)
		{
			m_recorder->finalize();
			m_recorder.reset();
			logAt(Log::Info, "The recorded stream was deleted; the video file '" + outputPath.value() + "' was finished");
		}
		m_stream = nullptr;
		m_deletionConnection.reset();
	}
}
