#pragma once

#include "host/core/DataComponent.h"

#include <cstdint>

namespace Quellmar
{
	/// Both time stamps of a recorded frame or sample, in milliseconds: the one the device gave
	/// and the one taken when it arrived. Stored as "TimestampDataComponent" with the keys
	/// "device" and "arrival".
	class TimestampDataComponent : public DataComponent<TimestampDataComponent>
	{
	public:
		TimestampDataComponent() = default;
		TimestampDataComponent(std::uint64_t device, std::uint64_t arrival);
		~TimestampDataComponent() override;

		std::string id() const override;

		std::uint64_t device() const { return m_device; }
		std::uint64_t arrival() const { return m_arrival; }
		void setDevice(std::uint64_t value) { m_device = value; }
		void setArrival(std::uint64_t value) { m_arrival = value; }

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		bool operator==(const TimestampDataComponent& other) const
		{
			return m_device == other.m_device && m_arrival == other.m_arrival;
		}

	private:
		std::uint64_t m_device = 0;
		std::uint64_t m_arrival = 0;
	};
}
