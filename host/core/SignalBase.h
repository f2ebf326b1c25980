#pragma once

#include <memory>

namespace Quellmar
{
	class SignalConnection;

	/// Non-template interface of every signal and signal adapter.
	///
	/// `SignalConnection::disconnect` and `SignalBlocker` reach a signal through this
	/// interface only. Copying a signal never copies its connections: a copy starts out
	/// as a new, unconnected signal, and assigning one signal to another leaves the
	/// target's connections as they are.
	class SignalBase
	{
	public:
		SignalBase() = default;
		SignalBase(const SignalBase&) {}
		SignalBase& operator=(const SignalBase&) { return *this; }
		virtual ~SignalBase();

		/// Disconnects one connection made by this signal.
		/// Returns whether the connection was connected until now; false for a null
		/// connection or one made by another signal.
		virtual bool disconnect(SignalConnection* connection) const = 0;

		/// Blocks or unblocks the whole signal; returns the previous value.
		virtual bool setBlocked(bool blocked) = 0;

	protected:
		/// One emission of a signal running on the calling thread.
		///
		/// Emissions register themselves in a per-thread stack so that a signal destroyed
		/// from inside one of its own slots can tell the emissions that still walk it:
		/// they stop touching the signal, keep the released slots alive until they unwind
		/// and leave the (already released) mutex alone.
		class EmissionFrame
		{
		public:
			explicit EmissionFrame(const SignalBase* signal);
			~EmissionFrame();
			EmissionFrame(const EmissionFrame&) = delete;
			EmissionFrame& operator=(const EmissionFrame&) = delete;

			const SignalBase* const signal;
			EmissionFrame* const outer;
			/// Set when the signal was destroyed while this emission ran.
			bool destroyed = false;
			/// The released slot lists, kept until the emission has unwound.
			std::shared_ptr<void> releasedSlots;
		};

		/// Called by a signal's destructor: marks every emission of this signal on the
		/// calling thread as destroyed, hands each the released slot lists and returns
		/// how many there were.
		int detachFromEmissions(const std::shared_ptr<void>& releasedSlots) const;

	private:
		/// The innermost emission running on the calling thread.
		static EmissionFrame*& innermostEmission();
	};
}
