/*
 * Carries playback settings between algorithm and form in a temporary property block, filled by
 * one side's `configuration` and read by the other's `configure`.
 */
#include "recording/PlaybackController.h"

#include "host/core/Properties.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/PropertiesWidget.h"
#include "recording/PlaybackAlgorithm.h"

namespace Quellmar
{
	PlaybackController::PlaybackController(PlaybackAlgorithm* algorithm)
		: StreamControllerBase(algorithm, true)
		, m_playbackAlgorithm(algorithm)
	{
	}

	PlaybackController::~PlaybackController() { disconnectAll(); }

	void PlaybackController::updatePropertiesWidget()
	{
		if (!m_propertiesWidget || !m_playbackAlgorithm)
			return;
		Properties block;
		m_playbackAlgorithm->configuration(&block);
		m_propertiesWidget->configure(&block);
		if (DisplayWidgetMulti* display = displayWidget())
			display->update();
	}

	void PlaybackController::onParameterChanged()
	{
		if (!m_propertiesWidget || !m_playbackAlgorithm)
			return;
		Properties block;
		m_propertiesWidget->configuration(&block);
		// Looping, speed and frame skipping found in the block are applied again even if
		// unchanged, while "Delay Start" is only stored for the next `compute`.
		m_playbackAlgorithm->configure(&block);
	}
}
