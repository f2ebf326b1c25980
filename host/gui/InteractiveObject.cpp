#include "host/gui/InteractiveObject.h"

namespace Quellmar::GUI
{
	InteractiveObject::~InteractiveObject() = default;
}
