/*
 * Keeps a selection and its focus behind a mutex and emits the change signal once the lock is
 * released, and only when the stored value really differs.
 */
#include "host/image/Selectable.h"

namespace Quellmar
{
	Selectable::Selectable() = default;

	Selectable::Selectable(const Selectable& other)
		: m_selection(other.selection())
	{
	}

	Selectable& Selectable::operator=(const Selectable& other)
	{
		// Goes through setSelection so that listeners of this object hear of the change.
		if (this != &other)
			setSelection(other.selection());
		return *this;
	}

	Selectable::~Selectable() = default;

	Selection Selectable::selection() const
	{
		std::lock_guard<std::mutex> lock(m_selectionMutex);
		return m_selection;
	}

	int Selectable::focus() const
	{
		std::lock_guard<std::mutex> lock(m_selectionMutex);
		return m_selection.focus();
	}

	void Selectable::setSelection(const Selection& selection)
	{
		{
			std::lock_guard<std::mutex> lock(m_selectionMutex);
			if (m_selection == selection)
				return;
			m_selection = selection;
		}
		// Emitted outside the block above: a listener calling selection() would otherwise block on
		// the non-recursive mutex.
		signalSelectionChanged.emitSignal();
	}

	void Selectable::setFocus(int index)
	{
		{
			std::lock_guard<std::mutex> lock(m_selectionMutex);
			if (m_selection.focus() == index)
				return;
			m_selection.setFocus(index);
		}
		signalSelectionChanged.emitSignal();
	}
}
