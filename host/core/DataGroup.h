#pragma once

#include "host/core/CompoundData.h"
#include "host/core/Data.h"
#include "host/core/NotCopyable.h"
#include "host/core/SignalReceiver.h"

namespace Quellmar
{
	/// A named group of data objects in the data model, with an optional designated member
	/// (the object the group stands for, e.g. the first stream of an algorithm's output group).
	///
	/// The group does not own its children. A child that is destroyed leaves the group by itself
	/// (announced on `signalChildAboutToBeRemoved` while it is being destroyed).
	class DataGroup
		: public Data
		, public CompoundData
		, public SignalReceiver
		, private Utils::NotCopyable
	{
	public:
		explicit DataGroup(const std::string& name = std::string());
		~DataGroup() override;

		Kind kind() const override { return Kind::Group; }
		DataList children() const override { return m_children; }

		/// Appends a child and emits `signalChildAdded`. Refuses null, the group itself and
		/// objects already in the group.
		bool add(Data* child);
		/// Emits `signalChildAboutToBeRemoved`, then removes the child; false when it is not a child.
		bool remove(Data* child);
		bool contains(const Data* child) const { return m_children.contains(child); }
		std::size_t size() const { return m_children.size(); }

		/// The designated member, or null.
		Data* designatedMember() const { return m_designated; }
		/// Sets the designated member; it must be a child (or null to clear it).
		bool setDesignatedMember(Data* child);

	private:
		void onChildDeleted(const Data* child);

		DataList m_children;
		Data* m_designated = nullptr;
	};
}
