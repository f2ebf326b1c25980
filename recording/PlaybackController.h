#pragma once

#include "processing/StreamControllerBase.h"

namespace Quellmar
{
	class PlaybackAlgorithm;

	/// The panel of "Playback": the algorithm's settings as a generated form; every change is
	/// applied to the algorithm, which passes speed, looping and skipping of delayed frames on
	/// to the running streams at once.
	class PlaybackController : public StreamControllerBase
	{
		Q_OBJECT
	protected:
		explicit PlaybackController(PlaybackAlgorithm* algorithm);

	public:
		~PlaybackController() override;

		/// Loads the algorithm's configuration into the form.
		void updatePropertiesWidget() override;

		PlaybackAlgorithm* playbackAlgorithm() const { return m_playbackAlgorithm; }

	public slots:
		/// Configures the algorithm with the form's values.
		void onParameterChanged() override;

	private:
		PlaybackAlgorithm* m_playbackAlgorithm;
	};
}
