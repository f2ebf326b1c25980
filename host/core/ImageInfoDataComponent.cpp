/*
 * Saves and restores the acquisition details of an image as four properties. Registration during
 * static initialisation lets the factory create the component by name; configure and configuration
 * must then agree on the keys.
 */
#include "host/core/ImageInfoDataComponent.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/Properties.h"

namespace Quellmar
{
	namespace
	{
		// The registered name must stay equal to what id() returns.
		[[maybe_unused]] const bool kImageInfoDataComponentRegistered = DataComponentFactory::get().registerComponent(
			"ImageInfoDataComponent", [] { return std::make_unique<ImageInfoDataComponent>(); });
	}

	ImageInfoDataComponent::~ImageInfoDataComponent() = default;

	std::string ImageInfoDataComponent::id() const { return "ImageInfoDataComponent"; }

	void ImageInfoDataComponent::configure(const Properties* properties)
	{
		if (!properties)
			return;
		int modality = static_cast<int>(m_modality);
		// Checked before the cast: a stored 12 is dropped and the current modality stays. A
		// modality numbered above 9 would be written but not read back.
		if (properties->param("modality", modality) && modality >= 0 && modality <= 9)
			m_modality = static_cast<Data::Modality>(modality);
		properties->param("date", m_date);
		properties->param("time", m_time);
		properties->param("timezone", m_timezone);
	}

	void ImageInfoDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("modality", static_cast<int>(m_modality));
		properties->setParam("date", m_date);
		properties->setParam("time", m_time);
		properties->setParam("timezone", m_timezone);
	}
}
