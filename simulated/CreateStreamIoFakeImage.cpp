#include "simulated/CreateStreamIoFakeImage.h"

namespace Quellmar
{
	// The algorithm's code is made once, here.
	template class CreateStreamIoAlgorithm<FakeImageStream, true, true>;
}
