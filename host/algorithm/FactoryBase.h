#pragma once

#include <string>

namespace Quellmar
{
	/// Base of every factory a plug-in hands to the host (algorithms, controllers, data annotations).
	/// A factory has a category name ("Stream") and a flag telling the host whether to list the
	/// factory's entries in its menus.
	class FactoryBase
	{
	public:
		FactoryBase(const std::string& name, bool listedInMenus);
		virtual ~FactoryBase();
		FactoryBase(const FactoryBase&) = delete;
		FactoryBase& operator=(const FactoryBase&) = delete;

		/// The category name.
		const std::string& name() const { return m_name; }
		bool isListedInMenus() const { return m_listedInMenus; }

	private:
		std::string m_name;
		bool m_listedInMenus;
	};
}
