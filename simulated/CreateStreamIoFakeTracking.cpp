#include "simulated/CreateStreamIoFakeTracking.h"

namespace Quellmar
{
	// The algorithm's code is made once, here.
	template class CreateStreamIoAlgorithm<FakeTrackingStream, true, true>;
}
