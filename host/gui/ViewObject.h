#pragma once

#include "host/core/AlignedBox.h"

#include <algorithm>

class QPainter;

namespace Quellmar::GUI
{
	class View;

	/// Something drawn into a view besides its visible data (display handlers add them).
	/// Not owned by the view; whoever adds an object removes it before destroying it.
	/// Used on the GUI thread.
	class ViewObject
	{
	public:
		virtual ~ViewObject();

		/// Draws the object into the view; `view` gives the mapping (see `ImageView3D::project`).
		virtual void paint(QPainter& painter, const View& view) const = 0;

		/// The extent of the object in world coordinates (3D views fit their camera to it);
		/// empty by default.
		virtual Geometry::AlignedBox bounds() const { return Geometry::AlignedBox(); }

		bool isVisible() const { return m_visible; }
		void setVisible(bool visible) { m_visible = visible; }

	private:
		bool m_visible = true;
	};

	/// A colour channel in [0, 1] as a byte (rounded, clamped), as view objects paint it.
	inline int colorChannelByte(double value) { return std::clamp(static_cast<int>(value * 255.0 + 0.5), 0, 255); }
}
