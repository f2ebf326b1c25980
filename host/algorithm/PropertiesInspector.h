#pragma once

#include "host/algorithm/Algorithm.h"

#include <memory>

namespace Quellmar
{
	class Data;
	class SignalConnection;

	/// An algorithm that shows and edits the properties of one data item through its controller.
	/// It computes nothing: the controller does the work.
	///
	/// The inspector keeps a plain pointer to the item and drops it when the item announces its
	/// deletion (`Data::signalDeleted`); `item()` is null from then on. Used on the GUI thread.
	class PropertiesInspector : public Algorithm
	{
	public:
		/// `item` may be null (an inspector of nothing).
		explicit PropertiesInspector(Data* item);
		~PropertiesInspector() override;

		/// The inspected item; null when there was none or it was deleted since.
		Data* item() const { return m_item; }

		/// Nothing to compute: the status becomes `StatusSuccess` while the item lives, else
		/// `StatusMissingInput`.
		void compute() override;

	private:
		Data* m_item = nullptr;
		std::shared_ptr<SignalConnection> m_deleted;
	};
}
