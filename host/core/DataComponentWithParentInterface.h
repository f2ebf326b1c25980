#pragma once

namespace Quellmar
{
	class Data;

	/// Interface of components that want to know the data object they are attached to.
	/// A component list hands its parent (possibly null) to such a component when the
	/// component joins the list, and again when the list's parent changes.
	class DataComponentWithParentInterface
	{
	public:
		virtual void setParentData(Data* parent) = 0;
		virtual ~DataComponentWithParentInterface() = default;
	};
}
