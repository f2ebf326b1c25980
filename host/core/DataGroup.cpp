/*
 * Keeps a group's child list in step with objects it does not own. Adding a child subscribes the
 * group to its signalDeleted, so explicit removal and destruction follow the same order: announce
 * while the child is still listed, drop it, then clear a matching designation.
 */
#include "host/core/DataGroup.h"

namespace Quellmar
{
	DataGroup::DataGroup(const std::string& name)
		: Data(name)
	{
	}

	DataGroup::~DataGroup() { disconnectAll(); }

	bool DataGroup::add(Data* child)
	{
		if (!child || child == this || m_children.contains(child))
			return false;
		m_children.add(child);
		child->signalDeleted.connect(this, &DataGroup::onChildDeleted);
		signalChildAdded.emitSignal(child);
		return true;
	}

	bool DataGroup::remove(Data* child)
	{
		if (!child || !m_children.contains(child))
			return false;
		signalChildAboutToBeRemoved.emitSignal(child);
		// Adding the child again connects anew, so a connection left here would double up.
		child->signalDeleted.disconnect(static_cast<const SignalReceiver*>(this));
		m_children.remove(child);
		if (m_designated == child)
			m_designated = nullptr;
		return true;
	}

	bool DataGroup::setDesignatedMember(Data* child)
	{
		if (child && !m_children.contains(child))
			return false;
		m_designated = child;
		return true;
	}

	void DataGroup::onChildDeleted(const Data* child)
	{
		// Recovers the list's own non-const pointer by comparing addresses.
		Data* member = nullptr;
		for (Data* c : m_children)
			if (c == child)
				member = c;
		if (!member)
			return;
		signalChildAboutToBeRemoved.emitSignal(member);
		m_children.remove(member);
		if (m_designated == member)
			m_designated = nullptr;
	}
}
