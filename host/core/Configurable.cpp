/*
 * Keeps an ordered registry of parameters and loads, stores and resets configurations by walking
 * it. A registry entry and its parameter's `m_parent` point at each other, so registering,
 * unregistering and destroying update both sides. Each entry also holds the connection that passes
 * the parameter's change signal on to `signalParametersChanged`. Copying leaves the new registry
 * empty and instead records source and copy in a thread-local list, which `copyFor` searches for
 * the new owner of a copied parameter.
 */
#include "host/core/Configurable.h"

#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"

#include <algorithm>
#include <cstdint>

namespace Quellmar
{
	namespace
	{
		/// Copies of configurables made on this thread, newest last, so that the parameters
		/// copied next can find their new owner. Bounded: only recent copies matter, since a
		/// subclass copies its parameters right after its base.
		struct CopyRecord
		{
			const Configurable* source;
			Configurable* copy;
		};

		constexpr size_t kMaxCopyRecords = 256;

		/// Trivially destructible on purpose: configurables with static storage may be destroyed
		/// after this thread's thread-local objects.
		struct CopyRecords
		{
			CopyRecord items[kMaxCopyRecords];
			size_t count;

			// When all 256 slots are taken, the oldest record is shifted out and the new one lands
			// at index 255.
			void add(const Configurable* source, Configurable* copy)
			{
				if (count == kMaxCopyRecords)
				{
					for (size_t i = 1; i < count; ++i)
						items[i - 1] = items[i];
					--count;
				}
				items[count++] = {source, copy};
			}

			// Drops records naming the object as copy or as source, so that a later object at the
			// same address cannot match a stale record.
			void forget(const Configurable* object)
			{
				size_t kept = 0;
				for (size_t i = 0; i < count; ++i)
					if (items[i].copy != object && items[i].source != object)
						items[kept++] = items[i];
				count = kept;
			}
		};

		thread_local CopyRecords t_copyRecords{};
	}

	Configurable::Configurable() = default;

	// As a base constructor this runs before the subclass's members are copied, so the record is
	// in place when they look for their owner.
	Configurable::Configurable(const Configurable& other)
	{
		t_copyRecords.add(&other, this);
	}

	Configurable& Configurable::operator=(const Configurable&) { return *this; }

	Configurable::~Configurable()
	{
		t_copyRecords.forget(this);
		// Parameters still registered here must be alive, since they are dereferenced. The
		// forwarding slot captures `this` and has to go with it.
		for (auto& r : m_parameters)
		{
			if (r.forward)
				r.forward->disconnect();
			if (r.parameter->m_parent == this)
				r.parameter->m_parent = nullptr;
		}
	}

	// Matches by the member's offset within its owner. With a source at 1000 and its member at
	// 1040, a copy at 5000 is returned only for a member at 5040. Unsigned arithmetic makes the
	// comparison hold even if the member lies below the `Configurable` part.
	Configurable* Configurable::copyFor(const Configurable* source, const void* sourceMember, const void* copyMember)
	{
		if (!source)
			return nullptr;
		const auto offset = reinterpret_cast<std::uintptr_t>(sourceMember) - reinterpret_cast<std::uintptr_t>(source);
		for (size_t i = t_copyRecords.count; i-- > 0;)
		{
			const CopyRecord& r = t_copyRecords.items[i];
			if (r.source == source && reinterpret_cast<std::uintptr_t>(copyMember) - reinterpret_cast<std::uintptr_t>(r.copy) == offset)
				return r.copy;
		}
		return nullptr;
	}

	void Configurable::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// a slot may change the registry: walk a snapshot and skip what left it meanwhile
		for (ParameterBase* p : parameters())
		{
			const bool stillRegistered =
				std::any_of(m_parameters.begin(), m_parameters.end(), [p](const Registration& r) { return r.parameter == p; });
			if (stillRegistered)
				p->configure(properties);
		}
	}

	void Configurable::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (const auto& r : m_parameters)
			r.parameter->configuration(properties);
	}

	void Configurable::configureDefaults()
	{
		// A parameter that writes no default leaves `defaults` empty and keeps its current value.
		for (ParameterBase* p : parameters())
		{
			const bool stillRegistered =
				std::any_of(m_parameters.begin(), m_parameters.end(), [p](const Registration& r) { return r.parameter == p; });
			if (!stillRegistered)
				continue;
			// the parameter writes its value and default; reading back the default restores it
			Properties written;
			p->configuration(&written);
			Properties defaults;
			for (const auto& param : written.params())
				if (param.defaultValue)
					defaults.setParamValue(param.key, *param.defaultValue);
			if (!defaults.params().empty())
				p->configure(&defaults);
		}
	}

	void Configurable::registerParameter(ParameterBase* parameter)
	{
		if (!parameter)
			return;
		for (const auto& r : m_parameters)
			if (r.parameter == parameter)
				return;
		// Leaving the former owner first also cuts its forwarding connection, so a change is not
		// announced by both owners.
		if (parameter->m_parent && parameter->m_parent != this)
			parameter->m_parent->unregisterParameter(parameter);
		parameter->m_parent = this;
		auto forward = parameter->signalValueChanged.connect([this] { signalParametersChanged.emitSignal(); });
		m_parameters.push_back({parameter, std::move(forward)});
	}

	void Configurable::unregisterParameter(ParameterBase* parameter)
	{
		auto it = std::find_if(m_parameters.begin(), m_parameters.end(), [parameter](const Registration& r) { return r.parameter == parameter; });
		if (it == m_parameters.end())
			return;
		if (it->forward)
			it->forward->disconnect();
		if (parameter->m_parent == this)
			parameter->m_parent = nullptr;
		m_parameters.erase(it);
	}

	std::vector<ParameterBase*> Configurable::parameters() const
	{
		std::vector<ParameterBase*> result;
		result.reserve(m_parameters.size());
		for (const auto& r : m_parameters)
			result.push_back(r.parameter);
		return result;
	}

	ParameterBase* Configurable::parameter(const std::string& name) const
	{
		// If names repeat, the parameter registered first wins.
		for (const auto& r : m_parameters)
			if (r.parameter->name() == name)
				return r.parameter;
		return nullptr;
	}
}
