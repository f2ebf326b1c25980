#include "host/gui/View.h"

#include "host/core/Data.h"
#include "host/gui/ViewObject.h"

#include <QPainter>

#include <algorithm>

namespace Quellmar::GUI
{
	ViewObject::~ViewObject() = default;

	View::View(QWidget* parent)
		: QWidget(parent)
	{
		setMinimumSize(160, 120);
		setAttribute(Qt::WA_OpaquePaintEvent);
	}

	View::~View() { disconnectAll(); }

	void View::watch(Data* data)
	{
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
		for (Data* d : m_visible)
			d->signalDeleted.disconnect(this);
		m_visible.clear();
		for (Data* d : data)
		{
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
		requestUpdate();
		return true;
	}

	void View::requestUpdate()
	{
		update();
		emit updateRequested();
	}

	void View::paintEvent(QPaintEvent* /*event*/)
	{
		++m_paintCount;
		QPainter painter(this);
		painter.setRenderHint(QPainter::Antialiasing, true);
		paintView(painter);
	}
}
