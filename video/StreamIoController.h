#pragma once

#include "host/gui/IoController.h"

namespace Quellmar
{
	class IoAlgorithm;

	/// Opens a video file or a camera from the menu: asks for the file (the host's file dialog)
	/// or in turn for the camera backend, the camera and its format (each with a small chooser
	/// shown only when there is more than one choice), lets the video stream IO algorithm create,
	/// open and start the stream, adds it to the data model and to the recent-file list with the
	/// algorithm's configuration, and closes the algorithm.
	///
	/// A cancelled file dialog or chooser, a machine without cameras and a backend without
	/// devices end `run` and leave the algorithm open. Runs on the GUI thread and blocks it while
	/// the stream opens.
	class StreamIoController : public IoController
	{
		Q_OBJECT

	protected:
		StreamIoController(IoAlgorithm* algorithm, bool);

	public:

	public slots:
		void run() override;
	};
}
