#pragma once

#include "host/core/DataList.h"
#include "host/core/SignalReceiver.h"

#include <QWidget>

#include <memory>
#include <vector>

namespace Quellmar
{
	class GlOverlay;
	class GlView;
}

namespace Quellmar::GUI
{
	class InteractiveObject;
	class InteractiveOverlay;
	class ViewObject;
	class ViewOverlay;

	/// Base of the host's views: a widget showing a list of visible data objects and a list of
	/// further objects that display handlers add.
	///
	/// A visible data object that is deleted leaves the list by itself. Every change of either
	/// list schedules a redraw; `requestUpdate` does so explicitly. Used on the GUI thread.
	class View
		: public QWidget
		, public SignalReceiver
	{
		Q_OBJECT

	public:
		enum Type
		{
			Type2D = 0,
			Type3D = 1
		};

		explicit View(QWidget* parent = nullptr);
		~View() override;

		virtual Type type() const = 0;

		/// Whether this view can show the data object.
		virtual bool canShow(const Data* data) const = 0;

		/// The visible data objects, in the order they were shown.
		const DataList& visibleData() const { return m_visible; }
		/// Replaces the visible data (objects the view cannot show are skipped).
		void setVisibleData(const DataList& data);
		/// Adds one object; false when it is shown already or cannot be shown here.
		bool showData(Data* data);
		/// Removes one object; false when it was not shown.
		bool hideData(const Data* data);

		/// The added objects, in the order they were added.
		const std::vector<ViewObject*>& objects() const { return m_objects; }
		/// Adds an object (not owned); adding it twice changes nothing.
		void addObject(ViewObject* object);
		/// Removes an object; false when it was not added.
		bool removeObject(ViewObject* object);

		/// Adds an object that takes mouse input (drawn like the others, not owned); adding it
		/// twice changes nothing.
		void addInteractiveObject(InteractiveObject* object);
		/// Removes it; false when it was not added. A drag it was taking part in ends.
		bool removeInteractiveObject(InteractiveObject* object);
		const std::vector<InteractiveObject*>& interactiveObjects() const { return m_interactive; }

		/// The view's drawing side for display handlers, or null when it has none.
		virtual GlView* glView() { return nullptr; }
		const GlView* glView() const { return const_cast<View*>(this)->glView(); }

		/// The overlays drawn over the content, in the order they were added.
		const std::vector<ViewOverlay*>& overlays() const { return m_overlays; }
		/// Takes an overlay, placed at `anchor` (0: top left, 1: top right, 2: bottom left,
		/// 3: bottom right) `offset` pixels from that corner. A null overlay, or one already
		/// in a view, is refused (false).
		bool addOverlay(std::unique_ptr<ViewOverlay> overlay, int anchor = 0, int offset = 0);
		/// Hands an overlay of this view back (null when it is not one of the view's).
		std::unique_ptr<ViewOverlay> takeOverlay(ViewOverlay* overlay);

		/// Takes a wrapper placing a `GlOverlay` in this view, inserted at `position` of the
		/// overlay list (drawn after the ones before it; -1 or beyond the end: last). A null
		/// wrapper, one already in a view, or one whose overlay this view shows already, is
		/// refused (false).
		virtual bool addInteractiveOverlay(std::unique_ptr<InteractiveOverlay> overlay, int position = -1);
		/// Hands back the wrapper of this view that places `overlay` (null when there is none).
		virtual std::unique_ptr<InteractiveOverlay> takeInteractiveOverlay(const GlOverlay* overlay);

		/// Schedules a redraw and emits `updateRequested`.
		void requestUpdate();

		/// Number of times the view was painted (for tests and diagnostics).
		int paintCount() const { return m_paintCount; }

	signals:
		/// The visible data changed.
		void visibleDataChanged();
		/// A redraw was requested.
		void updateRequested();

	protected:
		void paintEvent(QPaintEvent* event) override;
		void mousePressEvent(QMouseEvent* event) override;
		void mouseMoveEvent(QMouseEvent* event) override;
		void mouseReleaseEvent(QMouseEvent* event) override;
		/// Draws the view's content; called by `paintEvent`.
		virtual void paintView(QPainter& painter) = 0;

	private:
		void watch(Data* data);
		void onDataDeleted(const Data* data);

		DataList m_visible;
		std::vector<ViewObject*> m_objects;
		std::vector<InteractiveObject*> m_interactive;
		std::vector<ViewOverlay*> m_overlays;   ///< owned
		InteractiveObject* m_grabbed = nullptr;   ///< the object that took the current press
		int m_paintCount = 0;
	};
}
