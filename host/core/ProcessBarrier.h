#pragma once

namespace Quellmar::Threading
{
	/// Whether this process may use `processWideBarrier`: the kernel has the expedited
	/// process-wide memory barrier and registered the process for it. False under a thread
	/// sanitizer, which does not know the barrier and would take what relies on it for a race.
	///
	/// Locks with a favoured thread rely on it: the favoured thread takes them with plain
	/// stores and loads, and the rare other side passes this barrier, after which either it sees
	/// the favoured thread's store or the favoured thread sees its own (`SignalLock`,
	/// `CallbackGate`).
	bool processBarrierAvailable();

	/// A full memory barrier on every running thread of the process. Ends the process when no form
	/// of it works, since a favoured thread could then not be excluded (only called where
	/// `processBarrierAvailable()` was true).
	void processWideBarrier();
}
