/*
 * Hosts what a view shows: data it watches for deletion, objects that may take the mouse, and
 * overlays painted on top. Changes to these lists end in requestUpdate(), which schedules a
 * repaint; paintEvent() then calls paintView() and draws the visible overlays in list order. The
 * view owns its overlays but neither the data nor the objects. A mouse press picks one interactive
 * object, kept in m_grabbed, which receives the moves and the release that follow.
 */
#include "host/gui/View.h"

#include "host/gui/InteractiveObject.h"
#include "host/gui/InteractiveOverlay.h"

#include <QMouseEvent>

#include "host/core/Data.h"
#include "host/gui/ViewObject.h"
#include "host/gui/ViewOverlay.h"

#include <QPainter>

#include <algorithm>

namespace Quellmar::GUI
{
	ViewObject::~ViewObject() = default;

	View::View(QWidget* parent)
		: QWidget(parent)
	{
		setMinimumSize(160, 120);
		// Qt does not clear the background for such a widget, so paintView() has to cover the
		// whole area itself.
		setAttribute(Qt::WA_OpaquePaintEvent);
	}

	View::~View()
	{
		disconnectAll();
		// The list holds raw pointers released from the unique_ptrs passed in, so the view has to
		// delete them; takeOverlay() hands ownership back.
		for (ViewOverlay* overlay : m_overlays)
			delete overlay;
		m_overlays.clear();
	}

	bool View::addOverlay(std::unique_ptr<ViewOverlay> overlay, int anchor, int offset)
	{
		if (!overlay || overlay->m_view)
			return false;
		overlay->m_view = this;
		overlay->m_anchor = anchor;
		overlay->m_offset = offset;
		m_overlays.push_back(overlay.release());
		requestUpdate();
		return true;
	}

	std::unique_ptr<ViewOverlay> View::takeOverlay(ViewOverlay* overlay)
	{
		const auto it = std::find(m_overlays.begin(), m_overlays.end(), overlay);
		if (it == m_overlays.end())
			return nullptr;
		m_overlays.erase(it);
		overlay->m_view = nullptr;
		requestUpdate();
		return std::unique_ptr<ViewOverlay>(overlay);
	}

	bool View::addInteractiveOverlay(std::unique_ptr<InteractiveOverlay> overlay, int position)
	{
		if (!overlay || overlay->m_view)
			return false;
		// One wrapper per GlOverlay: takeInteractiveOverlay() finds a wrapper by that pointer and
		// would reach only the first of two. A refused wrapper is destroyed when the call returns.
		for (ViewOverlay* o : m_overlays)
			if (auto* wrapper = dynamic_cast<InteractiveOverlay*>(o); wrapper && wrapper->glOverlay() == overlay->glOverlay())
				return false;
		overlay->m_view = this;
		// The position is also the painting order, later overlays lying on top. With three
		// overlays, 1 inserts before the second, while -1 or 3 appends.
		const auto at = position < 0 || static_cast<std::size_t>(position) >= m_overlays.size() ? m_overlays.end() : m_overlays.begin() + position;
		m_overlays.insert(at, overlay.release());
		requestUpdate();
		return true;
	}

	std::unique_ptr<InteractiveOverlay> View::takeInteractiveOverlay(const GlOverlay* overlay)
	{
		for (ViewOverlay* o : m_overlays)
			if (auto* wrapper = dynamic_cast<InteractiveOverlay*>(o); wrapper && wrapper->glOverlay() == overlay)
			{
				// This erases from the list being iterated, so the loop must be left at once. The
				// cast is sound because the dynamic_cast above established the type.
				ViewOverlay* taken = takeOverlay(wrapper).release();
				return std::unique_ptr<InteractiveOverlay>(static_cast<InteractiveOverlay*>(taken));
			}
		return nullptr;
	}

	void View::watch(Data* data)
	{
		// The connection is registered under `this`, which lets hideData() and setVisibleData()
		// cut it again.
		data->signalDeleted.connect(this, [this](const Data* d) { onDataDeleted(d); });
	}

	void View::onDataDeleted(const Data* data)
	{
		if (m_visible.remove(data) > 0)
		{
			emit visibleDataChanged();
			requestUpdate();
		}
	}

	void View::setVisibleData(const DataList& data)
	{
		// Cut before the list is cleared, while the old data can still be reached. Data in both
		// the old and the new list would otherwise be connected twice.
		for (Data* d : m_visible)
			d->signalDeleted.disconnect(this);
		m_visible.clear();
		for (Data* d : data)
		{
			// Null, unsuitable and repeated entries are dropped: a, null, a, b shows a and b,
			// provided canShow() accepts both.
			if (d && canShow(d) && !m_visible.contains(d))
			{
				m_visible.add(d);
				watch(d);
			}
		}
		emit visibleDataChanged();
		requestUpdate();
	}

	bool View::showData(Data* data)
	{
		if (!data || m_visible.contains(data) || !canShow(data))
			return false;
		m_visible.add(data);
		watch(data);
		emit visibleDataChanged();
		requestUpdate();
		return true;
	}

	bool View::hideData(const Data* data)
	{
		if (!data || !m_visible.contains(data))
			return false;
		const_cast<Data*>(data)->signalDeleted.disconnect(this);
		m_visible.remove(data);
		emit visibleDataChanged();
		requestUpdate();
		return true;
	}

	// Only the pointer is stored, so an object must be removed from the view before it is deleted.
	// Adding it again has no effect.
	void View::addObject(ViewObject* object)
	{
		if (!object || std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end())
			return;
		m_objects.push_back(object);
		requestUpdate();
	}

	bool View::removeObject(ViewObject* object)
	{
		const auto it = std::find(m_objects.begin(), m_objects.end(), object);
		if (it == m_objects.end())
			return false;
		m_objects.erase(it);
		// An interactive object is in both lists; left in this one, it would still be offered
		// mouse presses after its removal.
		m_interactive.erase(std::remove(m_interactive.begin(), m_interactive.end(), object), m_interactive.end());
		if (m_grabbed == object)
			m_grabbed = nullptr;
		requestUpdate();
		return true;
	}

	void View::addInteractiveObject(InteractiveObject* object)
	{
		if (!object || std::find(m_interactive.begin(), m_interactive.end(), object) != m_interactive.end())
			return;
		m_interactive.push_back(object);
		addObject(object);
	}

	bool View::removeInteractiveObject(InteractiveObject* object)
	{
		const auto it = std::find(m_interactive.begin(), m_interactive.end(), object);
		if (it == m_interactive.end())
			return false;
		m_interactive.erase(it);
		if (m_grabbed == object)
			m_grabbed = nullptr;
		removeObject(object);
		return true;
	}

	void View::mousePressEvent(QMouseEvent* event)
	{
		m_grabbed = nullptr;
		// The object added last is asked first. With A added before B, A gets the press only if B
		// is hidden or returns false.
		for (auto it = m_interactive.rbegin(); it != m_interactive.rend(); ++it)
			if ((*it)->isVisible() && (*it)->mousePress(event, *this))
			{
				m_grabbed = *it;
				event->accept();
				return;
			}
		QWidget::mousePressEvent(event);
	}

	void View::mouseMoveEvent(QMouseEvent* event)
	{
		if (m_grabbed)
		{
			m_grabbed->mouseMove(event, *this);
			event->accept();
			return;
		}
		QWidget::mouseMoveEvent(event);
	}

	void View::mouseReleaseEvent(QMouseEvent* event)
	{
		if (InteractiveObject* grabbed = m_grabbed)
		{
			// Cleared before the call, so the grab has already ended while the object handles the
			// release, whatever its handler does to the view.
			m_grabbed = nullptr;
			grabbed->mouseRelease(event, *this);
			event->accept();
			return;
		}
		QWidget::mouseReleaseEvent(event);
	}

	void View::requestUpdate()
	{
		// Qt merges several pending update() calls into one paint event, whereas updateRequested
		// is emitted for each call.
		update();
		emit updateRequested();
	}

	void View::paintEvent(QPaintEvent* /*event*/)
	{
		++m_paintCount;
		QPainter painter(this);
		painter.setRenderHint(QPainter::Antialiasing, true);
		paintView(painter);
		for (const ViewOverlay* overlay : m_overlays)
		{
			if (!overlay->isVisible())
				continue;
			const int o = overlay->offset();
			// Each overlay starts in widget coordinates at full opacity, whatever paintView() left
			// set, and its own painter changes end with restore(). An offset of 10 in a 400 x 300
			// view gives it a 380 x 280 rectangle starting at (10, 10).
			painter.save();
			painter.resetTransform();
			painter.setOpacity(1.0);
			overlay->paint(painter, rect().adjusted(o, o, -o, -o));
			painter.restore();
		}
	}
}
