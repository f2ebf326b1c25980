#pragma once

#include "host/core/DataComponentBase.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar
{
	/// The process-wide registry of data component classes by id, used to recreate components
	/// from stored configurations. Thread-safe.
	class DataComponentFactory
	{
	public:
		/// Returns a new, default-constructed component, owned by the caller.
		using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

		static DataComponentFactory& get();

		/// Registers `creator` under `id`; a later registration under the same id replaces the
		/// earlier one (a reloaded plug-in registers again). False for an empty id or creator.
		bool registerComponent(const std::string& id, Creator creator);
		/// Forgets the registration of `id`; false when there was none.
		bool unregisterComponent(const std::string& id);
		bool isRegistered(const std::string& id) const;
		/// The registered ids in registration order.
		std::vector<std::string> registeredIds() const;

		/// A new component of the class registered under `id`; null for an unknown id.
		std::unique_ptr<DataComponentBase> createComponent(const std::string& id) const;

	private:
		DataComponentFactory() = default;

		mutable std::mutex m_mutex;
		std::vector<std::pair<std::string, Creator>> m_creators;
	};
}
