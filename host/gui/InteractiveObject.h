#pragma once

#include "host/gui/ViewObject.h"

class QMouseEvent;

namespace Quellmar::GUI
{
	/// A view object that takes mouse input: the view offers it presses, moves and releases
	/// (last added first) until one accepts. Not owned by the view; whoever adds it removes it
	/// before destroying it. Used on the GUI thread.
	class InteractiveObject : public ViewObject
	{
	public:
		~InteractiveObject() override;

		/// True when the object takes the press; it then gets the moves and the release.
		virtual bool mousePress(QMouseEvent* event, View& view) = 0;
		virtual void mouseMove(QMouseEvent* event, View& view) = 0;
		virtual void mouseRelease(QMouseEvent* event, View& view) = 0;
	};
}
