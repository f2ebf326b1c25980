/*
 * Stores the records of one group frame by taking over both arguments and returns them by value,
 * so a caller may change the list it gets without touching the frame.
 */
#include "stream/CompoundStreamData.h"

#include "stream/StreamData.h"

namespace Quellmar
{
	CompoundStreamData::CompoundStreamData(std::shared_ptr<const StreamData> proxyStreamData,
										   std::vector<std::shared_ptr<const StreamData>> substreamsStreamData)
		: m_proxyStreamData(std::move(proxyStreamData))
		, m_substreamsStreamData(std::move(substreamsStreamData))
	{
	}

	std::shared_ptr<const StreamData> CompoundStreamData::proxyStreamData() const
	{
		return m_proxyStreamData;
	}

	std::vector<std::shared_ptr<const StreamData>> CompoundStreamData::substreamsStreamData() const
	{
		return m_substreamsStreamData;
	}
}
