#pragma once

#include "host/core/OwningDataList.h"
#include "host/gui/Controller.h"

#include <type_traits>
#include <utility>

namespace Quellmar
{
	class Algorithm;

	/// Marks the panel whose construction begins on this thread as made by `WholePanel`.
	/// A base of `WholePanel` only, constructed before the panel itself.
	class PanelAssembly
	{
	protected:
		PanelAssembly();
	};

	/// Base of the panels that drive one algorithm. The main window that created the algorithm
	/// owns both and destroys the controller before the algorithm.
	///
	/// The algorithm's `signalOutputChanged` and `signalParametersChanged` reach
	/// `onAlgorithmOutputChanged` and `onAlgorithmParametersChanged` synchronously, on the thread
	/// that emitted them; a controller that touches widgets there hands the work to the GUI thread.
	///
	/// A panel is made as `WholePanel<Panel>` (by the factories, the main window and tests alike),
	/// which connects it once the whole object is built and disconnects it before any part of it
	/// is destroyed (see docs/architecture.md, "Panels and their algorithm's calls"). Panel classes
	/// keep their constructors protected, so that no other way compiles; a panel made otherwise
	/// all the same is never connected (logged as an error).
	class AlgorithmController : public Controller
	{
	public:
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
		/// `algorithm` may be null (the controller then has nothing to drive).
		explicit AlgorithmController(Algorithm* algorithm);

		Algorithm* m_algorithm = nullptr;

	private:
		template <typename T>
		friend class WholePanel;

		/// Connects the algorithm's notifications; called by `WholePanel` once the panel is whole.
		void connectToAlgorithm();
		/// Ends every connection made with this panel as receiver, the panel classes' own ones
		/// included; waits for a call of a thread-safe signal under way on another thread (every
		/// signal a panel hears across threads is one). Called by `WholePanel` before any part of
		/// the panel is destroyed.
		void disconnectFromAlgorithm();

		/// Made by `WholePanel`: only then is the panel ever connected.
		bool m_madeWhole = false;
	};

	/// The panel as it is made: `T` with the connection to its algorithm made after `T`'s
	/// constructor has finished and ended before `T`'s destructor begins. The one place that
	/// connects and disconnects panels; nothing derives from it.
	template <typename T>
	class WholePanel final
		: private PanelAssembly
		, public T
	{
	public:
		template <typename... Args>
		explicit WholePanel(Args&&... args)
			: PanelAssembly()
			, T(std::forward<Args>(args)...)
		{
			static_assert(std::is_base_of<AlgorithmController, T>::value, "WholePanel makes panels of algorithms");
			this->AlgorithmController::connectToAlgorithm();
		}

		~WholePanel() override { this->AlgorithmController::disconnectFromAlgorithm(); }
	};
}
