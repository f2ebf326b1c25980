#pragma once

#include <memory>
#include <vector>

namespace Quellmar
{
	class StreamData;

	/// One frame of a stream group: the proxy stream's own record and one record per member
	/// that has data for the frame.
	///
	/// Immutable once constructed and handed around as `std::shared_ptr<const CompoundStreamData>`.
	/// Every member record is non-null and names its member's stream through `stream()`.
	class CompoundStreamData
	{
	public:
		/// `proxyStreamData` may be null when the proxy stream has nothing of its own for this frame.
		CompoundStreamData(std::shared_ptr<const StreamData> proxyStreamData,
						   std::vector<std::shared_ptr<const StreamData>> substreamsStreamData);

		/// The proxy stream's record of the frame; null when it has none.
		std::shared_ptr<const StreamData> proxyStreamData() const;
		/// The members' records, in the order the producer chose.
		std::vector<std::shared_ptr<const StreamData>> substreamsStreamData() const;

	private:
		std::shared_ptr<const StreamData> m_proxyStreamData;
		std::vector<std::shared_ptr<const StreamData>> m_substreamsStreamData;
	};
}
