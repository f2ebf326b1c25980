#pragma once

namespace Quellmar
{
	template<bool threadSafe, typename... Args>
	class SignalImpl;

	/// Debouncing base of the signal template. Debouncing is never switched on in this
	/// framework, so the base is empty for every signal.
	template<typename Signal, typename... Args>
	class SignalDebouncer
	{
	};

	/// The thread-safe signal without arguments carries two debouncing flags, false from
	/// construction. Nothing sets them; they are kept so the layout stays as documented.
	template<>
	class SignalDebouncer<SignalImpl<true>>
	{
	protected:
		bool m_debounceEnabled = false;
		bool m_emissionPending = false;
	};
}
