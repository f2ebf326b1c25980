/*
 * Keeps one record per registered algorithm and loads files into the data model it owns.
 * Registering, refreshing and forgetting all find a record by the algorithm's address, and the
 * first two rewrite it through fill. Opening a file runs a reader algorithm and moves its output
 * into the model.
 */
#include "host/gui/ApplicationController.h"

#include "host/io/QuellmarFileIoAlgorithm.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/DataModel.h"

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		// Leaves the updates count alone, so registering again does not reset it: register,
		// update, update, register ends with 2.
		void fill(ApplicationController::RegisteredAlgorithm& record, const Algorithm& algorithm)
		{
			record.algorithm = &algorithm;
			record.id = algorithm.factoryInfo().id;
			record.name = algorithm.factoryInfo().name;
			// Starts from a new Properties object, so entries of an earlier configuration cannot
			// linger.
			record.configuration = Properties(record.name);
			algorithm.configuration(&record.configuration);
		}
	}

	ApplicationController::ApplicationController()
		: m_dataModel(std::make_unique<DataModel>())
	{
	}

	ApplicationController::~ApplicationController()
	{
		// Data whose deletion handlers reach back into the application goes while it is still whole.
		m_dataModel->clear();
	}

	void ApplicationController::registerAlgorithm(const Algorithm& algorithm)
	{
		for (auto& record : m_registered)
		{
			// Compares addresses, not ids, so two algorithms with the same factory id get separate
			// records.
			if (record.algorithm == &algorithm)
			{
				fill(record, algorithm);
				return;
			}
		}
		RegisteredAlgorithm record;
		fill(record, algorithm);
		m_registered.push_back(std::move(record));
	}

	void ApplicationController::updateRegisteredAlgorithm(const Algorithm& algorithm)
	{
		for (auto& record : m_registered)
		{
			if (record.algorithm == &algorithm)
			{
				fill(record, algorithm);
				++record.updates;
				return;
			}
		}
	}

	void ApplicationController::unregisterAlgorithm(const Algorithm& algorithm)
	{
		m_registered.erase(std::remove_if(m_registered.begin(), m_registered.end(),
							   [&algorithm](const RegisteredAlgorithm& r) { return r.algorithm == &algorithm; }),
			m_registered.end());
	}

	bool ApplicationController::isAlgorithmRegistered(const Algorithm& algorithm) const { return registeredAlgorithm(algorithm) != nullptr; }

	// The pointer refers into the vector, so a later registration or removal can invalidate it.
	const ApplicationController::RegisteredAlgorithm* ApplicationController::registeredAlgorithm(const Algorithm& algorithm) const
	{
		for (const auto& record : m_registered)
			if (record.algorithm == &algorithm)
				return &record;
		return nullptr;
	}

	bool ApplicationController::openFile(const std::string& path, int /*flags*/)
	{
		QuellmarFileIoAlgorithm reader;
		reader.setLocation(path);
		reader.compute();
		// Taken before the status check; after a failure any partial output is destroyed with this
		// local and never reaches the model.
		OwningDataList data = reader.takeOutput();
		if (reader.status() != Algorithm::StatusSuccess || !m_dataModel)
		{
			reportStatus("Could not open " + path);
			return false;
		}
		m_dataModel->add(std::move(data));
		reportStatus("Opened " + path);
		return true;
	}

	void ApplicationController::reportStatus(const std::string& /*text*/) {}
}
