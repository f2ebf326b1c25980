#pragma once

#include "host/core/OwningDataList.h"
#include "host/gui/Controller.h"

namespace Quellmar
{
	class Algorithm;

	/// Base of the panels that drive one algorithm. The main window that created the algorithm
	/// owns both and destroys the controller before the algorithm.
	///
	/// The algorithm's `signalOutputChanged` and `signalParametersChanged` reach
	/// `onAlgorithmOutputChanged` and `onAlgorithmParametersChanged` synchronously, on the thread
	/// that emitted them; a controller that touches widgets there hands the work to the GUI thread.
	class AlgorithmController : public Controller
	{
	public:
		/// `algorithm` may be null (the controller then has nothing to drive).
		explicit AlgorithmController(Algorithm* algorithm);
		~AlgorithmController() override;

		Algorithm* algorithm() const { return m_algorithm; }

		virtual void onAlgorithmParametersChanged() {}
		virtual void onAlgorithmOutputChanged() {}
		/// Brings the panel's controls up to date with the algorithm. Does nothing in the base.
		virtual void updateWidget() {}

		/// Asks the main window to close the algorithm together with this controller. The removal
		/// is queued on the GUI thread's event loop, so the controller is still whole when this
		/// returns (it may be called from one of its own slots). With `notifyUser` the main window
		/// tells the user in its status bar. Without a main window nothing happens.
		void closeAlgorithm(bool notifyUser);

		/// Adds the data to the main window's data model, which every view and the data panel show
		/// (annotation-type data such as meshes and point clouds included: the model holds both).
		/// Returns what was added; without a main window nothing is added and the data are destroyed
		/// (with a debug message).
		DataList addToDataAndAnnotationModels(OwningDataList&& data);
		/// The algorithm's display name from its factory information.
		std::string title() const override;

	protected:
		Algorithm* m_algorithm = nullptr;
	};
}
