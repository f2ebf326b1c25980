/*
 * Gives the tracking tests a stream that needs no hardware or thread: instruments come from the
 * store or from a fixed list, and two switches turn selection and renaming off.
 */
#pragma once

#include "stream/TrackingStream.h"

#include <optional>
#include <string>
#include <vector>

namespace Quellmar::Test
{
	/// A tracking stream without a worker whose hooks succeed; the test drives its store.
	class TestTrackingStream : public TrackingStream
	{
	public:
		explicit TestTrackingStream(const std::string& name = "Tracking test stream")
			: TrackingStream(name)
		{
		}
		// Closes while this class's hooks can still be reached; in a base destructor they no
		// longer can.
		~TestTrackingStream() override { closeForDestruction(); }

		ThreadingMode threadingMode() const override { return NoWorkerThread; }

		std::vector<TrackingInstrument> devices() const override
		{
			// An empty list that is set still counts as set; only an unset one falls back to the
			// base class.
			if (deviceList)
				return *deviceList;
			return TrackingStream::devices();
		}
		bool supportsMainInstrumentSelection() const override { return selection; }
		bool supportsInstrumentRenaming() const override { return renaming; }

		ThreadSafeInstrumentsBase& store() const { return instrumentStore(); }

		/// Instruments kept outside the store, when set.
		std::optional<std::vector<TrackingInstrument>> deviceList;
		bool selection = true;
		bool renaming = true;

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return WorkResult(); }
	};
}
