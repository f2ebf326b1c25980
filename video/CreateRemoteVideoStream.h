#pragma once

#include "processing/CreateStreamIoAlgorithm.h"
#include "video/RemoteVideoStream.h"

namespace Quellmar
{
	/// The IO algorithm "IO;Streaming;Remote Video Stream" (identifier "CreateRemoteVideoStream"):
	/// creates a remote video stream and opens it; connecting is the panel's `tryConnect`.
	using CreateRemoteVideoStream = CreateStreamIoAlgorithm<RemoteVideoStream, true, false>;
	extern template class CreateStreamIoAlgorithm<RemoteVideoStream, true, false>;
}
