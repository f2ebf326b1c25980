#include "host/gui/AlgorithmController.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/DataModel.h"
#include "host/core/Log.h"
#include "host/gui/MainWindowBase.h"

namespace Quellmar
{
	AlgorithmController::AlgorithmController(Algorithm* algorithm)
		: m_algorithm(algorithm)
	{
		if (m_algorithm)
		{
			m_algorithm->signalOutputChanged.connect(this, [this]() { onAlgorithmOutputChanged(); });
			m_algorithm->signalParametersChanged.connect(this, [this]() { onAlgorithmParametersChanged(); });
		}
	}

	AlgorithmController::~AlgorithmController()
	{
		// No notification may reach a half-destroyed controller.
		disconnectAll();
	}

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
			OwningDataList dropped = std::move(data);
			return DataList();
		}
		return mainWindow()->dataModel()->add(std::move(data));
	}

	std::string AlgorithmController::title() const { return m_algorithm ? m_algorithm->factoryInfo().name : std::string(); }
}
