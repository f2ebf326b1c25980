#pragma once

#include "host/core/Configurable.h"
#include "host/core/DataList.h"
#include "host/gui/Controller.h"

#include <string>

namespace Quellmar
{
	/// Base of the panels the host offers for selected data objects (registered by name with a
	/// controller factory). The data objects belong to the data model; a data controller keeps
	/// plain pointers and is closed by the main window when one of them leaves the model.
	class DataController
		: public Controller
		, public Configurable
	{
	public:
		explicit DataController(const DataList& data = DataList());
		~DataController() override;

		/// The data objects the controller was created for.
		const DataList& data() const { return m_data; }

		/// Whether the controller also offers a tool bar; false in the base.
		virtual bool supportsToolBar() const { return false; }

		/// The registered name the controller was created under (set by the main window).
		const std::string& name() const { return m_name; }
		void setName(const std::string& name) { m_name = name; }

		std::string title() const override;

	protected:
		DataList m_data;

	private:
		std::string m_name;
	};
}
