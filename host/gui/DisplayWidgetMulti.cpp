/*
 * Places one 2D and one 3D view side by side and routes data to them. A view that can show a data
 * object does so itself; otherwise a display handler from the factory may draw it, and the pair of
 * view and data goes into m_handlerShown. visibleData, hideData and reshowHandlerData work from
 * that list. While a data object has a pair there, its signalDeleted is connected once, so that
 * deleted data leaves the list. Listeners hear visibleDataChanged both from the views and from
 * changes to the list.
 */
#include "host/gui/DisplayWidgetMulti.h"

#include "host/algorithm/DataDisplayHandler.h"
#include "host/algorithm/DataDisplayHandlerFactory.h"
#include "host/core/QtHelpers.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"

#include <QHBoxLayout>
#include <QSplitter>

#include <algorithm>

namespace Quellmar
{
	DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent)
		: DisplayWidget(parent)
	{
		auto* layout = new QHBoxLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		m_splitter = new QSplitter(Qt::Horizontal, this);
		m_view2D = new ImageView2D(m_splitter);
		m_view2D->setObjectName(QStringLiteral("view2D"));
		m_view3D = new ImageView3D(m_splitter);
		m_view3D->setObjectName(QStringLiteral("view3D"));
		m_splitter->addWidget(m_view2D);
		m_splitter->addWidget(m_view3D);
		layout->addWidget(m_splitter);
		for (GUI::View* view : views())
			connect(view, &GUI::View::visibleDataChanged, this, &DisplayWidgetMulti::visibleDataChanged);
	}

	DisplayWidgetMulti::~DisplayWidgetMulti()
	{
		disconnectAll();
		m_handlerShown.clear();
		// A view whose data changes while the handlers take their leave must not make this
		// half-destroyed object emit.
		for (GUI::View* view : views())
			disconnect(view, nullptr, this, nullptr);
		// The handlers go first, told that the views (children, destroyed after this) are going.
		for (auto& entry : m_handlers)
			for (GUI::View* view : views())
				entry.second->onViewDeleted(*view);
		m_handlers.clear();
	}

	std::vector<DataDisplayHandler*> DisplayWidgetMulti::displayHandlers() const
	{
		std::vector<DataDisplayHandler*> result;
		for (const auto& entry : m_handlers)
			result.push_back(entry.second.get());
		return result;
	}

	// Handlers are created on demand, one per factory name, so names registered since the last
	// call are picked up here. A creator that returns null is tried again on the next call. The
	// first handler in creation order that handles the data wins.
	DataDisplayHandler* DisplayWidgetMulti::displayHandler(const Data* data)
	{
		if (!data)
			return nullptr;
		for (const std::string& name : DataDisplayHandlerFactory::handlerNames())
		{
			const bool known = std::any_of(m_handlers.begin(), m_handlers.end(), [&name](const auto& e) { return e.first == name; });
			if (known)
				continue;
			if (DataDisplayHandlerFactory::Creator creator = DataDisplayHandlerFactory::creator(name))
				if (std::unique_ptr<DataDisplayHandler> handler = creator())
				{
					// Handled once the handler's own work is over (it may ask from inside a
					// signal of the data object), and only for data this display still shows.
					DataDisplayHandler* asking = handler.get();
					handler->signalShowRequested.connect(this, [this, asking](Data* d) {
						QtHelpers::postTo(this, [this, asking, d]() { reshowHandlerData(asking, d); });
					});
					m_handlers.emplace_back(name, std::move(handler));
				}
		}
		for (const auto& entry : m_handlers)
			if (entry.second->handlesType(data))
				return entry.second.get();
		return nullptr;
	}

	// A filter that is none of the three constants gives an empty list.
	std::vector<GUI::View*> DisplayWidgetMulti::views(int filter) const
	{
		std::vector<GUI::View*> result;
		if (filter == AllViews || filter == Views2D)
			result.push_back(m_view2D);
		if (filter == AllViews || filter == Views3D)
			result.push_back(m_view3D);
		return result;
	}

	ImageView2D* DisplayWidgetMulti::view2D(int index) const { return index == 0 ? m_view2D : nullptr; }

	ImageView3D* DisplayWidgetMulti::view3D(int index) const { return index == 0 ? m_view3D : nullptr; }

	bool DisplayWidgetMulti::showData(Data* data)
	{
		bool shown = false;
		DataDisplayHandler* handler = nullptr;
		bool handlerLooked = false;
		for (GUI::View* view : views())
		{
			if (view->canShow(data))
			{
				// showData stands first so that it is called even when an earlier view has already
				// set shown. Data the view already had counts as shown too.
				shown = view->showData(data) || view->visibleData().contains(data) || shown;
				continue;
			}
			// The handler is looked up at most once per call, and only if some view cannot show
			// the data itself.
			if (!handlerLooked)
			{
				handler = displayHandler(data);
				handlerLooked = true;
			}
			if (handler && handler->canBeShownInView(data, *view))
			{
				handler->show(data, *view);
				shown = true;
				const auto entry = std::make_pair(view, data);
				// The handler is asked to show the data on each call, but the pair is recorded and
				// announced once.
				if (std::find(m_handlerShown.begin(), m_handlerShown.end(), entry) == m_handlerShown.end())
				{
					// Must come before push_back: watchHandlerShown looks for a pair with this
					// data and would find the new one and skip the connection. Data drawn in both
					// views thus has two pairs and one connection.
					watchHandlerShown(data);
					m_handlerShown.push_back(entry);
					emit visibleDataChanged();
				}
			}
		}
		return shown;
	}

	void DisplayWidgetMulti::watchHandlerShown(Data* data)
	{
		const bool watched = std::any_of(m_handlerShown.begin(), m_handlerShown.end(), [data](const auto& e) { return e.second == data; });
		if (!watched)
			data->signalDeleted.connect(this, [this](const Data* d) { onHandlerShownDeleted(d); });
	}

	// Finds the pairs by comparing pointers alone, since the object is on its way out.
	void DisplayWidgetMulti::onHandlerShownDeleted(const Data* data)
	{
		const auto it = std::remove_if(m_handlerShown.begin(), m_handlerShown.end(), [data](const auto& e) { return e.second == data; });
		if (it == m_handlerShown.end())
			return;
		m_handlerShown.erase(it, m_handlerShown.end());
		emit visibleDataChanged();
	}

	// Hides the data in views where the handler can no longer show it, then lets showData draw it
	// again wherever it fits. Both pointers come from a posted call and may be stale, so they are
	// looked up in the lists before they are used.
	void DisplayWidgetMulti::reshowHandlerData(DataDisplayHandler* handler, Data* data)
	{
		// Deleted data has left the list already (its deletion signal); a handler that went
		// took its queued requests with it only if it is gone from the list as well.
		const bool known = std::any_of(m_handlers.begin(), m_handlers.end(), [handler](const auto& e) { return e.second.get() == handler; });
		if (!known || !data || std::none_of(m_handlerShown.begin(), m_handlerShown.end(), [data](const auto& e) { return e.second == data; }))
			return;
		bool changed = false;
		for (GUI::View* view : views())
		{
			const auto it = std::find(m_handlerShown.begin(), m_handlerShown.end(), std::make_pair(view, data));
			if (it == m_handlerShown.end() || handler->canBeShownInView(data, *view))
				continue;
			handler->hide(data, *view);
			m_handlerShown.erase(it);
			changed = true;
		}
		// With the last pair gone the connection has to go as well; otherwise showData, finding no
		// pair, would add a second one.
		if (std::none_of(m_handlerShown.begin(), m_handlerShown.end(), [data](const auto& e) { return e.second == data; }))
			data->signalDeleted.disconnect(this);   // showData watches it again
		if (changed)
			emit visibleDataChanged();
		showData(data);
	}

	DataList DisplayWidgetMulti::handlerShownData(const GUI::View* view) const
	{
		DataList result;
		for (const auto& [v, d] : m_handlerShown)
			if (v == view && !result.contains(d))
				result.add(d);
		return result;
	}

	void DisplayWidgetMulti::hideData(Data* data, int viewFilter)
	{
		for (GUI::View* view : views(viewFilter))
		{
			view->hideData(data);
			// Null is passed on to the views only; the handlers and the list need an object.
			if (!data)
				continue;
			// Tells all handlers that handle this data, not just the first one, which
			// displayHandler would choose.
			for (const auto& entry : m_handlers)
				if (entry.second->handlesType(data))
					entry.second->hide(data, *view);
			const auto it = std::find(m_handlerShown.begin(), m_handlerShown.end(), std::make_pair(view, data));
			if (it != m_handlerShown.end())
			{
				m_handlerShown.erase(it);
				// Data drawn in both views and hidden in one still has a pair, so the connection
				// stays until the last pair is gone.
				if (std::none_of(m_handlerShown.begin(), m_handlerShown.end(), [data](const auto& e) { return e.second == data; }))
					data->signalDeleted.disconnect(this);
				emit visibleDataChanged();
			}
		}
	}

	// The views' own data come first, then the handlers'; an object shown in both views is listed
	// once.
	DataList DisplayWidgetMulti::visibleData() const
	{
		DataList result;
		for (GUI::View* view : views())
			for (Data* d : view->visibleData())
				if (!result.contains(d))
					result.add(d);
		for (const auto& entry : m_handlerShown)
			if (!result.contains(entry.second))
				result.add(entry.second);
		return result;
	}

	// views() does not look at visibility, so a hidden view is still offered data and asked to
	// update.
	void DisplayWidgetMulti::show2DView(bool show) { m_view2D->setVisible(show); }

	void DisplayWidgetMulti::show3DView(bool show) { m_view3D->setVisible(show); }

	void DisplayWidgetMulti::updateViews()
	{
		for (GUI::View* view : views())
			view->requestUpdate();
	}
}
