#pragma once

#include "host/core/Data.h"
#include "host/core/DataComponent.h"

#include <string>

namespace Quellmar
{
	/// Where and when an image was taken: its modality and the DICOM texts of the acquisition
	/// date ("YYYYMMDD"), time ("HHMMSS.ffffff") and time zone ("+HHMM"). Stored as
	/// "ImageInfoDataComponent" with the keys "modality", "date", "time" and "timezone".
	class ImageInfoDataComponent : public DataComponent<ImageInfoDataComponent>
	{
	public:
		ImageInfoDataComponent() = default;
		~ImageInfoDataComponent() override;

		std::string id() const override;

		Data::Modality modality() const { return m_modality; }
		void setModality(Data::Modality modality) { m_modality = modality; }
		const std::string& date() const { return m_date; }
		void setDate(const std::string& date) { m_date = date; }
		const std::string& time() const { return m_time; }
		void setTime(const std::string& time) { m_time = time; }
		const std::string& timezone() const { return m_timezone; }
		void setTimezone(const std::string& timezone) { m_timezone = timezone; }

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		bool operator==(const ImageInfoDataComponent& other) const
		{
			return m_modality == other.m_modality && m_date == other.m_date && m_time == other.m_time &&
				m_timezone == other.m_timezone;
		}

	private:
		Data::Modality m_modality = Data::Modality::NA;
		std::string m_date;
		std::string m_time;
		std::string m_timezone;
	};
}
