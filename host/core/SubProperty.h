#pragma once

#include "host/core/Configurable.h"
#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"

#include <string>
#include <type_traits>
#include <utility>

namespace Quellmar
{
	/// A parameter whose value is itself a `Configurable`: stored as a sub-properties block of
	/// the parameter's name inside the owner's block.
	///
	/// Every change announced by the value (`signalParametersChanged`) is forwarded to the
	/// sub-property's own `signalValueChanged`, and through the owner's registration on to the
	/// owner. Neither copyable nor movable: the forwarding slot refers to this object.
	template <typename T>
	class SubProperty : public ParameterBase
	{
		static_assert(std::is_base_of_v<Configurable, T>, "The value of a sub-property is a Configurable");

	public:
		/// A sub-property named `name` holding `value`, registered with `owner` unless null.
		SubProperty(const std::string& name, T value, Configurable* owner = nullptr)
			: ParameterBase(name)
			, m_value(std::move(value))
		{
			m_value.signalParametersChanged.connect([this]() { signalValueChanged.emitSignal(); });
			if (owner)
				owner->registerParameter(this);
		}

		~SubProperty() override
		{
			if (m_parent)
				m_parent->unregisterParameter(this);
		}

		T& value() { return m_value; }
		const T& value() const { return m_value; }
		T* operator->() { return &m_value; }
		const T* operator->() const { return &m_value; }

		/// Configures the value from the sub-block of this name; without such a block (or for a
		/// null block) nothing changes.
		void configure(const Properties* properties) override
		{
			if (!properties)
				return;
			if (const Properties* block = properties->subProperties(m_name))
				m_value.configure(block);
		}

		/// Adds a sub-block of this name holding the value's configuration and this
		/// sub-property's attributes. A null block does nothing.
		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			Properties* block = properties->addSubProperties(m_name);
			m_value.configuration(block);
			std::vector<PropertiesDetail::Attribute> attributes;
			for (const auto& [name, text] : m_attributes)
				attributes.push_back({name, text});
			block->setAttributes(attributes);
		}

	private:
		T m_value;
	};
}
