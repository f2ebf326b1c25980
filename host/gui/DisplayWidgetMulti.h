#pragma once

#include "host/core/DataList.h"
#include "host/core/SignalReceiver.h"
#include "host/gui/DisplayWidget.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class QSplitter;

namespace Quellmar
{
	class DataDisplayHandler;
	class ImageView2D;
	class ImageView3D;
	namespace GUI
	{
		class View;
	}

	/// The main window's display: a 2D view and a 3D view side by side. Data shown through
	/// `showData` goes to every view that can show it.
	///
	/// Data that a view cannot show itself goes to the registered display handlers
	/// (`DataDisplayHandlerFactory`): the display creates one handler of each registered name on
	/// first need, owns it, and lets the handler that takes the data type show it in every view
	/// it fits. The handlers go before the views.
	///
	/// The visible data are those the views show themselves and those handed to a display
	/// handler (the data object itself, not what the handler draws for it); `visibleDataChanged`
	/// announces every change of either.
	///
	/// A handler whose data changed so that it fits other views (`signalShowRequested`) has it
	/// shown anew: it leaves the views that no longer fit and goes to every view that fits now.
	class DisplayWidgetMulti
		: public DisplayWidget
		, public SignalReceiver
	{
		Q_OBJECT

	public:
		/// Which views an operation concerns.
		enum ViewFilter
		{
			AllViews = 0,
			Views2D = 1,
			Views3D = 2
		};

		explicit DisplayWidgetMulti(QWidget* parent = nullptr);
		~DisplayWidgetMulti() override;

		/// The views that pass the filter, 2D views first.
		std::vector<GUI::View*> views(int filter = AllViews) const;
		/// The i-th 2D / 3D view, or null.
		ImageView2D* view2D(int index) const;
		ImageView3D* view3D(int index) const;

		/// Shows the data object in every view that can show it; false when none can.
		bool showData(Data* data);
		/// Hides the data object in the views of the filter (also where a handler showed it).
		void hideData(Data* data, int viewFilter = AllViews);
		/// The data objects visible in any view, each once: the views' own, then those shown
		/// through display handlers.
		DataList visibleData() const;
		/// The data objects a display handler shows in the view (through this display).
		DataList handlerShownData(const GUI::View* view) const;

		void show2DView(bool show);
		void show3DView(bool show);

		/// The display handlers created so far, in creation order.
		std::vector<DataDisplayHandler*> displayHandlers() const;
		/// The handler for the data object (creating the registered handlers on first need), or null.
		DataDisplayHandler* displayHandler(const Data* data);
		/// There are no MPR views here; the request is remembered only.
		void showMPRViews(bool show) { m_mprRequested = show; }
		bool mprViewsRequested() const { return m_mprRequested; }

	signals:
		/// The data visible in the views changed.
		void visibleDataChanged();

	protected:
		void updateViews() override;

	private:
		QSplitter* m_splitter = nullptr;
		ImageView2D* m_view2D = nullptr;
		ImageView3D* m_view3D = nullptr;
		bool m_mprRequested = false;
		/// Data objects handed to a display handler, per view.
		std::vector<std::pair<GUI::View*, Data*>> m_handlerShown;
		void watchHandlerShown(Data* data);
		void onHandlerShownDeleted(const Data* data);
		/// The handler asked for the data to be shown anew (see the class description).
		void reshowHandlerData(DataDisplayHandler* handler, Data* data);
		/// Handlers by registered name.
		std::vector<std::pair<std::string, std::unique_ptr<DataDisplayHandler>>> m_handlers;
	};
}
