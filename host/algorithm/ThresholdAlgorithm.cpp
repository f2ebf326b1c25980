#include "host/algorithm/ThresholdAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <cstring>

namespace Quellmar
{
	namespace
	{
		const char* const kThresholdAlgorithmCategory = "ThresholdAlgorithm";
	}

	ThresholdAlgorithm::ThresholdAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
		threshold.setLabel("Threshold");
		threshold.setAttribute("tooltip", "Samples at or above this value become 255, the others 0");
		threshold.setAttribute("min", "0");
		threshold.setAttribute("max", "255");
		threshold.signalValueChanged.connect([this]() { m_thresholdValue.store(threshold.value()); });
	}

	ThresholdAlgorithm::~ThresholdAlgorithm() = default;

	bool ThresholdAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* set = dynamic_cast<SharedImageSet*>(data[0]);
		if (!set)
			return false;
		if (out)
			*out = new ThresholdAlgorithm(set);
		return true;
	}

	void ThresholdAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		int value = 0;
		if (properties->param("threshold", value) && (value < 0 || value > 255))
		{
			QLM_LOG_WARN(kThresholdAlgorithmCategory, "The threshold must lie between 0 and 255, not " + std::to_string(value) + "; it stays " +
				std::to_string(threshold.value()));
			Properties rest;
			rest.copyFrom(*properties, Properties::CopyNone, [](const std::string& key) { return key != "threshold"; });
			Algorithm::configure(&rest);
			return;
		}
		Algorithm::configure(properties);
	}

	std::shared_ptr<SharedImage> ThresholdAlgorithm::thresholdImage(const SharedImage& image, int level)
	{
		if (image.isEmpty() || image.pixelType() != PixelTypes::UByte)
			return nullptr;
		const MemImage* in = image.mem();
		if (!in)
			return nullptr;
		std::shared_ptr<MemImage> out(MemImage::create(in->descriptor()));
		if (!out)
			return nullptr;
		const ImageDescriptor d = in->descriptor();
		const std::size_t count = static_cast<std::size_t>(d.width) * d.height * d.slices * d.channels;
		const auto* src = static_cast<const std::uint8_t*>(in->data());
		auto* dst = static_cast<std::uint8_t*>(out->data());
		const int t = level;
		for (std::size_t i = 0; i < count; ++i)
			dst[i] = src[i] >= t ? 255 : 0;
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(out));
	}

	SequentialImageProcessor::Result ThresholdAlgorithm::processImage(SharedImage* image, const DataComponentList& components)
	{
		if (!image)
			return {};
		std::shared_ptr<SharedImage> result = thresholdImage(*image, m_thresholdValue.load());
		if (!result)
		{
			// Per-frame: the first refusal and then every thousandth.
			const std::uint64_t refused = ++m_refusedImages;
			if (refused == 1 || refused % 1000 == 0)
				QLM_LOG_WARN(kThresholdAlgorithmCategory, "Only unsigned 8-bit images can be thresholded; " + std::to_string(refused) +
					" image(s) gave no result so far");
			return {};
		}
		return {std::move(result), DataComponentList(components)};
	}

	void ThresholdAlgorithm::setSequentialMode(bool sequential) { m_sequential.store(sequential); }

	void ThresholdAlgorithm::compute()
	{
		m_output.reset();
		if (!m_input || m_input->empty())
		{
			setStatus(StatusMissingInput);
			return;
		}
		auto output = std::make_unique<SharedImageSet>();
		const int level = m_thresholdValue.load();
		for (int i = 0; i < m_input->size(); ++i)
		{
			SharedImage* image = m_input->get(i);
			std::shared_ptr<SharedImage> result = image ? thresholdImage(*image, level) : nullptr;
			if (!result)
			{
				QLM_LOG_ERROR(kThresholdAlgorithmCategory, "Only unsigned 8-bit images can be thresholded; image " + std::to_string(i) + " of " +
					m_input->name() + " is not one");
				setStatus(StatusFailed);
				return;
			}
			output->add(result);
			output->setTimestamp(m_input->timestamp(i), i);
			output->setMatrix(m_input->matrix(i), i);
			output->components(i) = static_cast<const SharedImageSet*>(m_input)->components(i);
		}
		output->setName(m_input->name() + " (threshold)");
		output->setModality(Data::Modality::Label);
		m_output = std::move(output);
		setStatus(StatusSuccess);
		signalOutputChanged.emitSignal();
	}

	OwningDataList ThresholdAlgorithm::takeOutput()
	{
		OwningDataList list;
		if (m_output)
			list.add(std::unique_ptr<Data>(m_output.release()));
		return list;
	}
}
