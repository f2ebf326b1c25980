/*
 * Ties a parameter's lifetime to its registration with an owner and looks up its attributes by
 * name.
 */
#include "host/core/ParameterBase.h"

#include "host/core/Configurable.h"

namespace Quellmar
{
	ParameterBase::ParameterBase(const std::string& name)
		: m_name(name)
	{
	}

	ParameterBase::~ParameterBase()
	{
		if (m_parent)
			m_parent->unregisterParameter(this);
	}

	void ParameterBase::setParentFromCopy(const ParameterBase& source)
	{
		if (Configurable* owner = Configurable::copyFor(source.m_parent, &source, this))
			owner->registerParameter(this);
	}

	std::string ParameterBase::attribute(const std::string& name) const
	{
		// Uses find because operator[] would insert missing names and is unavailable on a const
		// map.
		const auto it = m_attributes.find(name);
		return it == m_attributes.end() ? std::string() : it->second;
	}
}
