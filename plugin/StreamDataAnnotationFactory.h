#pragma once

#include "host/algorithm/DataAnnotationFactory.h"

namespace Quellmar
{
	/// The plug-in's data-annotation factory, category "DataAnnotation". It creates no annotation
	/// objects; it describes the plug-in's streams in the host's data tree.
	class StreamDataAnnotationFactory : public DataAnnotationFactory
	{
	public:
		StreamDataAnnotationFactory();

		/// Null for every name and data object.
		DataAnnotation* createDataAnnotation(const std::string& name, Data& data) const override;
		/// Always empty.
		std::vector<std::string> compatibleDataAnnotations(Data& data) const override;
	};
}
