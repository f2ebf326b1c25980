/*
 * Sets or clears the modality of a whole list of image streams through two algorithms built alike.
 * A static check accepts or refuses the selection and can create the algorithm; the constructor
 * copies the list and subscribes to each stream's deletion, so the list shrinks as streams go.
 * compute() then writes one value into the streams left. The modality to set has to arrive through
 * setModality() or configure() before compute(), otherwise NA is written.
 */
#include "processing/SetImageStreamModality.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "stream/ImageStream.h"

#include <algorithm>
#include <string>

namespace Quellmar
{
	namespace
	{
		/// The image streams of `data` when every item is one, else an empty list.
		std::vector<ImageStream*> imageStreamsOf(const DataList& data)
		{
			if (data.empty())
				return {};
			// A mixed selection shows up as fewer streams than items: 3 items with 2 image streams
			// give 2 != 3, so the empty list is returned rather than a part of the selection.
			std::vector<ImageStream*> streams = data.getAll<ImageStream>();
			if (streams.size() != data.size())
				return {};
			return streams;
		}

		bool hasModality(const ImageStream* stream) { return stream->modality() != Data::Modality::NA; }

		/// Forgets each stream of `streams` when it is deleted.
		void watchDeletion(const SignalReceiver* receiver, std::vector<ImageStream*>& streams)
		{
			// The callbacks hold a reference to the caller's vector, not a copy, so that vector
			// must outlive the connections; both destructors call disconnectAll() before their
			// members go.
			for (ImageStream* stream : streams)
				if (stream)
					stream->signalDeleted.connect(receiver, [&streams](const Data* gone) {
						streams.erase(std::remove_if(streams.begin(), streams.end(), [gone](ImageStream* s) { return s == gone; }), streams.end());
					});
		}

		void writeModality(const std::vector<ImageStream*>& streams, Data::Modality modality)
		{
			for (ImageStream* stream : streams)
				if (stream)
					stream->setStreamModality(modality);
		}
	}

	// --- set ---

	SetImageStreamModalityAlgorithm::SetImageStreamModalityAlgorithm(const std::vector<ImageStream*>& streams)
		: m_streams(streams)
	{
		watchDeletion(this, m_streams);
	}

	SetImageStreamModalityAlgorithm::SetImageStreamModalityAlgorithm(ImageStream* stream)
		: SetImageStreamModalityAlgorithm(std::vector<ImageStream*>{stream})
	{
	}

	SetImageStreamModalityAlgorithm::~SetImageStreamModalityAlgorithm() { disconnectAll(); }

	bool SetImageStreamModalityAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const std::vector<ImageStream*> streams = imageStreamsOf(data);
		// One stream that already has a modality is enough to refuse: for two streams with NA and
		// OCT this check fails, while the one of the remove algorithm passes.
		if (streams.empty() || std::any_of(streams.begin(), streams.end(), hasModality))
			return false;
		if (out)
			*out = new SetImageStreamModalityAlgorithm(streams);
		return true;
	}

	void SetImageStreamModalityAlgorithm::setModality(Data::Modality modality) { m_modality = modality; }

	void SetImageStreamModalityAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		int value = 0;
		if (!properties->param("modality", value))
			return;
		// Checked before the cast, since an int such as 12 would otherwise be stored as a modality
		// that does not exist.
		if (value < static_cast<int>(Data::Modality::NA) || value > static_cast<int>(Data::Modality::Distance))
		{
			QLM_LOG_WARN("SetImageStreamModalityAlgorithm", "Refusing the modality " + std::to_string(value) + ": it is no modality value (0 to 9)");
			return;
		}
		m_modality = static_cast<Data::Modality>(value);
	}

	void SetImageStreamModalityAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("modality", static_cast<int>(m_modality));
		properties->setParamType("modality", 8);
		// Labels and keys pair up by position, so OCT belongs to 7; both lists must be changed
		// together.
		properties->setParamAttributes("modality", "values: 'None, X-Ray, Ultrasound, Video, OCT, LABEL', keys: '0, 1, 4, 5, 7, 8'");
	}

	void SetImageStreamModalityAlgorithm::compute()
	{
		writeModality(m_streams, m_modality);
		// Judged by the list alone: once every stream has been deleted, the run fails.
		setStatus(m_streams.empty() ? StatusFailed : StatusSuccess);
	}

	// --- remove ---

	RemoveImageStreamModalityAlgorithm::RemoveImageStreamModalityAlgorithm(const std::vector<ImageStream*>& streams)
		: m_streams(streams)
	{
		watchDeletion(this, m_streams);
	}

	RemoveImageStreamModalityAlgorithm::RemoveImageStreamModalityAlgorithm(ImageStream* stream)
		: RemoveImageStreamModalityAlgorithm(std::vector<ImageStream*>{stream})
	{
	}

	RemoveImageStreamModalityAlgorithm::~RemoveImageStreamModalityAlgorithm() { disconnectAll(); }

	bool RemoveImageStreamModalityAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		const std::vector<ImageStream*> streams = imageStreamsOf(data);
		if (streams.empty() || std::none_of(streams.begin(), streams.end(), hasModality))
			return false;
		if (out)
			*out = new RemoveImageStreamModalityAlgorithm(streams);
		return true;
	}

	void RemoveImageStreamModalityAlgorithm::compute()
	{
		writeModality(m_streams, Data::Modality::NA);
		setStatus(m_streams.empty() ? StatusFailed : StatusSuccess);
	}
}
