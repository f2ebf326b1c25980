#pragma once

// The steps of `quellmar run`: each algorithm is run the way its panel's main button runs it in
// the main window, without a window.

#include "host/core/DataList.h"

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class Algorithm;
	class DataModel;
	class Properties;
}

namespace QuellmarApp
{
	/// What one step of a chain did.
	struct StepResult
	{
		/// False when the step failed; `error` then says why.
		bool ok = false;
		std::string error;
		/// What the step put into the data model.
		Quellmar::DataList added;
		/// A line for the user (empty when there is nothing to say), e.g. where a server listens.
		std::string note;
	};

	/// Runs `algorithm` as its panel's main button would and puts what it hands out into `model`:
	/// - "Streaming;Live Streaming Algorithm" ("Start"): the encoder of its panel's list that
	///   `config` names with "Encoder" (its FFmpeg name, e.g. "mpeg4"), else the one the panel
	///   selects first; then `compute`, which starts the video and control servers;
	/// - "IGTLink Data IO" (its "Compute"): makes the device; a device stream and a data device that
	///   sent its data go to the model at once, a data device that waits for its first message is
	///   taken later by `collectWaiting`; an output stream device gets a running stream forwarder
	///   from the input stream, which is appended to `helpers`;
	/// - "Streaming;Execute Stream Algorithm" ("Start"): the per-frame algorithm `config` names with
	///   "algorithmName", else the first of the panel's list, "Basic Processing"; a name no factory
	///   registers fails the step; then as below;
	/// - any other algorithm ("Compute", or the panel that computes as soon as it is shown):
	///   `compute`, then its output goes to the model; an OpenIGTLink client connection among it
	///   that did not connect fails the step (it never tries again); a remote video stream is then
	///   connected ("Start" of its panel) to the server that `config` names with "Host",
	///   "VideoPort" and "ControlPort" (the panel's fields; missing ones keep the stream's own).
	/// A status other than success fails the step; a camera that no camera's unique id matches is
	/// named with the cameras there are, a "formatIdx" the camera has no format at with the formats
	/// it has. GUI thread (of a `QCoreApplication`).
	StepResult runAsItsPanelWould(Quellmar::Algorithm& algorithm, const Quellmar::Properties* config, Quellmar::DataModel& model,
		std::vector<std::unique_ptr<Quellmar::Algorithm>>& helpers);

	/// Empty unless the algorithm is the executor of "Streaming;Execute Stream Algorithm" and its
	/// "algorithmName" names no algorithm: then why, and on a second line the names it may give
	/// (the algorithms that take an image).
	std::string unknownPerFrameAlgorithm(const Quellmar::Algorithm& algorithm);

	/// Why a step that ran has failed since, or empty while it has not: the executor whose per-frame
	/// algorithm could not be made on the first frame (e.g. an algorithm that cannot process
	/// frames one by one).
	std::string failedSinceItRan(const Quellmar::Algorithm& algorithm);

	/// Whether the algorithm's step is still waiting for data (an input data device of "IGTLink
	/// Data IO" before its first message).
	bool isWaitingForData(const Quellmar::Algorithm& algorithm);
	/// Takes the output of a step that was waiting for data once it has arrived into `model`;
	/// returns what it added (empty while it still waits).
	Quellmar::DataList collectWaiting(Quellmar::Algorithm& algorithm, Quellmar::DataModel& model);
}
