#include "stream/ThreadSafeInstruments.h"

namespace Quellmar
{
	// The store every tracking stream starts with, compiled once here.
	template class ThreadSafeInstruments<UnusedSpecial>;
}
