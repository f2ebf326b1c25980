/*
 * Turns an unsigned 8-bit image into a mask of 0 and 255. `refreshSettings` mirrors the editable
 * parameter into an atomic; `process` hands that copy to the static `thresholdImage`, which does
 * the pixel work and signals failure with null.
 */
#include "host/algorithm/ThresholdAlgorithm.h"

#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"

#include <cstdint>

namespace Quellmar
{
	ThresholdAlgorithm::ThresholdAlgorithm(SharedImageSet* input)
		: ImageOperationAlgorithm(input, "ThresholdAlgorithm", "Threshold", "threshold")
	{
		threshold.setLabel("Threshold");
		threshold.setAttribute("tooltip", "Samples at or above this value become 255, the others 0");
		limit(threshold, 0, 255);
		refreshSettings();
	}

	ThresholdAlgorithm::~ThresholdAlgorithm() = default;

	// `process` reads this atomic copy, so it need not touch the parameter while the GUI thread
	// edits it.
	void ThresholdAlgorithm::refreshSettings() { m_thresholdValue.store(threshold.value()); }

	Data::Modality ThresholdAlgorithm::outputModality(const SharedImageSet&) const { return Data::Modality::Label; }

	std::shared_ptr<SharedImage> ThresholdAlgorithm::process(const SharedImage& image, std::string& error) const
	{
		std::shared_ptr<SharedImage> result = thresholdImage(image, m_thresholdValue.load());
		if (!result)
			error = "only unsigned 8-bit images can be thresholded";
		return result;
	}

	std::shared_ptr<SharedImage> ThresholdAlgorithm::thresholdImage(const SharedImage& image, int level)
	{
		// The type check must precede the byte casts below, which would misread wider samples.
		if (image.isEmpty() || image.pixelType() != PixelTypes::UByte)
			return nullptr;
		const MemImage* in = image.mem();
		if (!in)
			return nullptr;
		std::shared_ptr<MemImage> out(MemImage::create(in->descriptor()));
		if (!out)
			return nullptr;
		const ImageDescriptor d = in->descriptor();
		// The cast comes first so that the product is computed in `size_t`.
		const std::size_t count = static_cast<std::size_t>(d.width) * d.height * d.slices * d.channels;
		const auto* src = static_cast<const std::uint8_t*>(in->data());
		auto* dst = static_cast<std::uint8_t*>(out->data());
		// With level 128, a sample of 127 gives 0 and 128 gives 255.
		for (std::size_t i = 0; i < count; ++i)
			dst[i] = src[i] >= level ? 255 : 0;
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(out));
	}
}
