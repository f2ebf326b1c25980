#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/tracking/TrackingInstrument.h"
#include "stream/StreamGroup.h"
#include "stream/TrackingStream.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Quellmar
{
	class MemImage;

	/// A simulated stream group without hardware: the group itself is a tracking stream (the
	/// proxy, "Fake Proxy Image Stream") owning image and tracking substreams, and every 10 ms
	/// its worker (which holds a GL context) announces one compound frame: a packet of two
	/// instruments for the proxy and one packet per substream. Image substreams show an 8-bit
	/// ramp that moves by one grey level per frame (and by ten per substream); tracking
	/// substreams carry two instruments each, numbered on from the proxy's. The instruments
	/// circle on an ellipse and turn slowly about x; their time stamps are the frame's time in
	/// milliseconds and every packet carries its arrival time.
	///
	/// It starts with two image substreams. Substreams may be added and removed from any thread;
	/// a frame uses the substreams listed at its start. The group keeps its instruments out of
	/// its instrument store: `devices()` gives those of the last proxy packet.
	///
	/// A slot of the worker's frames, the proxy's or a substream's, may stop, close or destroy the
	/// stream that emitted them and wait for it (docs/architecture.md, "Ending an owner from its
	/// own callback").
	class FakeImageTrackingStreamGroup
		: public TrackingStream
		, public StreamGroup<FakeImageTrackingStreamGroup>
	{
	public:
		enum class SubstreamType
		{
			Image = 0,
			Tracking = 1
		};

		FakeImageTrackingStreamGroup();
		/// Closes the group (waiting), then lets its substreams go.
		~FakeImageTrackingStreamGroup() override;

		bool supportsPausing() const override { return true; }
		bool workerThreadRequiresOpenGl() const override { return true; }

		/// Adds a substream of the type, named after the group with " (child)" appended; it takes
		/// the group's state at once and follows it.
		void addFakeSubstream(SubstreamType type);
		/// Removes the last substream of the type; nothing when the group has none.
		void removeFakeSubstream(SubstreamType type);

		/// Draws the ramp of image substream `index` for frame counter `counter` into the template image.
		void updateImage(unsigned counter, unsigned index);

		/// The instruments of the last proxy packet (none before the first frame); any thread.
		std::vector<TrackingInstrument> devices() const override;

		/// The template image every image substream's frame is copied from.
		const MemImage* templateImage() const { return m_templateImage.get(); }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		bool pauseImpl() override { return true; }
		bool resumeImpl() override { return true; }
		WorkResult doWork() override;

	private:
		/// The instrument of number `i` for the current angle and counter, stamped `timestampMs`.
		TrackingInstrument instrument(unsigned i, std::uint64_t timestampMs) const;

		ImageDescriptor m_imageDescriptor;
		std::uint32_t m_frameCounter = 0;
		double m_angle = 0.0;
		std::unique_ptr<MemImage> m_templateImage;
		mutable std::mutex m_lastInstrumentsMutex;
		std::vector<TrackingInstrument> m_lastInstruments;
	};
}
