#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmUtils.h"
#include "host/algorithm/FactoryBase.h"
#include "host/algorithm/IoAlgorithm.h"
#include "host/core/DataList.h"
#include "host/core/Flags.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Quellmar
{
	/// Attributes of a registered algorithm, passed through to the host's menus.
	enum class AlgorithmAttributes : int
	{
		None = 0,
		Hidden = 1,         ///< not shown in menus, only created by identifier
		Experimental = 2,   ///< marked as experimental in menus
		Advanced = 4        ///< listed among the advanced entries
	};
	QLM_DECLARE_FLAG_OPERATORS(AlgorithmAttributes)

	/// A plug-in's catalogue of algorithms: one descriptor per registered class, with a create
	/// function and a compatibility function. Registrations are made once, while the plug-in starts;
	/// lookups may then come from any thread.
	class AlgorithmFactory : public FactoryBase
	{
	public:
		/// One registered algorithm.
		struct Descriptor
		{
			std::string id;                               ///< full identifier ("Stream.StreamRecorder")
			std::string name;                             ///< menu path, ';'-separated, last segment = display name
			Flags<AlgorithmAttributes> attributes;
			bool io = false;                              ///< the class derives from IoAlgorithm
			std::function<std::unique_ptr<Algorithm>(const DataList&)> create;
			std::function<bool(const DataList&)> compatible;
		};

		AlgorithmFactory(const std::string& name, bool listedInMenus);
		/// A factory without category name: identifiers are registered as given.
		AlgorithmFactory();
		~AlgorithmFactory() override;

		/// A new algorithm of the descriptor with this identifier for `data`; null when the identifier
		/// is unknown or the class declines the data.
		virtual std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;
		/// As `instantiateAlgorithm`, for IO descriptors only.
		virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const;
		/// Every descriptor (IO ones included) whose compatibility function accepts `data`, in order.
		/// A compatibility function that throws a standard exception counts as declining; it is logged.
		virtual std::vector<const Descriptor*> compatibleDescriptors(const DataList& data) const;
		/// The IO descriptors that accept `data`.
		virtual std::vector<const Descriptor*> compatibleIoDescriptors(const DataList& data) const;
		/// The IO descriptors that accept an empty data list and whose algorithm lists the file
		/// extension of `path` (case-insensitive) among its supported extensions.
		virtual std::vector<const Descriptor*> compatibleIoDescriptors(const std::string& path) const;
		/// The descriptor whose identifier (`byIdentifier` true) or menu path (false) equals `name`;
		/// null when there is none. Factories added to the front are searched first.
		virtual const Descriptor* algorithmDescriptor(const std::string& name, bool byIdentifier = true) const;
		/// Every descriptor, IO ones included: those of factories added to the front first, then this
		/// factory's in registration order.
		virtual std::vector<const Descriptor*> algorithmDescriptors() const;
		/// The IO descriptors of `algorithmDescriptors`.
		virtual std::vector<const Descriptor*> ioAlgorithmDescriptors() const;
		/// Adds another factory whose descriptors take precedence over this one's; the factory takes it.
		virtual void addAlgorithmFactoryToFront(std::unique_ptr<AlgorithmFactory> factory);

		/// Registers class `T` (see the create and compatibility functions below) under the identifier
		/// "<category>.<id>" (just `id` for an empty category) and the menu path `name`. An identifier
		/// that is already registered is refused with the warning "Algorithm already registered: <id>".
		/// `T` provides `static bool createCompatible(const DataList&, Algorithm** out)`.
		template <typename T>
		void registerAlgorithm(std::string id, std::string name, Flags<AlgorithmAttributes> attributes = {},
			std::optional<Properties> properties = std::nullopt);

		/// The identifier under which class `T` was registered here; empty when it was not.
		template <typename T>
		std::string algorithmId() const
		{
			const auto it = m_algorithmIds.find(std::type_index(typeid(T)));
			return it == m_algorithmIds.end() ? std::string() : it->second;
		}

	protected:
		/// Adds a copy of the descriptor; false when it is refused (empty identifier, no create or
		/// compatibility function, or an identifier already in this factory).
		virtual bool registerDescriptor(const Descriptor& descriptor);

		/// Builds the create function of class `T` (exposed for factories that register by hand).
		template <typename T>
		static std::function<std::unique_ptr<Algorithm>(const DataList&)> makeCreateFunction(
			std::string id, std::string name, std::shared_ptr<const Properties> properties);

		/// Algorithm class to the identifier it was registered under.
		std::unordered_map<std::type_index, std::string> m_algorithmIds;

	private:
		std::deque<Descriptor> m_descriptors;
		std::vector<std::unique_ptr<AlgorithmFactory>> m_frontFactories;
	};

	template <typename T>
	std::function<std::unique_ptr<Algorithm>(const DataList&)> AlgorithmFactory::makeCreateFunction(
		std::string id, std::string name, std::shared_ptr<const Properties> properties)
	{
		return [id = std::move(id), name = std::move(name), properties = std::move(properties)](const DataList& data) -> std::unique_ptr<Algorithm> {
			Algorithm* raw = nullptr;
			try
			{
				T::createCompatible(data, &raw);
			}
			catch (const std::exception& e)
			{
				// An object handed out before the exception must not leak.
				delete raw;
				QLM_LOG_ERROR("Stream.PlaybackStreamBase", "Cannot create algorithm " + name + ": " + e.what());
				return nullptr;
			}
			std::unique_ptr<Algorithm> result(raw);
			if (!result)
				return nullptr;
			result->setFactoryInfo(Algorithm::FactoryInfo(id, AlgorithmUtils::displayName(name), data));
			if (auto* io = dynamic_cast<IoAlgorithm*>(result.get()))
				io->configureFromGlobalSettings();
			if (properties)
				result->configure(properties.get());
			return result;
		};
	}

	template <typename T>
	void AlgorithmFactory::registerAlgorithm(std::string id, std::string name, Flags<AlgorithmAttributes> attributes,
		std::optional<Properties> properties)
	{
		if (!this->name().empty())
			id = this->name() + "." + id;
		for (const auto& existing : m_descriptors)
		{
			if (existing.id == id)
			{
				QLM_LOG_WARN("AlgorithmFactory", "Algorithm already registered: " + id);
				return;
			}
		}
		std::shared_ptr<const Properties> block;
		if (properties)
			block = std::make_shared<const Properties>(std::move(*properties));
		Descriptor descriptor;
		descriptor.id = id;
		descriptor.name = name;
		descriptor.attributes = attributes;
		descriptor.io = std::is_base_of_v<IoAlgorithm, T>;
		descriptor.create = makeCreateFunction<T>(id, name, std::move(block));
		descriptor.compatible = [](const DataList& data) { return T::createCompatible(data, nullptr); };
		if (registerDescriptor(descriptor))
			m_algorithmIds[std::type_index(typeid(T))] = id;
	}
}
