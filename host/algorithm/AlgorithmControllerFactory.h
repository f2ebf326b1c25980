#pragma once

#include "host/algorithm/AlgorithmUtils.h"
#include "host/algorithm/FactoryBase.h"
#include "host/core/DataList.h"

#include <functional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace Quellmar
{
	class Algorithm;
	class AlgorithmController;
	class DataController;

	/// A plug-in's factory of GUI panels: the controller of an algorithm the host created, and the
	/// data controllers (panels for selected data objects) registered by name.
	class AlgorithmControllerFactory : public FactoryBase
	{
	public:
		/// Answers for one registered data controller: given the data, the requested controller name
		/// and where a new controller goes (may be null), returns the registered name when the
		/// controller fits the data, else the empty text; builds the controller only when the request
		/// names it and the slot is not null.
		using DataControllerCreator = std::function<std::string(const DataList& data, const std::string& requested, DataController** out)>;

		AlgorithmControllerFactory(const std::string& name, bool listedInMenus);
		~AlgorithmControllerFactory() override;

		/// A new controller for the algorithm, owned by the caller; null when this factory has none.
		virtual AlgorithmController* create(Algorithm* algorithm) const;

		/// The names of the registered data controllers that fit `data`, in registration order.
		virtual std::vector<std::string> compatibleDataControllers(const DataList& data) const;

		/// A new data controller of that name (registered name or its short name) for `data`,
		/// owned by the caller; null when no registered controller of that name fits the data.
		DataController* createDataController(const std::string& name, const DataList& data) const;

		/// The names of the registered data controllers, in registration order.
		std::vector<std::string> dataControllerNames() const { return m_dataControllerNames; }

		/// The name under which data controller class `T` was registered here; empty when it was not.
		template <typename T>
		std::string dataControllerName() const
		{
			const auto it = m_dataControllerTypes.find(std::type_index(typeid(T)));
			return it == m_dataControllerTypes.end() ? std::string() : it->second;
		}

		/// Registers data controller class `T` under `name`, unless a controller factory the host's
		/// registry already holds has a data controller whose short name equals the new one's,
		/// ignoring case (then nothing happens, silently). `T` provides
		/// `static bool createCompatible(const DataList&, DataController** out)`.
		template <typename T>
		void registerDataController(const std::string& name)
		{
			if (isDataControllerNameTaken(name))
				return;
			m_dataControllerCreators.push_back([name](const DataList& data, const std::string& requested, DataController** out) -> std::string {
				const std::string shortName = AlgorithmUtils::parseAlgorithmName(name, nullptr);
				const bool named = requested == name || requested == shortName;
				return T::createCompatible(data, named ? out : nullptr) ? name : std::string();
			});
			m_dataControllerNames.push_back(name);
			m_dataControllerTypes[std::type_index(typeid(T))] = name;
		}

		/// The creator functions, in registration order.
		const std::vector<DataControllerCreator>& dataControllerCreators() const { return m_dataControllerCreators; }

	protected:
		/// True when a controller factory of the host's registry lists a data controller whose short
		/// name equals that of `name`, compared in lower case. Factories not handed to the registry
		/// yet (this one during its constructor, for instance) are not searched.
		static bool isDataControllerNameTaken(const std::string& name);

	private:
		std::vector<DataControllerCreator> m_dataControllerCreators;
		std::vector<std::string> m_dataControllerNames;
		std::unordered_map<std::type_index, std::string> m_dataControllerTypes;
	};
}
