#pragma once

// What the source files of the stream recorder algorithm share. StreamRecorderAlgorithm.cpp holds
// the recorders (one per stream kind, with their listeners), starting, stopping and restarting
// them, and the queries; StreamRecorderAlgorithmSettings.cpp the configuration and the settings;
// StreamRecorderAlgorithmOutput.cpp the combined output, the pending outputs, the save through
// the exporter and the frame files of a live recording. Internal: include only from those .cpp
// files.

namespace Quellmar::StreamRecorderAlgorithmDetail
{
	inline const char* const kStreamRecorderAlgorithmCategory = "Stream.StreamRecorderAlgorithm";
}
