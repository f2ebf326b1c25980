/*
 * Shows a frame scroll bar only while its range offers a choice, and looks up the playback wrapper
 * for a data object in a static list shared by all widgets.
 */
#include "host/algorithm/SelectionWidget.h"

#include <QHBoxLayout>
#include <QScrollBar>

namespace Quellmar
{
	std::vector<std::unique_ptr<SelectionWidget::PlaybackWrapper>> SelectionWidget::m_registeredPlaybackWrappers;

	SelectionWidget::PlaybackWrapper::~PlaybackWrapper() = default;

	SelectionWidget::SelectionWidget(QWidget* parent)
		: QWidget(parent)
	{
		setObjectName("SelectionWidget");
		auto* layout = new QHBoxLayout(this);
		layout->setContentsMargins(2, 2, 2, 2);
		m_scrollBar = new QScrollBar(Qt::Horizontal, this);
		m_scrollBar->setObjectName("frameScrollBar");
		m_scrollBar->setRange(0, 0);
		m_scrollBar->setPageStep(10);
		layout->addWidget(m_scrollBar);
		// Nothing to choose from, nothing shown: the widget appears once there are frames to select.
		setVisible(false);
		// A range of 0 to 9 shows the widget, 0 to 0 hides it again.
		connect(m_scrollBar, &QScrollBar::rangeChanged, this, [this](int minimum, int maximum) { setVisible(maximum > minimum); });
	}

	SelectionWidget::~SelectionWidget() = default;

	SelectionWidget::PlaybackWrapper* SelectionWidget::wrapperFor(Data* data)
	{
		if (!data)
			return nullptr;
		// The first match wins, so registration order decides between wrappers that accept the
		// same data.
		for (const auto& wrapper : m_registeredPlaybackWrappers)
			if (wrapper && wrapper->supported(data))
				return wrapper.get();
		return nullptr;
	}
}
