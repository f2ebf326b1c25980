#include "host/algorithm/SelectionWidget.h"

namespace Quellmar
{
	std::vector<std::unique_ptr<SelectionWidget::PlaybackWrapper>> SelectionWidget::m_registeredPlaybackWrappers;

	SelectionWidget::PlaybackWrapper::~PlaybackWrapper() = default;

	SelectionWidget::PlaybackWrapper* SelectionWidget::wrapperFor(Data* data)
	{
		if (!data)
			return nullptr;
		for (const auto& wrapper : m_registeredPlaybackWrappers)
			if (wrapper && wrapper->supported(data))
				return wrapper.get();
		return nullptr;
	}
}
