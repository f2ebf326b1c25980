/*
 * Follows the frames a stream emits on itself. The constructor connects a slot to the stream's own
 * signalNewData; for each image frame that slot copies the focused image's descriptor under a
 * mutex and derives the kind from its slice count. Kind and modality are atomics, so their getters
 * take no lock, while describe() formats a copy of the descriptor. The destructor cuts the
 * connection before the members the slot uses are destroyed.
 */
#include "stream/ImageStream.h"

#include "host/core/SignalConnection.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"
#include "stream/StreamData.h"

#include <vector>

namespace Quellmar
{
	namespace
	{
		/// Pixel type codes of the signed integer types.
		bool isSignedIntegerType(int pixelType)
		{
			return pixelType == 5120 || pixelType == 5122 || pixelType == 5124;
		}

		/// The first code counted as floating point.
		const int g_firstFloatType = 5126;
	}

	ImageStream::ImageStream(const std::string& name)
		: Stream(name)
		, Selectable()
	{
		m_dataConnection = signalNewData.connect([this](std::shared_ptr<const StreamData> data) { onNewData(data); });
	}

	ImageStream::~ImageStream()
	{
		// Disconnecting waits for a running emission of signalNewData to end, so a late frame
		// from another thread can no longer reach this half-destroyed stream.
		if (m_dataConnection)
			m_dataConnection->disconnect();
		m_dataConnection.reset();
	}

	void ImageStream::onNewData(const std::shared_ptr<const StreamData>& data)
	{
		// The cast gives null for a null record as well as for one of another type, so both are
		// ignored.
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		if (!frame)
			return;
		const std::vector<std::shared_ptr<const SharedImage>> frameImages = frame->images();
		const int index = focus();
		// A focus outside this frame, or on a null image, keeps the descriptor and kind of the
		// earlier frame: with 2 images, focus 2 is skipped.
		if (index < 0 || index >= static_cast<int>(frameImages.size()) || !frameImages[static_cast<size_t>(index)])
			return;

		const ImageDescriptor descriptor = frameImages[static_cast<size_t>(index)]->descriptor();
		int slices = 0;
		{
			// The lock ends before setKind() emits, so a slot of signalKindChanged may call
			// currentDescriptor() or describe() without blocking on this non-recursive mutex.
			std::lock_guard<std::mutex> lock(m_descriptorMutex);
			m_cachedDescriptor = descriptor;
			slices = m_cachedDescriptor.slices;
		}

		const Data::Kind current = m_currentKind.load();
		// Switches only between these two kinds, so any other kind set through setKind() survives
		// new frames; a slice count of 0 changes nothing either.
		if (slices > 1 && current == Data::Kind::ImageStream)
			setKind(Data::Kind::VolumeStream);
		else if (slices == 1 && current == Data::Kind::VolumeStream)
			setKind(Data::Kind::ImageStream);
	}

	void ImageStream::setKind(Data::Kind kind)
	{
		if (m_currentKind.load() == kind)
			return;
		// Stored before the emission, so a slot that calls kind() already gets the new value.
		m_currentKind.store(kind);
		signalKindChanged.emitSignal(kind);
	}

	Data::Kind ImageStream::kind() const
	{
		return m_currentKind.load();
	}

	Data::Modality ImageStream::modality() const
	{
		return m_streamModality.load();
	}

	ImageDescriptor ImageStream::currentDescriptor() const
	{
		std::lock_guard<std::mutex> lock(m_descriptorMutex);
		return m_cachedDescriptor;
	}

	std::string ImageStream::describe() const
	{
		const ImageDescriptor d = currentDescriptor();
		if (d == ImageDescriptor())
			return " | " + Stream::describe();

		const std::string modalityText = Data::modalityString(m_streamModality.load());
		const std::string unit = d.isMetric ? " mm" : "";
		const double sx = d.spacing.x();
		const double sy = d.spacing.y();
		const double sz = d.spacing.z();

		std::string text;
		if (d.dimension() == 3)
		{
			text += modalityText.empty() ? "Volume with " : modalityText + "volume with ";
			if (d.width == d.height && d.height == d.slices)
				text += "resolution " + std::to_string(d.width) + ", ";
			else
				text += "resolution " + std::to_string(d.width) + " x " + std::to_string(d.height) + " x " + std::to_string(d.slices) + ", ";
			// Unit spacing is left out only for non-metric images; a metric one still reads
			// "spacing 1.000000 mm".
			if (!(sx == 1.0 && sy == 1.0 && sz == 1.0 && !d.isMetric))
			{
				if (sz == sx && sy == sx)
					text += "spacing " + std::to_string(sx) + unit + ", ";
				else
					text += "spacing " + std::to_string(sx) + " x " + std::to_string(sy) + " x " + std::to_string(sz) + unit + ", ";
			}
		}
		else
		{
			text += modalityText.empty() ? "Image with " : modalityText + "image with ";
			text += "resolution " + std::to_string(d.width) + " x " + std::to_string(d.height) + ", ";
			if (!(sx == 1.0 && sy == 1.0 && !d.isMetric))
			{
				if (sx == sy)
					text += "spacing " + std::to_string(sx) + unit + ", ";
				else
					text += "spacing " + std::to_string(sx) + " x " + std::to_string(sy) + unit + ", ";
			}
		}

		text += std::to_string(d.typeSize() * 8) + " bit ";
		if (isSignedIntegerType(d.pixelType))
			text += "signed ";
		// Code 5122 ends up as "signed integer", 5121 as "integer" and 5126 as "float".
		text += d.pixelType < g_firstFloatType ? "integer" : "float";
		if (d.channels > 1)
			text += ", " + std::to_string(d.channels) + " channels";
		return text + " | " + Stream::describe();
	}

	bool ImageStream::workerThreadRequiresOpenGl() const
	{
		return true;
	}

	bool ImageStream::topDown() const
	{
		return true;
	}

	int ImageStream::size() const
	{
		return 1;
	}
}
