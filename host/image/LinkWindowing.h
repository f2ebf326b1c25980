#pragma once

#include "host/core/SignalReceiver.h"

#include <vector>

namespace Quellmar
{
	class Data;
	class DisplayOptions2d;

	/// Keeps window and level of several data objects the same: whenever the `DisplayOptions2d`
	/// of one of them changes its window or level, the others take them over. The options are
	/// found in each object's component list (created there when missing). Objects that are
	/// deleted leave the link. Used on the GUI thread.
	class LinkWindowing : public SignalReceiver
	{
	public:
		LinkWindowing() = default;
		explicit LinkWindowing(const std::vector<Data*>& data);
		~LinkWindowing() override;
		LinkWindowing(const LinkWindowing&) = delete;
		LinkWindowing& operator=(const LinkWindowing&) = delete;

		/// The linked objects still alive, in the given order.
		const std::vector<Data*>& data() const { return m_data; }

	private:
		void onChanged(DisplayOptions2d* source);
		void onDeleted(const Data* data);

		std::vector<Data*> m_data;
		bool m_propagating = false;
	};
}
