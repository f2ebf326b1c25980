#include "host/core/QtHelpers.h"
#include "host/gui/MainWindowColumn.h"

#include "host/gui/DataWidget.h"

#include <QDockWidget>
#include <QEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QMainWindow>
#include <QMetaObject>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>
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
		/// What the display options may take of the column's height below the data list when the
		/// panels need more.
		constexpr double kMaximumOptionsHeightShare = 0.45;

		/// The height of a dock that shows the content of its scroll area without scrolling up and
		/// down in a column `columnWidth` pixels wide: the content's height and what the dock adds
		/// around the viewport (its title), with room for a horizontal scroll bar when the content
		/// is wider than the viewport in a column that wide.
		int dockHeightForContent(const QDockWidget& dock, const QScrollArea& scroll, int columnWidth)
		{
			const QWidget* content = scroll.widget();
			const QScrollBar* bar = scroll.horizontalScrollBar();
			const int viewportWidth = scroll.viewport()->width() + columnWidth - dock.width();
			const bool sideways = content->minimumSizeHint().width() > viewportWidth;
			int around = dock.height() - scroll.viewport()->height();
			if (bar->isVisible() != sideways)
				around += sideways ? bar->sizeHint().height() : -bar->sizeHint().height();
			return content->sizeHint().height() + std::max(0, around);
		}
	}

	MainWindowColumn::MainWindowColumn(QMainWindow& window, DataWidget* dataWidget)
		: QObject(&window)
		, m_window(window)
		, m_dataTree(dataWidget->treeView())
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
		// A panel or display options of a new size hint, or data list columns of a new width, may
		// want more room (`fitToContent`).
		m_panelColumn->installEventFilter(this);
		m_optionsArea->installEventFilter(this);
		connect(m_dataTree->header(), &QHeaderView::sectionResized, this, &MainWindowColumn::queueFitToContent);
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
		// Measured in the laid-out window: what the docks add around their content, the height
		// they share.
		if (m_window.layout())
			m_window.layout()->activate();
		const int share = std::max(kMinimumDockColumnWidth, static_cast<int>(m_window.width() * kDockColumnShare));
		const int column = std::max(share, std::min(columnWidthForContent(), widestColumn()));
		m_window.resizeDocks({m_panelDock}, {column}, Qt::Horizontal);
		const int data = static_cast<int>(m_window.height() * kDataDockHeightShare);
		// (The window's height while the docks are not laid out yet.)
		const int docks = m_dataDock->height() + m_optionsDock->height() + m_panelDock->height();
		fitDisplayOptions(data, docks > data ? docks : m_window.height(), column);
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

	int MainWindowColumn::columnWidthForContent() const
	{
		// What each dock adds around the viewport of its scroll area, with room for a vertical
		// scroll bar.
		const auto needed = [](const QDockWidget* dock, const QAbstractScrollArea* scroll, int content) {
			const QScrollBar* bar = scroll->verticalScrollBar();
			const int around = dock->width() - scroll->viewport()->width() + (bar->isVisible() ? 0 : bar->sizeHint().width());
			return content + std::max(0, around);
		};
		return std::max({needed(m_panelDock, m_panelScroll, m_panelColumn->minimumSizeHint().width()),
			needed(m_optionsDock, m_optionsScroll, m_optionsArea->minimumSizeHint().width()),
			needed(m_dataDock, m_dataTree, m_dataTree->header()->length())});
	}

	void MainWindowColumn::fitDisplayOptions(int dataHeight, int columnHeight, int columnWidth)
	{
		// The display options get the height of their content as far as the panels leave it, and
		// up to 45 % when the panels need more.
		const int below = std::max(1, columnHeight - dataHeight);
		const int content = dockHeightForContent(*m_optionsDock, *m_optionsScroll, columnWidth);
		const int left = below - dockHeightForContent(*m_panelDock, *m_panelScroll, columnWidth);
		const int room = std::max(left, static_cast<int>(below * kMaximumOptionsHeightShare));
		const int options = std::max(m_optionsDock->minimumSizeHint().height(), std::min(content, room));
		m_fittedOptionsHeight = m_optionsArea->sizeHint().height();
		m_fittedPanelsHeight = m_panelColumn->sizeHint().height();
		m_window.resizeDocks({m_dataDock, m_optionsDock, m_panelDock}, {dataHeight, options, std::max(1, below - options)}, Qt::Vertical);
	}

	void MainWindowColumn::fitToContent()
	{
		m_contentFitQueued = false;
		if (!m_fitted || m_stopped || !m_window.isVisible())
			return;
		// Wider only: a column the user widened stays.
		int column = m_panelDock->width();
		const int wanted = std::min(columnWidthForContent(), widestColumn());
		if (wanted > column)
		{
			column = wanted;
			m_window.resizeDocks({m_panelDock}, {column}, Qt::Horizontal);
		}
		// Only for content of another height: a split the user chose stays while the content keeps its size.
		if (m_optionsArea->sizeHint().height() != m_fittedOptionsHeight || m_panelColumn->sizeHint().height() != m_fittedPanelsHeight)
			fitDisplayOptions(m_dataDock->height(), m_dataDock->height() + m_optionsDock->height() + m_panelDock->height(), column);
	}

	bool MainWindowColumn::eventFilter(QObject* watched, QEvent* event)
	{
		if ((watched == m_panelColumn || watched == m_optionsArea) && event->type() == QEvent::LayoutRequest)
			queueFitToContent();
		return QObject::eventFilter(watched, event);
	}

	void MainWindowColumn::queueFitToContent()
	{
		if (m_contentFitQueued)
			return;
		m_contentFitQueued = true;
		QtHelpers::postTo(this, [this]() { fitToContent(); });
	}
}
