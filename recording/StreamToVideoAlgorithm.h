#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/Parameter.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar
{
	class ImageStream;
	class SignalConnection;
	class StreamToVideoRecorder;

	/// Records a running 2D image stream into a video file ("Streaming;Record Stream to Video").
	///
	/// `compute` toggles: the first call starts a recording with the current parameters, the next
	/// one finishes the file. The frames are taken on the stream's producing thread by a
	/// `StreamToVideoRecorder`. At construction "width" and "height" follow the stream's current
	/// frame (when it has one) and, for a camera stream, "fps" its measured rate.
	///
	/// "encoderParameters" holds the encoder options as "key1=value1 ; key2=value2 ; ...";
	/// blanks around pieces, keys and values are ignored. Parsing stops at the first malformed
	/// piece (warned); the pairs before it are used.
	///
	/// Status: 0 after starting or finishing a recording; 1 when the writer could not be
	/// initialised (logged "Failed to initialize recorder") and when the stream was deleted
	/// ("The recorded stream was deleted"). Deleting the stream finishes a running recording, so
	/// the file stays playable. GUI thread only.
	class StreamToVideoAlgorithm : public Algorithm
	{
	public:
		explicit StreamToVideoAlgorithm(ImageStream& stream);
		/// Finishes a running recording.
		~StreamToVideoAlgorithm() override;

		/// True for exactly one stream of the kind image stream (5; not a volume stream).
		static bool createCompatible(const DataList& data, Algorithm** out);

		void compute() override;

		/// The pairs of an encoder parameter text, in text order (see the class comment).
		static std::vector<std::pair<std::string, std::string>> parseEncoderParameters(const std::string& text);

		bool isRecording() const { return static_cast<bool>(m_recorder); }
		/// The running recording, null when none.
		StreamToVideoRecorder* recorder() const { return m_recorder.get(); }
		/// The recorded stream; null once it was deleted.
		ImageStream* stream() const { return m_stream; }

		Parameter<int> width{"width", 1920, this};
		Parameter<int> height{"height", 1080, this};
		Parameter<int> fps{"fps", 30, this};
		Parameter<std::string> format{"format", std::string("matroska"), this};
		Parameter<std::string> encoder{"encoder", std::string("h264_nvenc"), this};
		Parameter<std::string> encoderParameters{"encoderParameters", std::string("crf=18"), this};
		Parameter<std::string> outputPath{"outputPath", std::string("recording.mkv"), this};

	private:
		void onStreamDeleted();

		std::unique_ptr<StreamToVideoRecorder> m_recorder;
		ImageStream* m_stream = nullptr;
		std::shared_ptr<SignalConnection> m_deletionConnection;
	};
}
