#pragma once

#include "host/core/DataList.h"
#include "host/gui/DataController.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QObject;

namespace Quellmar
{
	class Data;
	class GlVitalsOverlay;
	class ImageStream;
	class StreamData;
	class VitalsDataComponent;

	/// Plots the ECG that arrives with the frames of an image stream over the display's first
	/// 2D and 3D view.
	///
	/// Every frame whose component list holds a `VitalsDataComponent` with an ECG series adds its
	/// samples to one series of the controller's own: each sample is moved from the device clock
	/// to the arrival clock (by the frame's arrival minus device time stamp), samples not newer
	/// than the held ones are dropped, and the series is kept at the last `windowSeconds`. The
	/// merge runs on the producing thread under the controller's mutex; the plot gets a copy of
	/// the series on the GUI thread (one hand-over pending at most, always the newest series).
	///
	/// The controller follows the first image stream visible in the display: when none is
	/// visible the plot is hidden and emptied, another stream is followed from its next frame.
	/// A followed stream that is destroyed is forgotten.
	class StreamVitalsDataController : public DataController
	{
	public:
		/// Follows `stream` from now on; `init` places the plot.
		explicit StreamVitalsDataController(ImageStream& stream);
		~StreamVitalsDataController() override;

		/// True exactly when `data` is one image stream; `*out` (when given) then receives a new
		/// controller for it.
		static bool createCompatible(const DataList& data, DataController** out);

		void onVisibleDataChanged(const DataList& visible) override;
		std::vector<int> supportedLocations() const override { return {0}; }
		int preferredLocation() const override { return 0; }
		/// "Base;Vitals Signal Stream Display".
		std::string title() const override;
		void init() override;
		bool supportsToolBar() const override { return false; }

		/// Merges the ECG of one frame (producing thread).
		void onStreamData(std::shared_ptr<const StreamData> data);

		/// The stream followed now, or null.
		ImageStream* currentStream() const { return m_currentStream.load(); }
		/// The plot (owned by the controller; the views hold wrappers of it).
		GlVitalsOverlay* vitalsOverlay() const { return m_vitalsOverlay.get(); }
		/// A copy of the merged series, or null before the first frame with an ECG.
		std::unique_ptr<VitalsDataComponent> accumulatedVitals() const;
		/// Length of the kept history in seconds (5).
		double windowSeconds() const { return m_windowSeconds; }

	private:
		void follow(ImageStream* stream);
		void onStreamDeleted(const Data* data);
		/// Shows or hides the plot for the followed stream and empties it and the held series.
		void resetPlot();
		/// Gives the plot the newest merged series (GUI thread).
		void handOver();
		bool isGuiThread() const;

		std::atomic<ImageStream*> m_currentStream{nullptr};
		std::unique_ptr<GlVitalsOverlay> m_vitalsOverlay;
		std::unique_ptr<VitalsDataComponent> m_accumulatedVitals;
		double m_windowSeconds = 5.0;
		mutable std::mutex m_vitalsMutex;
		/// Guarded by the mutex: the newest series not yet handed to the plot, and whether a
		/// hand-over is queued.
		std::unique_ptr<VitalsDataComponent> m_pendingVitals;
		bool m_handOverQueued = false;
		/// Receives the queued hand-overs on the GUI thread; queued calls die with it.
		std::unique_ptr<QObject> m_guiContext;
	};
}
