/*
 * Links a panel to its main window, display and decorator without owning them. The typed pointers
 * m_main and m_disp are paired with QPointer guards that turn null when the widget dies, and the
 * getters consult the guard first.
 */
#include "host/gui/Controller.h"

#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"

namespace Quellmar
{
	Controller::Controller() = default;

	Controller::~Controller() = default;

	std::string Controller::title() const { return std::string(); }

	MainWindowBase* Controller::mainWindow() const { return m_mainGuard ? m_main : nullptr; }

	DisplayWidgetMulti* Controller::displayWidget() const { return m_displayGuard ? m_disp : nullptr; }

	void Controller::setMainWindow(MainWindowBase* mainWindow)
	{
		m_main = mainWindow;
		m_mainGuard = mainWindow;
	}

	void Controller::setDisplayWidget(DisplayWidgetMulti* display)
	{
		m_disp = display;
		m_displayGuard = display;
	}

	// A cross-cast: Controller itself is no QWidget, so the result depends on the complete
	// object's class.
	QWidget* Controller::widget() { return dynamic_cast<QWidget*>(this); }

	DefaultControllerDecorator* Controller::getDecorator() const { return qobject_cast<DefaultControllerDecorator*>(m_decorator.data()); }

	void Controller::setDecorator(DefaultControllerDecorator* decorator) { m_decorator = decorator; }
}
