#pragma once

#include <QObject>
#include <QSize>

class QDockWidget;
class QMainWindow;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace Quellmar
{
	/// The column on the right of the host's main window: three docks one above the other, the
	/// data list, the display options (in a scroll area) and the controller panels (in a scroll
	/// area), and how the column shares the window with the views.
	///
	/// The column takes 38.5 % of the window's width (at least 300 pixels), or as much as the
	/// widest panel needs up to 40 %; the data list a quarter of its height, the display options
	/// the height of their content up to 45 % of the rest, the panels what remains; the views get
	/// the rest of the width. That is done when the window is first shown (`fitWhenFirstShown`) or
	/// when asked (`fit`). Later, while the window is shown, a panel that needs more width widens
	/// the column (up to 40 %), and display options whose content needs another height get it (up
	/// to 45 %). Panels wider or taller than their dock scroll, as do display options and a data
	/// list wider than theirs. Used on the GUI thread; a child of the window.
	class MainWindowColumn : public QObject
	{
		Q_OBJECT

	public:
		/// Adds the three docks to the right dock area of `window`; the data dock shows `dataWidget`.
		MainWindowColumn(QMainWindow& window, QWidget* dataWidget);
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
		/// The width of the dock column that shows the widest panel without scrolling sideways.
		int columnWidthForPanels() const;
		/// The widest the dock column gets to show a panel whole: the views keep 60 % of the width.
		int widestColumn() const;
		/// The height of the display options dock that shows its content without scrolling.
		int optionsHeightForContent() const;
		/// Sizes the display options dock to its content (at most 45 % of the column below the
		/// data list), the panels dock taking the rest; `dataHeight` and `columnHeight` in pixels.
		void fitDisplayOptions(int dataHeight, int columnHeight);
		/// After a change of the panels or display options: widens the column for a panel that
		/// needs it and fits the display options to content of a new height.
		void fitToContent();

		QMainWindow& m_window;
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
		/// The content height the display options dock was last fitted to.
		int m_fittedOptionsHeight = -1;
	};
}
