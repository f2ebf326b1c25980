#pragma once

#include "host/core/Data.h"
#include "processing/StreamControllerBase.h"
#include "simulated/CreateStreamIoFakeImage.h"

class Ui_FakeImageStreamController;

namespace Quellmar
{
	class FakeImageStream;

	/// The control panel of a simulated image stream: start and stop, image size, pixel type and
	/// number of images per frame ("Apply", or at once when the pixel type changes), emitted
	/// representation, frame rate and the simulated ECG switch.
	///
	/// The panel follows the stream: every state change refreshes it on the GUI thread, and when
	/// the stream switches between an image stream and a volume stream the views are re-arranged
	/// once, at the stream's first frame of the new kind (MPR and 3D views for a volume, the 2D
	/// view otherwise). A switch back before that frame cancels the re-arrangement.
	///
	/// Without a simulated stream (a failed `init`, or once the stream has left the data model or
	/// was deleted) the panel is disabled and its slots do nothing. While the stream is starting
	/// (or in any other transition, or paused) the start/stop button is disabled; it stops a
	/// running stream and starts a closed or open one.
	///
	/// Lives on the GUI thread. The state and kind handlers run on the stream's threads and only
	/// queue work to the GUI thread.
	class FakeImageStreamController : public StreamControllerBase
	{
		Q_OBJECT

	protected:
		explicit FakeImageStreamController(CreateStreamIoFakeImage* algorithm);

	public:
		~FakeImageStreamController() override;

		/// Runs the base's `init` and binds the panel to the simulated stream it found.
		void init() override;

		/// The simulated stream the panel drives; null when it has none (any more).
		FakeImageStream* fakeImageStream() const;

	public slots:
		/// Refreshes every widget from the stream; disables the panel without one.
		void updateGUI();
		void onStartStop();
		void onDescriptorApply(bool checked);
		void onImageTypeChanged(int index);
		void onFramerateChanged(double fps);
		void onAddVitalsToggled(bool checked);

	private:
		/// Forgets the stream and drops every connection to it.
		void unbind();
		/// Arms the one-shot re-arrangement of the views at the stream's next frame (GUI thread).
		void armViewRearrangement(Data::Kind kind);
		/// Shows the stream again with the views that suit `kind` (GUI thread).
		void rearrangeViews(Data::Kind kind);

		FakeImageStream* m_fakeStream = nullptr;
		Ui_FakeImageStreamController* m_ui = nullptr;
		/// The same object as `m_fakeStream`, kept to recognise its deletion.
		const Data* m_fakeStreamData = nullptr;
		/// The kind the views were last arranged for (the stream's kind when the panel was bound).
		Data::Kind m_arrangedKind = Data::Kind::ImageStream;
	};
}
