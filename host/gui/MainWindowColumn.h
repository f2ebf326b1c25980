#pragma once

#include <QObject>
#include <QSize>

class QDockWidget;
class QMainWindow;
class QScrollArea;
class QTreeView;
class QVBoxLayout;
class QWidget;

namespace Quellmar
{
	class DataWidget;

	/// The column on the right of the host's main window: three docks one above the other, the
	/// data list, the display options (in a scroll area) and the controller panels (in a scroll
	/// area), and how the column shares the window with the views.
	///
	/// The column takes 38.5 % of the window's width (at least 300 pixels), or as much as its
	/// widest content needs (a panel, the display options, the data list's columns) up to 40 % (in
	/// a window narrower than 1280 pixels up to the 512 pixels it may take at 1280, as long as the
	/// views keep half the width); the views get the rest of the width. Of the column's height the
	/// data list gets a quarter; the display options get the height of their content as far as
	/// the panels leave room, and up to 45 % of what the data list leaves when the panels need
	/// more; the panels get the rest. That is done when the window is first shown
	/// (`fitWhenFirstShown`) or when asked (`fit`). Later, while the window is shown, content
	/// that needs more width widens the column (never narrows it), and the heights are fitted
	/// anew when the display options or the panels need another height. Panels wider or taller
	/// than their dock scroll, as do display options and a data list wider than theirs. Used on
	/// the GUI thread; a child of the window.
	class MainWindowColumn : public QObject
	{
		Q_OBJECT

	public:
		/// Adds the three docks to the right dock area of `window`; the data dock shows `dataWidget`.
		MainWindowColumn(QMainWindow& window, DataWidget* dataWidget);
		~MainWindowColumn() override;

		/// The size a new window takes: 85 % of the primary screen's available area (at least
		/// 1024 x 640 where the screen has room), 1280 x 800 without a screen.
		static QSize defaultSize();

		QDockWidget* dataDock() const { return m_dataDock; }
		QDockWidget* optionsDock() const { return m_optionsDock; }
		QDockWidget* panelDock() const { return m_panelDock; }
		/// The layout the display options editor goes into (in front of a closing stretch).
		QVBoxLayout* displayOptionsLayout() const { return m_displayOptionsLayout; }

		/// Shows a panel's frame below the panels shown so far.
		void addPanel(QWidget* frame);

		/// Sizes the column and its docks to the window's size and their content (see above).
		void fit();
		/// `fit` the first time the window is shown (call from its show event), with the window's
		/// layout applied at once: whoever showed the window sees the views at their final size.
		void fitWhenFirstShown();
		/// No more fitting: the window is going away.
		void stopFitting() { m_stopped = true; }

	protected:
		/// Notes a new size hint of the panels or of the display options.
		bool eventFilter(QObject* watched, QEvent* event) override;

	private:
		/// The width of the dock column that shows the widest panel, the display options and the
		/// data list's columns without scrolling sideways.
		int columnWidthForContent() const;
		/// The widest the dock column gets to show its content whole: the views
		/// keep 60 % of the width (half of a window narrower than 1280 pixels).
		int widestColumn() const;
		/// Sizes the display options dock to its content as far as the panels leave room (and up
		/// to 45 % of the column below the data list when they need more), the panels dock taking
		/// the rest; `dataHeight`, `columnHeight` and `columnWidth` in pixels.
		void fitDisplayOptions(int dataHeight, int columnHeight, int columnWidth);
		/// After a change of the panels or display options: widens the column for content that
		/// needs it and fits the display options anew when their content or the panels' changed
		/// height.
		void fitToContent();
		/// Queues one `fitToContent` (unless one is queued).
		void queueFitToContent();

		QMainWindow& m_window;
		QTreeView* m_dataTree = nullptr;
		QDockWidget* m_dataDock = nullptr;
		QDockWidget* m_optionsDock = nullptr;
		QDockWidget* m_panelDock = nullptr;
		QScrollArea* m_optionsScroll = nullptr;
		QWidget* m_optionsArea = nullptr;
		QVBoxLayout* m_displayOptionsLayout = nullptr;
		QScrollArea* m_panelScroll = nullptr;
		QWidget* m_panelColumn = nullptr;
		QVBoxLayout* m_panelLayout = nullptr;
		bool m_fitted = false;
		bool m_stopped = false;
		/// A `fitToContent` is queued.
		bool m_contentFitQueued = false;
		/// The content heights of the display options and of the panels the docks were last fitted to.
		int m_fittedOptionsHeight = -1;
		int m_fittedPanelsHeight = -1;
	};
}
