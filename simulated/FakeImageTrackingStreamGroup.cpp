/*
 * Produces synthetic image and tracking frames in a worker loop. Each pass advances a shared angle
 * and frame counter, builds the proxy's packet, then one for each image or tracking substream, and
 * emits them together as one compound frame. A single template image serves as the drawing surface
 * for all image substreams, so each must be drawn and cloned before the next. The latest proxy
 * instruments are kept behind a mutex for callers on other threads.
 */
#include "simulated/FakeImageTrackingStreamGroup.h"

#include "host/geometry/Math.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "stream/CompoundStreamData.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/Substream.h"
#include "stream/TrackingStreamData.h"
#include "stream/TrackingSubstream.h"

#include <chrono>
#include <cmath>
#include <string>

namespace Quellmar
{
	namespace
	{
		std::uint64_t millisecondsOf(std::chrono::system_clock::time_point t)
		{
			return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
		}
	}

	FakeImageTrackingStreamGroup::FakeImageTrackingStreamGroup()
		: TrackingStream("Fake Proxy Image Stream")
		, m_imageDescriptor(5121, 100, 100, 1, 1)
	{
		addFakeSubstream(SubstreamType::Image);
		addFakeSubstream(SubstreamType::Image);
		m_templateImage = MemImage::create(m_imageDescriptor);
	}

	FakeImageTrackingStreamGroup::~FakeImageTrackingStreamGroup()
	{
		// Must come first: doWork uses the template image and the instrument list released below.
		closeForDestruction();
		{
			std::lock_guard<std::mutex> lock(m_lastInstrumentsMutex);
			m_lastInstruments.clear();
		}
		m_templateImage.reset();
	}

	void FakeImageTrackingStreamGroup::addFakeSubstream(SubstreamType type)
	{
		const std::string childName = name() + " (child)";
		std::unique_ptr<SubstreamBase> substream;
		if (type == SubstreamType::Image)
			substream = std::make_unique<Substream<ImageStream>>(this, childName);
		else
			substream = std::make_unique<TrackingSubstream>(this, childName);
		// A refused substream is destroyed by the call.
		addSubstream(std::move(substream));
	}

	void FakeImageTrackingStreamGroup::removeFakeSubstream(SubstreamType type)
	{
		const std::vector<Stream*> members = substreams();
		// Walks backwards so that the newest match goes first, and returns right after the
		// removal.
		for (auto it = members.rbegin(); it != members.rend(); ++it)
		{
			const bool matches = type == SubstreamType::Image ? dynamic_cast<ImageStream*>(*it) != nullptr : dynamic_cast<TrackingStream*>(*it) != nullptr;
			if (matches)
			{
				removeSubstream(*it);
				return;
			}
		}
	}

	void FakeImageTrackingStreamGroup::updateImage(unsigned counter, unsigned index)
	{
		if (!m_templateImage)
			return;
		auto* pixels = static_cast<unsigned char*>(m_templateImage->data());
		const unsigned width = static_cast<unsigned>(m_templateImage->width());
		const unsigned height = static_cast<unsigned>(m_templateImage->height());
		for (unsigned r = 0; r < height; ++r)
			for (unsigned c = 0; c < width; ++c)
				pixels[r * width + c] = static_cast<unsigned char>((counter + 10 * index + r * width + c) % 256);
	}

	std::vector<TrackingInstrument> FakeImageTrackingStreamGroup::devices() const
	{
		std::lock_guard<std::mutex> lock(m_lastInstrumentsMutex);
		return m_lastInstruments;
	}

	TrackingInstrument FakeImageTrackingStreamGroup::instrument(unsigned i, std::uint64_t timestampMs) const
	{
		const std::string number = std::to_string(i);
		// The number i plays no part in the pose, so all instruments of a frame move together. One
		// orbit takes about 126 frames at 0.05 per frame.
		const Eigen::Matrix4d pose = Math::translationMatrix(Eigen::Vector3d(5.0 * std::sin(m_angle), 25.0 * std::cos(m_angle), 0.0))
			* Math::rotationMatrix(Eigen::Vector3d(1.0, 0.0, 0.0), m_angle / 10.0);
		// Rises by 0.2 over 256 frames, then falls back; instrument 1 starts at 0.7 and reads 0.8
		// at counter 128.
		const double quality = 0.8 - 0.1 * i + m_frameCounter * 0.00078125;
		return TrackingInstrument(TrackerID("faketrk-" + number, "", "instrument " + number), pose, quality, timestampMs, 0, true);
	}

	Stream::WorkResult FakeImageTrackingStreamGroup::doWork()
	{
		const auto t0 = std::chrono::system_clock::now();
		const std::uint64_t t0Ms = millisecondsOf(t0);
		m_angle += 0.05;
		// The wrap matches the 256 grey levels, so the ramp moves on without a jump from 255 to 0.
		m_frameCounter = (m_frameCounter + 1) % 256;

		auto proxyPacket = std::make_shared<TrackingStreamData>(this, std::vector<TrackingInstrument>{instrument(0, t0Ms), instrument(1, t0Ms)});
		proxyPacket->setTimestampArrival(std::chrono::system_clock::now());
		{
			// Copied before locking, so the mutex is held only for the swap; the old list is freed
			// after the unlock.
			std::vector<TrackingInstrument> last = proxyPacket->instruments();
			std::lock_guard<std::mutex> lock(m_lastInstrumentsMutex);
			m_lastInstruments.swap(last);
		}

		std::vector<std::shared_ptr<const StreamData>> packets;
		unsigned nextImage = 0;
		// Numbers 0 and 1 belong to the proxy, so the first tracking substream gets 2 and 3, the
		// second 4 and 5.
		unsigned nextInstrument = 2;
		for (Stream* member : substreams())
		{
			if (auto* imageStream = dynamic_cast<ImageStream*>(member))
			{
				updateImage(m_frameCounter, nextImage++);
				// The packet needs its own copy, because the next image substream or frame
				// overwrites the template.
				std::unique_ptr<MemImage> copy = m_templateImage ? m_templateImage->clone() : nullptr;
				if (!copy)
					continue;
				auto packet = std::make_shared<ImageStreamData>(imageStream, std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(copy))));
				const std::uint64_t now = millisecondsOf(std::chrono::system_clock::now());
				packet->setTimestampArrival(now);
				packet->setTimestampDevice(now);
				packets.push_back(std::move(packet));
			}
			else if (auto* trackingStream = dynamic_cast<TrackingStream*>(member))
			{
				auto packet = std::make_shared<TrackingStreamData>(
					trackingStream, std::vector<TrackingInstrument>{instrument(nextInstrument, t0Ms), instrument(nextInstrument + 1, t0Ms)});
				packet->setTimestampArrival(std::chrono::system_clock::now());
				nextInstrument += 2;
				packets.push_back(std::move(packet));
			}
		}

		emitMainAndSubSignals(std::make_shared<CompoundStreamData>(std::move(proxyPacket), std::move(packets)), true);

		WorkResult result;
		// Counted from the start of this pass, so the time spent drawing and emitting is not added
		// to the 10 ms.
		result.nextCall = t0 + std::chrono::milliseconds(10);
		result.keepWorking = true;
		return result;
	}
}
