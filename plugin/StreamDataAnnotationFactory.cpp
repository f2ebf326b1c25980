#include "plugin/StreamDataAnnotationFactory.h"

namespace Quellmar
{
	StreamDataAnnotationFactory::StreamDataAnnotationFactory()
		: DataAnnotationFactory("DataAnnotation", false)
	{
	}

	DataAnnotation* StreamDataAnnotationFactory::createDataAnnotation(const std::string& /*name*/, Data& /*data*/) const { return nullptr; }

	std::vector<std::string> StreamDataAnnotationFactory::compatibleDataAnnotations(Data& /*data*/) const { return {}; }
}
