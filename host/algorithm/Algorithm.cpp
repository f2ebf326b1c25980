/*
 * Keeps an algorithm's actions in a list searched by id and turns a run into a status code. The
 * constructor registers "compute" before a subclass constructor can add its own actions.
 */
#include "host/algorithm/Algorithm.h"

#include "host/core/Log.h"

#include <exception>

namespace Quellmar
{
	Algorithm::FactoryInfo::FactoryInfo(const std::string& id, const std::string& name, const DataList& data)
		: id(id)
		, name(name)
		, data(data)
	{
	}

	Algorithm::Algorithm()
	{
		// The lambda may hold this because the class can't be copied. The virtual compute() is
		// called when the action runs, not here during construction.
		registerAction(
			"compute", "Compute",
			[this]() {
				compute();
				return status();
			},
			false);
	}

	Algorithm::~Algorithm() = default;

	OwningDataList Algorithm::takeOutput() { return OwningDataList(); }

	void Algorithm::registerAction(const std::string& id, const std::string& name, std::function<int()> run, bool hidden)
	{
		for (auto& action : m_actions)
		{
			if (action.id == id)
			{
				// Replacing in place keeps the action's position, so a redefined "compute" stays
				// first.
				action.name = name;
				action.hidden = hidden;
				action.run = std::move(run);
				return;
			}
		}
		m_actions.push_back(Action{id, name, hidden, std::move(run)});
	}

	int Algorithm::runAction(const std::string& id)
	{
		for (const auto& action : m_actions)
		{
			if (action.id != id)
				continue;
			// A copy: the action may register or replace actions while it runs.
			const std::function<int()> run = action.run;
			if (!run)
				return StatusInvalidAction;
			try
			{
				return run();
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR("Algorithm", "Action " + id + " failed: " + e.what());
				return StatusError;
			}
		}
		QLM_LOG_WARN("Algorithm", "Unknown action: " + id);
		return StatusInvalidAction;
	}
}
