#pragma once

#include "host/core/DataList.h"
#include "host/core/SignalReceiver.h"

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

namespace Quellmar
{
	class DefaultControllerDecorator;
	class DisplayWidgetMulti;
	class MainWindowBase;

	/// Base of every GUI panel of the host: algorithm controllers and data controllers.
	///
	/// A controller knows the main window it was created for and that window's display widget;
	/// both are set by the main window before `init` runs. Controllers that are Qt widgets are
	/// shown by the main window inside a `DefaultControllerDecorator`.
	class Controller : public SignalReceiver
	{
	public:
		/// Where the main window may place a controller's panel.
		enum Location
		{
			LocationNone = 0,   ///< not placed in the main window (the controller is a window of its own)
			LocationLeft = 1,
			LocationRight = 2,
			LocationBottom = 3
		};

		Controller();
		~Controller() override;
		Controller(const Controller&) = delete;
		Controller& operator=(const Controller&) = delete;

		/// Called by the main window once the controller is set up (main window and display known).
		virtual void init() {}

		/// The user selected other data objects / other data became visible. No-ops in the base.
		virtual void onSelectedDataChanged(const DataList& /*selected*/) {}
		virtual void onVisibleDataChanged(const DataList& /*visible*/) {}

		virtual int preferredLocation() const { return LocationLeft; }
		virtual std::vector<int> supportedLocations() const { return {LocationLeft, LocationRight, LocationBottom}; }

		/// The title the main window shows above the panel.
		virtual std::string title() const;

		/// The controller as a Qt widget (controllers are widgets through their most derived
		/// class), or null for a controller without a widget.
		QWidget* widget();

		/// The main window and its display; null when none was set or it was destroyed since.
		MainWindowBase* mainWindow() const;
		DisplayWidgetMulti* displayWidget() const;
		void setMainWindow(MainWindowBase* mainWindow);
		void setDisplayWidget(DisplayWidgetMulti* display);

		/// The decorator that shows the panel in the main window; null while it is not shown.
		DefaultControllerDecorator* getDecorator() const;
		/// Set by the decorator that takes the panel.
		void setDecorator(DefaultControllerDecorator* decorator);

	protected:
		MainWindowBase* m_main = nullptr;
		DisplayWidgetMulti* m_disp = nullptr;

	private:
		QPointer<QWidget> m_decorator;
		QPointer<QWidget> m_mainGuard;      ///< notices the main window's destruction
		QPointer<QWidget> m_displayGuard;
	};
}
