/*
 * Links one tracking stream to its properties window and converts three of its properties to and
 * from a configuration block. `configuration` writes them and `configure` reads them back under
 * the same keys. Reading has two phases: all keys are parsed into locals and checked, and only
 * then is the stream changed, so a refusal leaves it untouched. The stream is not owned; its
 * deletion signal clears `m_stream`, which the methods that use the stream test first.
 */
#include "display/TrackingStreamPropertiesAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/TrackingStream.h"

#include <cmath>
#include <memory>
#include <string>

namespace Quellmar
{
	namespace
	{
		const char* const kTrackingStreamPropertiesAlgorithmCategory = "TrackingStreamProperties";

		bool finite(const Eigen::Matrix4d& matrix)
		{
			// False as soon as one of the 16 coefficients is NaN or infinite.
			return matrix.allFinite();
		}

		void refuseSetting(const std::string& key, const std::string& why)
		{
			QLM_LOG_ERROR(kTrackingStreamPropertiesAlgorithmCategory, "Configuration refused: \"" + key + "\" " + why);
		}

		/// Whether every calibration entry of the block is readable: "spatial" a matrix of finite
		/// numbers, "temporal" a finite number, "instrument" a text (each when present).
		bool calibrationsReadable(const Properties& block)
		{
			// One bad entry rejects the whole block. With a readable "spatial" but a "temporal" of
			// NaN in the second entry, the result is false even if the first is fine. A missing
			// key is no error, and a block without entries passes.
			for (const Properties* entry : block.subProperties())
			{
				if (!entry)
					return false;
				if (entry->hasParam("spatial"))
				{
					Eigen::Matrix4d spatial;
					if (!entry->param("spatial", spatial) || !finite(spatial))
						return false;
				}
				if (entry->hasParam("temporal"))
				{
					double temporal = 0.0;
					if (!entry->param("temporal", temporal) || !std::isfinite(temporal))
						return false;
				}
				if (entry->hasParam("instrument"))
				{
					std::string id;
					if (!entry->param("instrument", id))
						return false;
				}
			}
			return true;
		}
	}

	TrackingStreamPropertiesAlgorithm::TrackingStreamPropertiesAlgorithm(TrackingStream* stream)
		: m_stream(stream)
	{
		if (m_stream)
			m_stream->signalDeleted.connect(this, [this](const Data* data) {
				if (data == m_stream)
					m_stream = nullptr;
			});
	}

	TrackingStreamPropertiesAlgorithm::~TrackingStreamPropertiesAlgorithm()
	{
		// The stream can outlive the algorithm, and the connected lambda captures this object.
		disconnectAll();
	}

	// With a null `out` this is a pure test and creates nothing. Otherwise the caller receives the
	// new algorithm through the pointer; on false, `out` is left as it was.
	bool TrackingStreamPropertiesAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* stream = dynamic_cast<TrackingStream*>(data[0]);
		if (!stream)
			return false;
		if (out)
			*out = new TrackingStreamPropertiesAlgorithm(stream);
		return true;
	}

	void TrackingStreamPropertiesAlgorithm::compute()
	{
		setStatus(StatusSuccess);
	}

	void TrackingStreamPropertiesAlgorithm::configuration(Properties* properties) const
	{
		if (!properties || !m_stream)
			return;
		properties->setParam("registration", m_stream->matrix());
		// Although the method is const, saving can add an empty calibration component to the
		// stream when it has none.
		auto& calibration = m_stream->components().getOrCreate<InstrumentCalibrationDataComponent>();
		if (Properties* components = properties->subProperties("Components", true))
			if (Properties* block = components->subProperties(calibration.id(), true))
				calibration.configuration(block);
		properties->setParam("mainInstrument", m_stream->mainInstrumentId());
	}

	// Each key is optional, and a missing one leaves its property alone: a block with just
	// "mainInstrument" changes neither the matrix nor the calibrations.
	void TrackingStreamPropertiesAlgorithm::configure(const Properties* properties)
	{
		if (!properties || !m_stream)
			return;

		// Everything is checked before anything is applied.
		Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
		const bool hasRegistration = properties->hasParam("registration");
		if (hasRegistration)
		{
			if (!properties->param("registration", registration))
				return refuseSetting("registration", "is not a 4x4 matrix");
			if (!finite(registration))
				return refuseSetting("registration", "holds values that are not finite numbers");
		}
		// The key comes from a temporary component, so it matches the one `configuration` writes
		// without creating a component in the stream before the checks are done.
		const std::string calibrationId = InstrumentCalibrationDataComponent().id();
		const Properties* calibrationBlock = nullptr;
		if (const Properties* components = properties->subProperties("Components"))
		{
			calibrationBlock = components->subProperties(calibrationId);
			if (calibrationBlock && !calibrationsReadable(*calibrationBlock))
				return refuseSetting("Components", "holds a calibration that cannot be read");
		}
		std::string mainInstrument;
		const bool hasMain = properties->hasParam("mainInstrument");
		if (hasMain && !properties->param("mainInstrument", mainInstrument))
			return refuseSetting("mainInstrument", "is not a text");

		if (hasRegistration)
			m_stream->setMatrix(registration);
		// Only a block that holds calibrations replaces the stream's: one that holds only a
		// registration (or a main instrument) must not wipe them.
		if (calibrationBlock)
		{
			// Filled as a separate component first, so the stream receives the complete set in one
			// step and not entry by entry.
			auto read = std::make_unique<InstrumentCalibrationDataComponent>();
			read->configure(calibrationBlock);
			m_stream->components().add(std::move(read));
		}
		if (hasMain)
			m_stream->setMainInstrumentById(mainInstrument);
	}
}
