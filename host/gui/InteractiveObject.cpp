/*
 * Passes painting, bounds and mouse events on to a wrapped GL object and its manipulator, either
 * of which may be null. Among the mouse calls only the press tests visibility, so a drag that has
 * begun goes on when the object is hidden midway.
 */
#include "host/gui/InteractiveObject.h"

namespace Quellmar::GUI
{
	InteractiveObject::InteractiveObject() = default;

	InteractiveObject::InteractiveObject(ViewObject* glObject, Manipulator* manipulator, bool ownsGlObject)
		: m_glObject(glObject)
		, m_manipulator(manipulator)
	{
		// m_glObject is the pointer the methods use in either case; the unique_ptr only adds
		// deletion along with the wrapper.
		if (ownsGlObject)
			m_ownedGlObject.reset(glObject);
	}

	InteractiveObject::~InteractiveObject() = default;

	void InteractiveObject::paint(QPainter& painter, const View& view) const
	{
		if (m_glObject && m_glObject->isVisible())
			m_glObject->paint(painter, view);
	}

	Geometry::AlignedBox InteractiveObject::bounds() const
	{
		if (m_glObject && m_glObject->isVisible())
			return m_glObject->bounds();
		return Geometry::AlignedBox();
	}

	bool InteractiveObject::mousePress(QMouseEvent* event, View& view)
	{
		return m_manipulator && m_glObject && m_glObject->isVisible() && m_manipulator->mousePress(event, view, *m_glObject);
	}

	void InteractiveObject::mouseMove(QMouseEvent* event, View& view)
	{
		if (m_manipulator && m_glObject)
			m_manipulator->mouseMove(event, view, *m_glObject);
	}

	void InteractiveObject::mouseRelease(QMouseEvent* event, View& view)
	{
		if (m_manipulator && m_glObject)
			m_manipulator->mouseRelease(event, view, *m_glObject);
	}

	Manipulator::~Manipulator() = default;
}
