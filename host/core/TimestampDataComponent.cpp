#include "host/core/TimestampDataComponent.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/Properties.h"

namespace Quellmar
{
	namespace
	{
		// Stored recordings bring their time stamps back.
		[[maybe_unused]] const bool kTimestampDataComponentRegistered = DataComponentFactory::get().registerComponent(
			"TimestampDataComponent", [] { return std::make_unique<TimestampDataComponent>(); });
	}

	TimestampDataComponent::TimestampDataComponent(std::uint64_t device, std::uint64_t arrival)
		: m_device(device)
		, m_arrival(arrival)
	{
	}

	TimestampDataComponent::~TimestampDataComponent() = default;

	std::string TimestampDataComponent::id() const { return "TimestampDataComponent"; }

	void TimestampDataComponent::configure(const Properties* properties)
	{
		if (!properties)
			return;
		properties->param("device", m_device);
		properties->param("arrival", m_arrival);
	}

	void TimestampDataComponent::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		properties->setParam("device", m_device);
		properties->setParam("arrival", m_arrival);
	}
}
