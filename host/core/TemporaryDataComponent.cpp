#include "host/core/TemporaryDataComponent.h"

namespace Quellmar
{
	TemporaryDataComponent::~TemporaryDataComponent() = default;
}
