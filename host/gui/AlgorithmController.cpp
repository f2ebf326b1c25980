/*
 * Links a panel to its algorithm and forwards its requests to the main window. A thread-local
 * flag, set just before a panel's construction, tells the constructor whether the panel may be
 * connected later; connectToAlgorithm then routes the algorithm's two signals to the virtual
 * handlers.
 */
#include "host/gui/AlgorithmController.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/DataModel.h"
#include "host/core/Log.h"
#include "host/gui/MainWindowBase.h"

namespace Quellmar
{
	namespace
	{
		/// Set by `PanelAssembly` for the panel whose construction begins next on this thread.
		thread_local bool t_panelAssembly = false;
	}

	PanelAssembly::PanelAssembly() { t_panelAssembly = true; }

	AlgorithmController::AlgorithmController(Algorithm* algorithm)
		: m_algorithm(algorithm)
		, m_madeWhole(t_panelAssembly)
	{
		// Cleared as soon as it is read, so another panel made directly on this thread does not
		// inherit the mark.
		t_panelAssembly = false;
		if (!m_madeWhole && m_algorithm)
			QLM_LOG_ERROR("AlgorithmController", "A panel was made without WholePanel: it never receives its algorithm's calls.");
	}

	AlgorithmController::~AlgorithmController()
	{
		// WholePanel has disconnected already; this catches connections made since.
		disconnectAll();
	}

	void AlgorithmController::connectToAlgorithm()
	{
		if (!m_madeWhole || !m_algorithm)
			return;
		// The lambdas call virtual handlers, so connecting has to wait until the derived panel is
		// fully built.
		m_algorithm->signalOutputChanged.connect(this, [this]() { onAlgorithmOutputChanged(); });
		m_algorithm->signalParametersChanged.connect(this, [this]() { onAlgorithmParametersChanged(); });
	}

	void AlgorithmController::disconnectFromAlgorithm() { disconnectAll(); }

	void AlgorithmController::closeAlgorithm(bool notifyUser)
	{
		if (!mainWindow())
		{
			QLM_LOG_DEBUG("AlgorithmController", "closeAlgorithm: the controller has no main window");
			return;
		}
		mainWindow()->closeAlgorithm(m_algorithm, notifyUser);
	}

	DataList AlgorithmController::addToDataAndAnnotationModels(OwningDataList&& data)
	{
		if (!mainWindow())
		{
			QLM_LOG_DEBUG("AlgorithmController", "addToDataAndAnnotationModels: the controller has no main window");
			// Moving into a local destroys the data on return; the rvalue reference alone would
			// leave them with the caller.
			OwningDataList dropped = std::move(data);
			return DataList();
		}
		return mainWindow()->dataModel()->add(std::move(data));
	}

	std::string AlgorithmController::title() const { return m_algorithm ? m_algorithm->factoryInfo().name : std::string(); }
}
