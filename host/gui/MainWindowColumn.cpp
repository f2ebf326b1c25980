#include "host/gui/MainWindowColumn.h"

#include <QDockWidget>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMetaObject>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		/// The share of the window's width the dock column (data list, display options and panels,
		/// on the right) gets when the window is first shown, and its least width: the 2D and 3D
		/// views keep at least 60 % of the width of a window of 1280 pixels or more. Of the
		/// column's height the data list gets a quarter.
		constexpr double kDockColumnShare = 0.385;
		constexpr int kMinimumDockColumnWidth = 300;
		constexpr double kDataDockHeightShare = 0.25;
		constexpr int kMinimumPanelDockWidth = 240;
		/// What the column may take of the window's width to show a wide panel whole. A window
		/// narrower than 1280 pixels (the default size on a screen of 1280x1024, a laptop's) lets
		/// it take as much as it takes there, as long as the views keep half the width.
		constexpr double kMaximumDockColumnShare = 0.40;
		constexpr int kNarrowWindowWidth = 1280;
		/// What the display options may take of the column's height below the data list.
		constexpr double kMaximumOptionsHeightShare = 0.45;
	}

	MainWindowColumn::MainWindowColumn(QMainWindow& window, QWidget* dataWidget)
		: QObject(&window)
		, m_window(window)
	{
		// The docks take a fixed share of the window's width (see `fit`); what does not fit into
		// them scrolls, so the views keep most of the window.
		m_dataDock = new QDockWidget(tr("Data"), &window);
		m_dataDock->setObjectName(QStringLiteral("dataDock"));
		m_dataDock->setFeatures(QDockWidget::DockWidgetMovable);
		m_dataDock->setWidget(dataWidget);
		window.addDockWidget(Qt::RightDockWidgetArea, m_dataDock);

		m_optionsDock = new QDockWidget(tr("Display Options"), &window);
		m_optionsDock->setObjectName(QStringLiteral("displayOptionsDock"));
		m_optionsDock->setFeatures(QDockWidget::DockWidgetMovable);
		m_optionsScroll = new QScrollArea(m_optionsDock);
		m_optionsScroll->setObjectName(QStringLiteral("displayOptionsScrollArea"));
		m_optionsScroll->setWidgetResizable(true);
		m_optionsScroll->setFrameShape(QFrame::NoFrame);
		m_optionsArea = new QWidget(m_optionsScroll);
		m_displayOptionsLayout = new QVBoxLayout(m_optionsArea);
		m_displayOptionsLayout->setContentsMargins(2, 2, 2, 2);
		m_displayOptionsLayout->addStretch(1);
		m_optionsScroll->setWidget(m_optionsArea);
		m_optionsDock->setWidget(m_optionsScroll);
		window.addDockWidget(Qt::RightDockWidgetArea, m_optionsDock);

		m_panelDock = new QDockWidget(tr("Panels"), &window);
		m_panelDock->setObjectName(QStringLiteral("panelDock"));
		m_panelDock->setFeatures(QDockWidget::DockWidgetMovable);
		m_panelScroll = new QScrollArea(m_panelDock);
		m_panelScroll->setObjectName(QStringLiteral("panelScrollArea"));
		m_panelScroll->setWidgetResizable(true);
		m_panelColumn = new QWidget(m_panelScroll);
		m_panelLayout = new QVBoxLayout(m_panelColumn);
		// The panels' frames have margins of their own: the column's width goes to the panels.
		m_panelLayout->setContentsMargins(0, 2, 0, 2);
		m_panelLayout->addStretch(1);
		m_panelScroll->setWidget(m_panelColumn);
		m_panelScroll->setMinimumWidth(kMinimumPanelDockWidth);
		m_panelDock->setWidget(m_panelScroll);
		window.addDockWidget(Qt::RightDockWidgetArea, m_panelDock);
		// A panel or display options of a new size hint may want more room (`fitToContent`).
		m_panelColumn->installEventFilter(this);
		m_optionsArea->installEventFilter(this);
	}

	MainWindowColumn::~MainWindowColumn() = default;

	QSize MainWindowColumn::defaultSize()
	{
		// Most of the screen, as a desktop application opens; without a screen the size of a
		// small laptop's.
		const QScreen* screen = QGuiApplication::primaryScreen();
		const QRect available = screen ? screen->availableGeometry() : QRect();
		if (available.width() < 400 || available.height() < 300)
			return QSize(1280, 800);
		const int width = std::min(available.width(), std::max(1024, static_cast<int>(available.width() * 0.85)));
		const int height = std::min(available.height(), std::max(640, static_cast<int>(available.height() * 0.85)));
		return QSize(width, height);
	}

	void MainWindowColumn::addPanel(QWidget* frame)
	{
		// Above the closing stretch.
		m_panelLayout->insertWidget(m_panelLayout->count() - 1, frame);
	}

	int MainWindowColumn::widestColumn() const
	{
		// The separator between the views and the column counts against the column.
		const int width = m_window.width();
		const int share = static_cast<int>(width * kMaximumDockColumnShare);
		const int narrow = std::min(static_cast<int>(kNarrowWindowWidth * kMaximumDockColumnShare), width / 2);
		return std::max(share, narrow) - m_window.style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, &m_window);
	}

	void MainWindowColumn::fit()
	{
		const int share = std::max(kMinimumDockColumnWidth, static_cast<int>(m_window.width() * kDockColumnShare));
		const int column = std::max(share, std::min(columnWidthForPanels(), widestColumn()));
		m_window.resizeDocks({m_panelDock}, {column}, Qt::Horizontal);
		const int data = static_cast<int>(m_window.height() * kDataDockHeightShare);
		fitDisplayOptions(data, m_window.height());
	}

	void MainWindowColumn::fitWhenFirstShown()
	{
		if (m_fitted)
			return;
		m_fitted = true;
		fit();
		if (m_window.layout())
			m_window.layout()->activate();
	}

	int MainWindowColumn::columnWidthForPanels() const
	{
		// What the dock adds around the viewport of its scroll area, with room for a vertical scroll bar.
		const QScrollBar* bar = m_panelScroll->verticalScrollBar();
		const int around = m_panelDock->width() - m_panelScroll->viewport()->width() + (bar->isVisible() ? 0 : bar->sizeHint().width());
		return m_panelColumn->minimumSizeHint().width() + std::max(0, around);
	}

	int MainWindowColumn::optionsHeightForContent() const
	{
		// What the dock adds around the viewport of its scroll area (its title), with room for a
		// horizontal scroll bar when the content is wider than the viewport.
		const QScrollBar* bar = m_optionsScroll->horizontalScrollBar();
		const bool sideways = m_optionsArea->minimumSizeHint().width() > m_optionsScroll->viewport()->width();
		int around = m_optionsDock->height() - m_optionsScroll->viewport()->height();
		if (bar->isVisible() != sideways)
			around += sideways ? bar->sizeHint().height() : -bar->sizeHint().height();
		return m_optionsArea->sizeHint().height() + std::max(0, around);
	}

	void MainWindowColumn::fitDisplayOptions(int dataHeight, int columnHeight)
	{
		const int below = std::max(1, columnHeight - dataHeight);
		const int content = optionsHeightForContent();
		const int options = std::max(m_optionsDock->minimumSizeHint().height(), std::min(content, static_cast<int>(below * kMaximumOptionsHeightShare)));
		m_fittedOptionsHeight = m_optionsArea->sizeHint().height();
		m_window.resizeDocks({m_dataDock, m_optionsDock, m_panelDock}, {dataHeight, options, std::max(1, below - options)}, Qt::Vertical);
	}

	void MainWindowColumn::fitToContent()
	{
		m_contentFitQueued = false;
		if (!m_fitted || m_stopped || !m_window.isVisible())
			return;
		// Wider only: a column the user widened stays.
		const int column = std::min(columnWidthForPanels(), widestColumn());
		if (column > m_panelDock->width())
			m_window.resizeDocks({m_panelDock}, {column}, Qt::Horizontal);
		// Only for content of another height: a split the user chose stays while the content keeps its size.
		if (m_optionsArea->sizeHint().height() != m_fittedOptionsHeight)
			fitDisplayOptions(m_dataDock->height(), m_dataDock->height() + m_optionsDock->height() + m_panelDock->height());
	}

	bool MainWindowColumn::eventFilter(QObject* watched, QEvent* event)
	{
		if ((watched == m_panelColumn || watched == m_optionsArea) && event->type() == QEvent::LayoutRequest && !m_contentFitQueued)
		{
			m_contentFitQueued = true;
			QMetaObject::invokeMethod(this, [this]() { fitToContent(); }, Qt::QueuedConnection);
		}
		return QObject::eventFilter(watched, event);
	}
}
