#include "host/algorithm/DataDisplayHandler.h"

namespace Quellmar
{
	DataDisplayHandler::~DataDisplayHandler() = default;
}
