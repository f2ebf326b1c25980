/*
 * Instantiates the remote video stream's creation template once for all includers.
 */
#include "video/CreateRemoteVideoStream.h"

namespace Quellmar
{
	// Must match the header's `extern template`, or linking can fail.
	template class CreateStreamIoAlgorithm<RemoteVideoStream, true, false>;
}
