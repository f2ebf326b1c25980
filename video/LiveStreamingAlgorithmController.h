#pragma once

#include "host/gui/AlgorithmController.h"
#include "video/VideoEncoder.h"

#include <QWidget>

#include <memory>
#include <vector>

class Ui_LiveStreamingAlgorithmController;

namespace Quellmar
{
	class LiveStreamingAlgorithm;

	/// The panel of a live-streaming server: local address (IPv4 addresses of this machine), the
	/// two ports, the encoder preset and the codec, and one button that starts or stops both
	/// servers. Below the button, while streaming sends no frame because the stream's frames
	/// cannot be encoded, the reason (checked twice a second). Closing the panel stops the
	/// servers. GUI thread only.
	class LiveStreamingAlgorithmController
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		explicit LiveStreamingAlgorithmController(LiveStreamingAlgorithm* algorithm);

	public:
		~LiveStreamingAlgorithmController() override;

		void init() override;

		Ui_LiveStreamingAlgorithmController& form() const { return *m_form; }

	public slots:
		void onStartStop();
		void onPresetChanged(int index);
		void onHostChanged(int index);
		void onEncoderIdChanged(int index);
		/// Shows why no frame goes out, or hides the status line.
		void updateStatus();

	private:
		void setSettingsEnabled(bool enabled);

		std::unique_ptr<Ui_LiveStreamingAlgorithmController> m_form;
		LiveStreamingAlgorithm* m_streamingAlgorithm;
		std::vector<VideoEncoder::Codec> m_codecs;
	};
}
