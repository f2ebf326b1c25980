#pragma once

#include "host/core/SignalImpl.h"
#include "host/image/Selection.h"

#include <mutex>

namespace Quellmar
{
	/// Base of data objects whose elements (images, frames, samples) can be selected and focused.
	///
	/// Selection and focus may be read and set from any thread; `signalSelectionChanged` is
	/// emitted on the setting thread after a change, with no lock of the object held.
	class Selectable
	{
	public:
		Selectable();
		/// Copies the selection; no connections.
		Selectable(const Selectable& other);
		Selectable& operator=(const Selectable& other);
		virtual ~Selectable();

		/// A copy of the current selection (with its focus).
		virtual Selection selection() const;
		/// The focused element's index.
		virtual int focus() const;
		/// Replaces the selection and the focus.
		virtual void setSelection(const Selection& selection);
		/// Sets the focused element's index (any int is kept; readers check it against `size`).
		virtual void setFocus(int index);
		/// Number of selectable elements.
		virtual int size() const = 0;

		/// Emitted after the selection or the focus changed.
		SignalImpl<true> signalSelectionChanged;

	private:
		mutable std::mutex m_selectionMutex;
		Selection m_selection;
	};
}
