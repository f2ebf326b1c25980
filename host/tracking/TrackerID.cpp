/*
 * Joins an instrument's identity into one "|"-separated text and splits such a text back into its
 * parts.
 */
#include "host/tracking/TrackerID.h"

#include "host/core/StringUtils.h"

namespace Quellmar
{
	TrackerID::TrackerID(std::string id, std::string modelNumber, std::string name)
		: m_id(std::move(id))
		, m_modelNumber(std::move(modelNumber))
		, m_name(std::move(name))
	{
	}

	std::string TrackerID::toIDModelNameString() const { return m_id + "|" + m_modelNumber + "|" + m_name; }

	TrackerID TrackerID::fromIDModelNameString(const std::string& text)
	{
		const std::vector<std::string> parts = String::split(text, "|");
		if (parts.size() == 1)
			return TrackerID(parts[0], std::string(), std::string());
		// Parts "7" and "Probe" give ID 7, name Probe and an empty model number.
		if (parts.size() == 2)
			return TrackerID(parts[0], std::string(), parts[1]);
		return TrackerID(parts[0], parts[1], parts[2]);
	}
}
