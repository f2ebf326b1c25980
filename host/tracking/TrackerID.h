#pragma once

#include <QMetaType>

#include <string>
#include <utility>

namespace Quellmar
{
	/// The identity of a tracked instrument: its ID, model number and name.
	class TrackerID
	{
	public:
		TrackerID() = default;
		TrackerID(std::string id, std::string modelNumber, std::string name);

		const std::string& ID() const { return m_id; }
		const std::string& modelNumber() const { return m_modelNumber; }
		const std::string& name() const { return m_name; }

		void setID(std::string id) { m_id = std::move(id); }
		void setModelNumber(std::string modelNumber) { m_modelNumber = std::move(modelNumber); }
		void setName(std::string name) { m_name = std::move(name); }

		/// The text "ID|model number|name".
		std::string toIDModelNameString() const;
		/// Reads a text of instrument-list entries: the parts separated by "|" in the order ID,
		/// model number, name. One part is taken as the ID alone, two as ID and name; missing
		/// parts stay empty and parts after the third are ignored.
		static TrackerID fromIDModelNameString(const std::string& text);

		bool operator==(const TrackerID& other) const
		{
			return m_id == other.m_id && m_modelNumber == other.m_modelNumber && m_name == other.m_name;
		}
		bool operator!=(const TrackerID& other) const { return !(*this == other); }

	private:
		std::string m_id;
		std::string m_modelNumber;
		std::string m_name;
	};
}

Q_DECLARE_METATYPE(Quellmar::TrackerID)
