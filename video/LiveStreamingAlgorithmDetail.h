#pragma once

// What the source files of the live streaming algorithm share. LiveStreamingAlgorithm.cpp holds
// the servers, their clients, the encoder and the frames fed to it; LiveStreamingControlRequests.cpp
// the requests of the control client (camera settings, the input stream's configuration).
// Internal: include only from those .cpp files.

#include <string>

namespace Quellmar::LiveStreamingAlgorithmDetail
{
	inline const char* const kLiveStreamingAlgorithmCategory = "Stream.LiveStreamingAlgorithm";

	/// "HOST:PORT" of a client, for the log.
	inline std::string client(const std::string& host, int port) { return host + ":" + std::to_string(port); }
}
