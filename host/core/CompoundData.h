#pragma once

#include "host/core/DataList.h"
#include "host/core/SignalImpl.h"

namespace Quellmar
{
	/// Interface of data objects made of other data objects (groups, stream groups).
	/// It is not a `Data` itself, so a class may derive from it beside a `Data` subclass.
	class CompoundData
	{
	public:
		CompoundData() = default;
		CompoundData(const CompoundData&) = default;
		CompoundData& operator=(const CompoundData&) = default;
		virtual ~CompoundData();

		/// The member data objects, in order.
		virtual DataList children() const = 0;

		/// Emitted after a child was added, with the child, on the thread that adds it. Both
		/// signals are unsynchronised: children are added and removed on the thread that connects
		/// to them, the GUI thread for a compound the host shows.
		SignalImpl<false, Data*> signalChildAdded;
		/// Emitted before a child is removed, with the child.
		SignalImpl<false, Data*> signalChildAboutToBeRemoved;
	};
}
