#pragma once

#include "host/core/SignalImpl.h"
#include "host/gui/InteractiveObject.h"

#include <Eigen/Core>

#include <utility>

class QPointF;
class QRectF;

namespace Quellmar
{
	class SharedImage;

	/// A rectangle drawn over the image of a 2D view whose edges and corners the user drags.
	///
	/// The box is kept as crop offsets of an image: how many pixels are cut away from the lower
	/// (x, y, z) and from the upper end of each axis. It is drawn over the first image the 2D view
	/// shows, mapped with the extent of the image it was last given. Used on the GUI thread.
	class InteractiveCroppingBox : public GUI::InteractiveObject
	{
	public:
		using Offsets = std::pair<Eigen::Vector3i, Eigen::Vector3i>;

		/// A box on `image` (not owned; only its extent is read, here and in `update`).
		InteractiveCroppingBox(const SharedImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
		~InteractiveCroppingBox() override;

		/// Puts the box onto `image` with these offsets (clamped to the image, lower before upper).
		/// Emits no signal.
		void update(const SharedImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
		/// The box as crop offsets of `image`: (lower offsets, upper offsets), clamped to its extent.
		Offsets cropOffsets(const SharedImage* image) const;

		/// The box changed by the user (emitted while dragging and on release).
		SignalImpl<false> signalChanged;

		void paint(QPainter& painter, const GUI::View& view) const override;
		bool mousePress(QMouseEvent* event, GUI::View& view) override;
		void mouseMove(QMouseEvent* event, GUI::View& view) override;
		void mouseRelease(QMouseEvent* event, GUI::View& view) override;

		/// How close (view pixels) a press must be to an edge to take it.
		static constexpr double kGrabDistance = 8.0;

	private:
		enum Edge
		{
			Left = 1,
			Right = 2,
			Top = 4,
			Bottom = 8
		};
		/// Where image pixel corners land in the view: the rectangle of the whole image.
		QRectF imageArea(const GUI::View& view) const;
		QRectF boxArea(const QRectF& image) const;
		bool dragTo(const QPointF& position, const GUI::View& view);

		Eigen::Vector3i m_extent = Eigen::Vector3i::Zero();
		Eigen::Vector3i m_lowerCorner = Eigen::Vector3i::Zero();   ///< first pixel inside
		Eigen::Vector3i m_upperCorner = Eigen::Vector3i::Zero();   ///< first pixel past the box
		int m_dragged = 0;   ///< `Edge` bits being dragged
	};
}
