#pragma once

#include "host/core/SignalImpl.h"

#include <map>
#include <string>
#include <vector>

namespace Quellmar
{
	class Configurable;
	class Properties;

	/// The untyped part of a configuration parameter (see `Parameter<T>`): its key, the owner it
	/// is registered with, older key names still accepted, presentation attributes and the
	/// change signal.
	class ParameterBase
	{
	public:
		/// A parameter with that key, no owner, no deprecated names and no attributes.
		explicit ParameterBase(const std::string& name);
		ParameterBase(const ParameterBase&) = delete;
		ParameterBase& operator=(const ParameterBase&) = delete;
		/// Unregisters from the owner if still registered.
		virtual ~ParameterBase();

		virtual void configure(const Properties* properties) = 0;
		virtual void configuration(Properties* properties) const = 0;
		/// The key under which the value is read and written.
		virtual const std::string& name() const { return m_name; }

		/// The owner the parameter is registered with, or null.
		Configurable* parent() const { return m_parent; }

		/// Registers this parameter (a copy of `source`) with the copy of `source`'s owner that is
		/// being constructed, when this parameter sits at the same place in that copy as `source`
		/// in its owner. Otherwise the parameter stays without owner.
		void setParentFromCopy(const ParameterBase& source);

		/// Older keys that `configure` still accepts, in order of preference.
		const std::vector<std::string>& deprecatedNames() const { return m_deprecatedNames; }
		void addDeprecatedName(const std::string& name) { m_deprecatedNames.push_back(name); }
		void setDeprecatedNames(std::vector<std::string> names) { m_deprecatedNames = std::move(names); }

		/// Presentation attributes ("label", "tooltip", "min", "max", "values", ...), by name.
		const std::map<std::string, std::string>& attributes() const { return m_attributes; }
		void setAttribute(const std::string& name, const std::string& value) { m_attributes[name] = value; }
		/// The attribute's text, or "" when it is not set.
		std::string attribute(const std::string& name) const;
		bool removeAttribute(const std::string& name) { return m_attributes.erase(name) > 0; }
		/// The attribute "label".
		void setLabel(const std::string& label) { setAttribute("label", label); }
		std::string label() const { return attribute("label"); }

		/// Emitted after the value changed (see `Parameter<T>` for when exactly).
		SignalImpl<false> signalValueChanged;

	protected:
		friend class Configurable;

		Configurable* m_parent = nullptr;
		std::string m_name;
		std::vector<std::string> m_deprecatedNames;
		std::map<std::string, std::string> m_attributes;
	};
}
