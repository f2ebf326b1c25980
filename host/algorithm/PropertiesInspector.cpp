/*
 * Watches one data item and reports whether it is still there: deletion clears the pointer, and
 * compute turns that into a status.
 */
#include "host/algorithm/PropertiesInspector.h"

#include "host/core/Data.h"
#include "host/core/SignalConnection.h"

namespace Quellmar
{
	PropertiesInspector::PropertiesInspector(Data* item)
		: m_item(item)
	{
		if (m_item)
			m_deleted = m_item->signalDeleted.connect([this](const Data*) { m_item = nullptr; });
	}

	PropertiesInspector::~PropertiesInspector()
	{
		// The connected lambda captures this, so it must not outlive the inspector.
		if (m_deleted)
			m_deleted->disconnect();
	}

	void PropertiesInspector::compute() { setStatus(m_item ? StatusSuccess : StatusMissingInput); }
}
