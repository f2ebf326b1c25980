#include "simulated/CreateStreamIoFakePolyData.h"

namespace Quellmar
{
	// The algorithm's code is made once, here.
	template class CreateStreamIoAlgorithm<FakePolyDataStream, true, true>;
}
