#pragma once

#include "host/core/Properties.h"

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class Algorithm;
	class DataModel;

	/// The application side of the main window: it owns the data model and keeps the record of
	/// the algorithms the panels registered (their identifier, name and last configuration, as a
	/// workspace would store them).
	class ApplicationController
	{
	public:
		/// One registered algorithm.
		struct RegisteredAlgorithm
		{
			const Algorithm* algorithm = nullptr;   ///< identifies the algorithm; not owned
			std::string id;                         ///< its factory identifier
			std::string name;                       ///< its display name
			Properties configuration;               ///< its configuration when registered or last updated
			int updates = 0;                        ///< how often `updateRegisteredAlgorithm` refreshed the record
		};

		ApplicationController();
		virtual ~ApplicationController();
		ApplicationController(const ApplicationController&) = delete;
		ApplicationController& operator=(const ApplicationController&) = delete;

		/// The data model; owned here.
		DataModel* dataModel() const { return m_dataModel.get(); }

		/// Opens a data file into the data model: a native data file (".qlm") is read whole and its
		/// data added in file order. `flags` is reserved (0). A failure adds nothing and is reported
		/// in the status bar ("Could not open <path>"); the result says whether data was added.
		virtual bool openFile(const std::string& path, int flags = 0);

		/// Records the algorithm with its current configuration. An algorithm that is registered
		/// already keeps its single record, which is refreshed.
		void registerAlgorithm(const Algorithm& algorithm);
		/// Refreshes the record of a registered algorithm (identifier, name, configuration);
		/// nothing for an algorithm that is not registered.
		void updateRegisteredAlgorithm(const Algorithm& algorithm);
		/// Forgets the record of the algorithm.
		void unregisterAlgorithm(const Algorithm& algorithm);

		bool isAlgorithmRegistered(const Algorithm& algorithm) const;
		/// The records in registration order.
		const std::vector<RegisteredAlgorithm>& registeredAlgorithms() const { return m_registered; }
		/// The record of the algorithm, or null.
		const RegisteredAlgorithm* registeredAlgorithm(const Algorithm& algorithm) const;

	protected:
		/// Shows a short message to the user (the main window's status bar); nothing in the base.
		virtual void reportStatus(const std::string& text);

	private:
		std::unique_ptr<DataModel> m_dataModel;
		std::vector<RegisteredAlgorithm> m_registered;
	};
}
