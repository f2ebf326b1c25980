/*
 * Looks up component lists by element index; the non-const lookup creates missing lists, the const
 * one leaves them missing.
 */
#include "host/image/ElementwiseDataComponentData.h"

namespace Quellmar
{
	DataComponentList& ElementwiseDataComponentData::components(int index)
	{
		if (index < 0)
		{
			m_scratch.clear();
			return m_scratch;
		}
		// With two lists, index 4 grows them to five.
		if (index >= m_elementwiseComponents.size())
			m_elementwiseComponents.resize(index + 1);
		return m_elementwiseComponents.element(index);
	}

	const DataComponentList& ElementwiseDataComponentData::components(int index) const
	{
		if (const DataComponentList* list = m_elementwiseComponents.get(index))
			return *list;
		static const DataComponentList empty;
		return empty;
	}
}
