/*
 * Keeps a process-wide list of the living guard objects, each holding a function that returns a
 * plug-in id. Constructors append and destructors remove under one mutex, and the static queries
 * work on a copy of the list. The registry is created on first use, so guards can register during
 * static initialisation in whatever order that runs.
 */
#include "host/algorithm/PluginAutoRegistrationGuard.h"

#include <algorithm>
#include <mutex>

namespace Quellmar
{
	namespace
	{
		struct GuardRegistry
		{
			std::mutex mutex;
			std::vector<const PluginAutoRegistrationGuard*> guards;
		};

		GuardRegistry& guardRegistry()
		{
			// Never destroyed: guards of libraries still loaded at exit may outlive this file's statics.
			static GuardRegistry* registry = new GuardRegistry;
			return *registry;
		}

		std::string idText(PluginAutoRegistrationGuard::IdFunction f)
		{
			const char* text = f ? f() : nullptr;
			return text ? std::string(text) : std::string();
		}
	}

	PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(IdFunction id)
		: m_id(id)
	{
		GuardRegistry& r = guardRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		r.guards.push_back(this);
	}

	PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
	{
		GuardRegistry& r = guardRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		// Guards are found by address, which works because they cannot be copied. Erasing from the
		// middle keeps the others in load order.
		auto it = std::find(r.guards.begin(), r.guards.end(), this);
		if (it != r.guards.end())
			r.guards.erase(it);
	}

	std::vector<PluginAutoRegistrationGuard::IdFunction> PluginAutoRegistrationGuard::registeredIdFunctions()
	{
		GuardRegistry& r = guardRegistry();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::vector<IdFunction> ids;
		ids.reserve(r.guards.size());
		for (const PluginAutoRegistrationGuard* guard : r.guards)
			ids.push_back(guard->m_id);
		return ids;
	}

	std::vector<std::string> PluginAutoRegistrationGuard::registeredIds()
	{
		// The id functions run on the copy, after the lock is released, so plug-in code is not
		// called while the mutex is held.
		const std::vector<IdFunction> ids = registeredIdFunctions();
		std::vector<std::string> result;
		result.reserve(ids.size());
		for (IdFunction f : ids)
			result.push_back(idText(f));
		return result;
	}

	bool PluginAutoRegistrationGuard::isRegistered(const std::string& id)
	{
		const auto ids = registeredIds();
		return std::find(ids.begin(), ids.end(), id) != ids.end();
	}
}
