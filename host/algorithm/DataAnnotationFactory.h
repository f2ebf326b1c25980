#pragma once

#include "host/algorithm/FactoryBase.h"

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class Data;
	class DataAnnotation;

	/// A plug-in's factory of data annotations, and its answers for the host's data tree: the icon,
	/// the one-line description and the attribute badges of the data objects it knows.
	class DataAnnotationFactory : public FactoryBase
	{
	public:
		/// One badge of a data object in the data tree.
		struct DataAttribute
		{
			std::string icon;   ///< icon file name
			std::string text;

			bool operator==(const DataAttribute& other) const { return icon == other.icon && text == other.text; }
		};

		DataAnnotationFactory(const std::string& name, bool listedInMenus);
		~DataAnnotationFactory() override;

		/// A new annotation of that name for the data object, owned by the caller; null when none.
		virtual DataAnnotation* createDataAnnotation(const std::string& name, Data& data) const = 0;
		/// Names of the annotations this factory can create for the data object.
		virtual std::vector<std::string> compatibleDataAnnotations(Data& data) const = 0;
		/// One-line description of the data object; empty when the factory does not know it.
		virtual std::string dataDescription(const Data& data) const;
		/// Icon of the data object; empty when the factory does not know it.
		virtual std::string dataIconPath(const Data& data) const;
		/// Badges of the data object, in display order; empty in the base.
		virtual std::vector<DataAttribute> dataAttributes(const Data& data) const;
		/// A copy of the data object, owned by the caller; null in the base.
		virtual std::unique_ptr<Data> cloneData(const Data* data) const;
	};
}
