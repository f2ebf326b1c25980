/*
 * Keeps the named creators in one process-wide list behind a mutex. Each public function locks it
 * for its own duration and hands out copies, so no caller holds a reference into the list. Names
 * are searched linearly, which keeps registration order and is how duplicates are found.
 */
#include "host/algorithm/DataDisplayHandlerFactory.h"

#include "host/core/Log.h"

#include <utility>

namespace Quellmar
{
	namespace
	{
		struct HandlerRegistry
		{
			std::mutex mutex;
			std::vector<std::pair<std::string, DataDisplayHandlerFactory::Creator>> creators;
		};

		HandlerRegistry& handlerRegistry()
		{
			// Built on first use, so handlers can be registered from other static initialisers
			// regardless of their order.
			static HandlerRegistry registry;
			return registry;
		}
	}

	bool DataDisplayHandlerFactory::registerHandler(const std::string& name, Creator creator)
	{
		if (name.empty() || !creator)
		{
			QLM_LOG_WARN("DataDisplayHandlerFactory", "Refused a display handler without name or creator");
			return false;
		}
		HandlerRegistry& r = handlerRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		for (const auto& entry : r.creators)
		{
			// The first registration wins; the refused creator is dropped.
			if (entry.first == name)
			{
				QLM_LOG_WARN("DataDisplayHandlerFactory", "Display handler already registered: " + name);
				return false;
			}
		}
		r.creators.emplace_back(name, std::move(creator));
		return true;
	}

	std::vector<std::string> DataDisplayHandlerFactory::handlerNames()
	{
		HandlerRegistry& r = handlerRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::vector<std::string> names;
		for (const auto& entry : r.creators)
			names.push_back(entry.first);
		return names;
	}

	bool DataDisplayHandlerFactory::isRegistered(const std::string& name)
	{
		HandlerRegistry& r = handlerRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		// A copy is returned, so the caller runs the creator after the lock is released and it may
		// use the registry itself.
		for (const auto& entry : r.creators)
			if (entry.first == name)
				return true;
		return false;
	}

	DataDisplayHandlerFactory::Creator DataDisplayHandlerFactory::creator(const std::string& name)
	{
		HandlerRegistry& r = handlerRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		for (const auto& entry : r.creators)
			if (entry.first == name)
				return entry.second;
		return {};
	}

	void DataDisplayHandlerFactory::clear()
	{
		// Declared outside the locked block so that the creators are destroyed after the mutex is
		// released; a destructor calling back into the registry would otherwise deadlock.
		decltype(HandlerRegistry::creators) old;
		{
			HandlerRegistry& r = handlerRegistry();
			std::lock_guard<std::mutex> lock(r.mutex);
			old.swap(r.creators);
		}
	}
}
