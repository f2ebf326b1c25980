#pragma once

#include "host/core/SignalImpl.h"

#include <memory>

class QWidget;

namespace Quellmar
{
	class Data;
	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// Base of the objects that show one kind of data object in the host's views. Handlers are
	/// registered by name with `DataDisplayHandlerFactory`; the display creates one of each when
	/// it meets data that its views cannot show themselves, owns it, and calls the operations
	/// below on the GUI thread. The base handles nothing.
	class DataDisplayHandler
	{
	public:
		virtual ~DataDisplayHandler();

		/// Whether this handler is the one for the data object.
		virtual bool handlesType(const Data* data) const;
		/// Whether the data object can be shown in that view (the view's own type decides).
		virtual bool canBeShownInView(const Data* data, const GUI::View& view) const;
		/// Shows the data object in the view.
		virtual void show(Data* data, GUI::View& view);
		/// Takes the data object out of the view.
		virtual void hide(Data* data, GUI::View& view);
		/// The view is going away: forget it, touch it no more.
		virtual void onViewDeleted(GUI::View& view);
		/// A widget editing how the data object is shown in the view; null when there is none.
		virtual std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const;

		/// Emitted by the handler, on the GUI thread, when a data object it shows changed so that
		/// it fits other views now (an image stream that turned into a volume stream and left its
		/// 2D views): the display that owns the handler offers the object to its views anew, as
		/// it does for new data, once the current event is handled, and forgets the views the
		/// handler can no longer show it in. Data the display did not hand to the handler, or
		/// that is gone by then, is left alone.
		SignalImpl<false, Data*> signalShowRequested;
	};
}
