#pragma once

#include "host/gui/ViewObject.h"

#include <memory>

class QMouseEvent;

namespace Quellmar::GUI
{
	class Manipulator;

	/// A view object that takes mouse input: the view offers it presses, moves and releases
	/// (last added first) until one accepts. Not owned by the view; whoever adds it removes it
	/// before destroying it. Used on the GUI thread.
	///
	/// It either handles the mouse itself (subclasses overriding the mouse operations) or wraps
	/// a GL object of a view (a mesh, a point cloud, ...): it then draws that object while the
	/// object is visible and lends its mouse input to its manipulator, if any. Without a
	/// manipulator it takes no presses.
	class InteractiveObject : public ViewObject
	{
	public:
		/// An object that handles the mouse itself.
		InteractiveObject();
		/// Wraps `glObject` (may be null) with `manipulator` (may be null; not owned). With
		/// `ownsGlObject` the wrapper destroys the GL object with itself.
		InteractiveObject(ViewObject* glObject, Manipulator* manipulator, bool ownsGlObject);
		~InteractiveObject() override;
		InteractiveObject(const InteractiveObject&) = delete;
		InteractiveObject& operator=(const InteractiveObject&) = delete;

		/// The wrapped GL object, or null.
		ViewObject* glObject() const { return m_glObject; }
		/// The manipulator that moves the object, or null.
		Manipulator* manipulator() const { return m_manipulator; }
		bool ownsGlObject() const { return static_cast<bool>(m_ownedGlObject); }

		/// Draws the wrapped GL object while it is visible.
		void paint(QPainter& painter, const View& view) const override;
		/// The wrapped GL object's bounds while it is visible; empty otherwise.
		Geometry::AlignedBox bounds() const override;

		/// True when the object takes the press; it then gets the moves and the release.
		/// The base hands the events to the manipulator (no manipulator: not taken).
		virtual bool mousePress(QMouseEvent* event, View& view);
		virtual void mouseMove(QMouseEvent* event, View& view);
		virtual void mouseRelease(QMouseEvent* event, View& view);

	private:
		ViewObject* m_glObject = nullptr;
		Manipulator* m_manipulator = nullptr;
		std::unique_ptr<ViewObject> m_ownedGlObject;
	};

	/// Something that moves a wrapped GL object by mouse input (see `InteractiveObject`).
	class Manipulator
	{
	public:
		virtual ~Manipulator();
		/// True when the manipulator takes the press on the object.
		virtual bool mousePress(QMouseEvent* event, View& view, ViewObject& object) = 0;
		virtual void mouseMove(QMouseEvent* event, View& view, ViewObject& object) = 0;
		virtual void mouseRelease(QMouseEvent* event, View& view, ViewObject& object) = 0;
	};
}

namespace Quellmar
{
	/// An `InteractiveObject` around a GL object of type `G`, moved by a manipulator of type `M`.
	template <typename G, typename M>
	class Interactive : public GUI::InteractiveObject
	{
	public:
		Interactive(G* glObject, M* manipulator, bool ownsGlObject)
			: InteractiveObject(glObject, manipulator, ownsGlObject)
		{
		}

		G* typedGlObject() const { return static_cast<G*>(glObject()); }
		M* typedManipulator() const { return static_cast<M*>(manipulator()); }
	};
}
