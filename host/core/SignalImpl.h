#pragma once

#include "host/core/Log.h"
#include "host/core/SignalBase.h"
#include "host/core/SignalConnection.h"
#include "host/core/SignalDebouncer.h"
#include "host/core/SignalReceiver.h"
#include "host/core/SignalUseCheck.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quellmar
{
	/// Locking base of the signal template: a recursive lock for thread-safe signals; for
	/// unsynchronised ones the check of their one-thread-at-a-time rule (`SignalUseCheck`), run in
	/// debug and sanitizer builds and compiled out of release builds. The check's mark is a member
	/// in every build, so that a signal (and every class holding one) has the same size and members
	/// whether or not NDEBUG is set: a plug-in built with the other setting than the host's
	/// libraries shares their objects. `operation` names what the caller does, for the check's
	/// report; reads (`lockSignalForReading`) are not checked.
	template<bool threadSafe>
	class SignalMutexProxy;

	template<>
	class SignalMutexProxy<true>
	{
	protected:
		void lockSignal(const char* /*operation*/) const { mutex.lock(); }
		void lockSignalForEmission() const { mutex.lockForEmission(); }
		bool lockSignalForEmissionUnless(const EmissionTurnAway& turnAway) const { return mutex.lockForEmissionUnless(turnAway); }
		void wakeSignalWaiters() const { mutex.wakeWaiters(); }
		void unlockSignal() const { mutex.unlock(); }
		void lockSignalForReading() const { mutex.lock(); }
		void unlockSignalForReading() const { mutex.unlock(); }

		mutable SignalLock mutex;
	};

	template<>
	class SignalMutexProxy<false>
	{
	protected:
#if defined(QUELLMAR_SIGNAL_USE_CHECK)
		void lockSignal(const char* operation) const { useCheck.enter(operation); }
		void lockSignalForEmission() const { useCheck.enter("emit it"); }
		void unlockSignal() const { useCheck.leave(); }
#else
		void lockSignal(const char* /*operation*/) const {}
		void lockSignalForEmission() const {}
		void unlockSignal() const {}
#endif
		/// Nothing to wait for: one thread at a time uses the signal.
		bool lockSignalForEmissionUnless(const EmissionTurnAway& /*turnAway*/) const
		{
			lockSignalForEmission();
			return true;
		}
		void wakeSignalWaiters() const {}
		void lockSignalForReading() const {}
		void unlockSignalForReading() const {}

		/// Unused where the check is compiled out; kept for the layout.
		SignalUseCheck useCheck;
	};

	/// A typed signal: an ordered list of slots called synchronously, on the emitting
	/// thread, in connection order.
	///
	/// With `threadSafe` true every operation runs under a recursive lock, which an
	/// emission holds while all its slots run; a slot may therefore connect, disconnect,
	/// block or emit the same signal, but must not wait for another thread that is about
	/// to use it; a disconnect waits for a call of the slot under way on another thread. With
	/// `threadSafe` false nothing is locked and the owner keeps every use of the signal on one
	/// thread at a time (checked in debug and sanitizer builds, `SignalUseCheck`): a disconnect
	/// then waits for nothing, so such a signal must never be emitted on one thread while
	/// another connects to it or disconnects from it.
	///
	/// The lists are never restructured while an emission walks them: connections made
	/// during an emission wait in `pendingConnections`, disconnected ones only lose their
	/// `connected` flag, and `cleanConnections` settles both once the outermost emission
	/// has ended (and at the other clean-up points: disconnecting a receiver or everything
	/// while no emission runs, and destruction). Both mark the lists as needing clean-up,
	/// so that an emission of an unchanged signal does no clean-up work at all.
	template<bool threadSafe, typename... Args>
	class SignalImpl
		: public SignalBase
		, public SignalDebouncer<SignalImpl<threadSafe, Args...>, Args...>
		, private SignalMutexProxy<threadSafe>
	{
	public:
		using Slot = std::function<void(Args...)>;
		/// A slot that reads the emission's own copy of the arguments in place.
		using BorrowingSlot = std::function<void(const std::decay_t<Args>&...)>;
		struct SlotEntry
		{
			std::shared_ptr<SignalConnection> connection;
			/// Called with a copy of the arguments of its own (the last entry gets the
			/// emission's copy moved); empty for a borrowing entry.
			Slot slot;
			/// Called with references to the emission's own copy; empty unless the slot
			/// takes every argument by const reference.
			BorrowingSlot borrowingSlot;
		};
		using ArgumentTuple = std::tuple<Args...>;
		static constexpr bool isThreadSafe = threadSafe;

		SignalImpl() = default;
		/// A copy is a new signal without connections.
		SignalImpl(const SignalImpl&)
			: SignalImpl()
		{
		}
		/// Assignment keeps this signal's own connections.
		SignalImpl& operator=(const SignalImpl&) { return *this; }
		~SignalImpl() override;

		/// Connects a slot; `receiver` may be null. The receiver, if any, is given a
		/// share of the handle. An empty slot gives an empty handle and changes nothing.
		std::shared_ptr<SignalConnection> connect(const SignalReceiver* receiver, Slot slot) const;

		/// Connects a slot without a receiver; the returned handle is the caller's way
		/// to end the connection (dropping it does not disconnect).
		std::shared_ptr<SignalConnection> connect(Slot slot) const { return connect(nullptr, std::move(slot)); }

		/// Connects a member function of a receiver. A null receiver gives an empty handle.
		template<typename T, typename C>
		std::shared_ptr<SignalConnection> connect(const T* receiver, void (C::*member)(Args...)) const
		{
			static_assert(std::is_base_of<SignalReceiver, T>::value, "The receiver must derive from SignalReceiver");
			static_assert(std::is_base_of<C, T>::value, "The member function must belong to the receiver's class");
			if (!receiver)
				return {};
			T* object = const_cast<T*>(receiver);
			return connect(static_cast<const SignalReceiver*>(receiver),
						   Slot([object, member](Args... args) { (object->*member)(std::forward<Args>(args)...); }));
		}

		template<typename T, typename C>
		std::shared_ptr<SignalConnection> connect(const T* receiver, void (C::*member)(Args...) const) const
		{
			static_assert(std::is_base_of<SignalReceiver, T>::value, "The receiver must derive from SignalReceiver");
			static_assert(std::is_base_of<C, T>::value, "The member function must belong to the receiver's class");
			if (!receiver)
				return {};
			return connect(static_cast<const SignalReceiver*>(receiver),
						   Slot([receiver, member](Args... args) { (receiver->*member)(std::forward<Args>(args)...); }));
		}

		/// Connects a member function that takes every argument by const reference: it reads
		/// the emission's own copy of the arguments, and no copy is made for it. (Where the
		/// signal's arguments are such references already, the overloads above take it.)
		template<typename T, typename C, typename Member = void (C::*)(const std::decay_t<Args>&...),
				 std::enable_if_t<!std::is_same<Member, void (C::*)(Args...)>::value, int> = 0>
		std::shared_ptr<SignalConnection> connect(const T* receiver, void (C::*member)(const std::decay_t<Args>&...)) const
		{
			static_assert(std::is_base_of<SignalReceiver, T>::value, "The receiver must derive from SignalReceiver");
			static_assert(std::is_base_of<C, T>::value, "The member function must belong to the receiver's class");
			if (!receiver)
				return {};
			T* object = const_cast<T*>(receiver);
			return connectBorrowing(static_cast<const SignalReceiver*>(receiver),
									BorrowingSlot([object, member](const std::decay_t<Args>&... args) { (object->*member)(args...); }));
		}

		/// Calls every connected, unblocked slot in connection order. Does nothing while
		/// the signal is blocked, or when emitted from inside one of its own slots whose
		/// connection is still connected and unblocked. An exception from a slot ends
		/// the emission and reaches the caller; the signal stays usable.
		///
		/// The emission keeps its own copy of value arguments, so that nothing a slot does
		/// to what the caller passed reaches the later slots. A slot taking a value gets one
		/// of its own: a copy, or the emission's copy moved when it is the last entry. A
		/// member function taking const references reads the emission's copy in place.
		void emitSignal(Args... args) const;

		/// As `emitSignal`, for an emitter that may be turned away while it waits for another
		/// thread's hold of the signal's lock (a stream's announcement beside its destruction): the
		/// wait gives up once `turnAway.flag` is set. With the lock taken, `enter()` runs first,
		/// before any slot, and the slots run only when it returns true. False when the wait gave up
		/// or `enter` refused: nothing was emitted. A blocked signal, or one emitted from inside
		/// its own slot, emits nothing and answers true, as `emitSignal` does.
		template<typename Enter>
		bool emitSignalUnless(const EmissionTurnAway& turnAway, Enter&& enter, Args... args) const
		{
			if (!this->lockSignalForEmissionUnless(turnAway))
				return false;
			Emission emission(*this);
			if (!std::forward<Enter>(enter)())
				return false;
			if (slotsRunNow())
				emitSignalImpl(emission, args...);
			return true;
		}

		/// Wakes the threads that wait for the signal's lock (`emitSignalUnless`), so that those to
		/// be turned away see it at once.
		void wakeWaiters() const { this->wakeSignalWaiters(); }

		/// Blocks or unblocks the whole signal; returns the previous value.
		bool setBlocked(bool block) override;

		/// Whether the whole signal is blocked.
		bool isBlocked() const;

		/// Disconnects one connection of this signal; returns whether it was connected.
		bool disconnect(SignalConnection* connection) const override;

		/// Disconnects every connection made with this receiver; returns how many were
		/// still connected. A null receiver is refused with a warning (connections made
		/// without a receiver end through their own handles).
		int disconnect(const SignalReceiver* receiver) const;

		/// Disconnects every connection of this signal.
		void disconnectAll() const;

		/// Merges the connections made during an emission and drops the disconnected
		/// ones. Callers hold the mutex and call it only while no emission runs.
		void cleanConnections() const;

		/// Number of slot entries (live and not yet cleaned up), for diagnostics.
		size_t entryCount() const;

	private:
		using Proxy = SignalMutexProxy<threadSafe>;

		class Lock
		{
		public:
			Lock(const SignalImpl& signal, const char* operation)
				: m_signal(signal)
			{
				m_signal.lockSignal(operation);
			}
			~Lock() { m_signal.unlockSignal(); }
			Lock(const Lock&) = delete;
			Lock& operator=(const Lock&) = delete;

		private:
			const SignalImpl& m_signal;
		};

		class ReadLock
		{
		public:
			explicit ReadLock(const SignalImpl& signal)
				: m_signal(signal)
			{
				m_signal.lockSignalForReading();
			}
			~ReadLock() { m_signal.unlockSignalForReading(); }
			ReadLock(const ReadLock&) = delete;
			ReadLock& operator=(const ReadLock&) = delete;

		private:
			const SignalImpl& m_signal;
		};

		/// One emission: holds the mutex (taken before construction) and releases it
		/// last, unless the signal was destroyed from inside the emission, which then
		/// has released it already.
		class Emission : public SignalBase::EmissionFrame
		{
		public:
			explicit Emission(const SignalImpl& signal)
				: m_signal(signal)
			{
				outer = signal.innermostEmission;
				// The destructor takes the frame out again before it goes (or the signal
				// has forgotten it already), so the signal never keeps a dangling frame.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
				signal.innermostEmission = this;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
			}
			~Emission()
			{
				if (!destroyed)
				{
					m_signal.innermostEmission = outer;
					m_signal.unlockSignal();
				}
			}
			Emission(const Emission&) = delete;
			Emission& operator=(const Emission&) = delete;

		private:
			const SignalImpl& m_signal;
		};

		struct ReleasedSlots
		{
			std::vector<SlotEntry> connections;
			std::vector<SlotEntry> pendingConnections;
		};

		void emitSignalImpl(Emission& emission, Args&... args) const;
		/// With the lock held for an emission: whether its slots run. Not while the signal is
		/// blocked; and a slot that emits its own signal again (the nested-emission guard) runs
		/// nothing, unless its own connection has meanwhile been disconnected or blocked.
		bool slotsRunNow() const
		{
			if (blocked)
				return false;
			return !(currentConnection && currentConnection->connected.load() && !currentConnection->blocked.load());
		}
		std::shared_ptr<SignalConnection> connectBorrowing(const SignalReceiver* receiver, BorrowingSlot slot) const;
		std::shared_ptr<SignalConnection> addEntry(const SignalReceiver* receiver, Slot slot, BorrowingSlot borrowingSlot) const;
		void disconnectEntry(SlotEntry& entry) const;
		/// `cleanConnections` when the lists changed since the last clean-up.
		void cleanConnectionsIfNeeded() const
		{
			if (needsCleaning)
				cleanConnections();
		}

		mutable std::vector<SlotEntry> connections;
		mutable std::vector<SlotEntry> pendingConnections;
		mutable SignalConnection* currentConnection = nullptr;
		/// Set when a connection is made during an emission or one is disconnected;
		/// cleared by `cleanConnections`.
		mutable bool needsCleaning = false;
		bool blocked = false;
	};

	template<bool threadSafe, typename... Args>
	SignalImpl<threadSafe, Args...>::~SignalImpl()
	{
		this->lockSignal("destroy it");
		for (SlotEntry& entry : connections)
			disconnectEntry(entry);
		for (SlotEntry& entry : pendingConnections)
			disconnectEntry(entry);

		if (!currentConnection)
			cleanConnections();

		// Emissions of this signal may still run on this thread when a slot destroys
		// its own signal. They must not touch this object again: they get the slot
		// lists (the running slot lives in them) and give up their hold on the mutex.
		std::shared_ptr<void> released;
		if (currentConnection)
		{
			auto lists = std::make_shared<ReleasedSlots>();
			lists->connections = std::move(connections);
			lists->pendingConnections = std::move(pendingConnections);
			released = std::move(lists);
		}
		const int emissions = detachFromEmissions(released);
		if (currentConnection)
		{
			if (emissions > 0)
				QLM_LOG_WARN("Core.Signal", "A signal was destroyed from inside one of its own slots; its slots are released when the emission ends.");
			else
				QLM_LOG_ERROR("Core.Signal", "A signal was destroyed while another thread was emitting it.");
		}
		for (int i = 0; i < emissions; ++i)
			this->unlockSignal();
		this->unlockSignal();
	}

	template<bool threadSafe, typename... Args>
	std::shared_ptr<SignalConnection> SignalImpl<threadSafe, Args...>::connect(const SignalReceiver* receiver, Slot slot) const
	{
		if (!slot)
			return {};
		return addEntry(receiver, std::move(slot), BorrowingSlot());
	}

	template<bool threadSafe, typename... Args>
	std::shared_ptr<SignalConnection> SignalImpl<threadSafe, Args...>::connectBorrowing(const SignalReceiver* receiver, BorrowingSlot slot) const
	{
		if (!slot)
			return {};
		return addEntry(receiver, Slot(), std::move(slot));
	}

	template<bool threadSafe, typename... Args>
	std::shared_ptr<SignalConnection> SignalImpl<threadSafe, Args...>::addEntry(const SignalReceiver* receiver, Slot slot, BorrowingSlot borrowingSlot) const
	{
		Lock lock(*this, "connect to it");
		auto connection = std::make_shared<SignalConnection>(SignalConnection::private_cookie(), *this, receiver);
		SlotEntry entry{connection, std::move(slot), std::move(borrowingSlot)};
		if (currentConnection)
		{
			pendingConnections.push_back(std::move(entry));
			needsCleaning = true;
		}
		else
			connections.push_back(std::move(entry));
		if (receiver)
			receiver->addConnection(connection);
		return connection;
	}

	template<bool threadSafe, typename... Args>
	void SignalImpl<threadSafe, Args...>::emitSignal(Args... args) const
	{
		this->lockSignalForEmission();
		Emission emission(*this);
		if (!slotsRunNow())
			return;
		emitSignalImpl(emission, args...);
	}

	template<bool threadSafe, typename... Args>
	void SignalImpl<threadSafe, Args...>::emitSignalImpl(Emission& emission, Args&... args) const
	{
		SignalConnection* const saved = currentConnection;
		// `connections` does not change while slots of this emission run: connect defers
		// to `pendingConnections` and clean-up waits for the outermost emission.
		SlotEntry* entry = connections.data();
		SlotEntry* const end = entry + connections.size();
		try
		{
			for (; entry != end; ++entry)
			{
				SignalConnection* connection = entry->connection.get();
				if (!connection->connected.load(std::memory_order_relaxed) || connection->blocked.load(std::memory_order_relaxed))
					continue;
				currentConnection = connection;
				// Every slot that takes a value argument gets a value of its own: a copy, or
				// for the last entry the emission's own copy, which nothing reads after it.
				// Borrowing slots only read the emission's copy, which no slot can change.
				if (entry->borrowingSlot)
					entry->borrowingSlot(args...);
				else if (entry + 1 == end)
					entry->slot(std::forward<Args>(args)...);
				else
					entry->slot(args...);
				if (emission.destroyed)
					return;
			}
		}
		catch (...)
		{
			if (!emission.destroyed)
			{
				currentConnection = saved;
				if (!saved)
					cleanConnectionsIfNeeded();
			}
			throw;
		}
		currentConnection = saved;
		if (!saved)
			cleanConnectionsIfNeeded();
	}

	template<bool threadSafe, typename... Args>
	bool SignalImpl<threadSafe, Args...>::setBlocked(bool block)
	{
		Lock lock(*this, "block or unblock it");
		const bool previous = blocked;
		blocked = block;
		return previous;
	}

	template<bool threadSafe, typename... Args>
	bool SignalImpl<threadSafe, Args...>::isBlocked() const
	{
		ReadLock lock(*this);
		return blocked;
	}

	template<bool threadSafe, typename... Args>
	bool SignalImpl<threadSafe, Args...>::disconnect(SignalConnection* connection) const
	{
		if (!connection || connection->signal != this)
			return false;
		Lock lock(*this, "disconnect from it");
		const bool wasConnected = connection->connected.exchange(false);
		if (wasConnected)
		{
			needsCleaning = true;
			if (connection->receiver)
				connection->receiver->removeConnection(connection);
		}
		return wasConnected;
	}

	template<bool threadSafe, typename... Args>
	int SignalImpl<threadSafe, Args...>::disconnect(const SignalReceiver* receiver) const
	{
		if (!receiver)
		{
			// Connections made without a receiver belong to whoever holds their handles;
			// cutting all of them at once would end connections of unrelated callers.
			QLM_LOG_WARN("Core.Signal", "Refused to disconnect a null receiver: connections made without a receiver are ended through their handles.");
			return 0;
		}
		Lock lock(*this, "disconnect from it");
		int count = 0;
		auto disconnectOf = [&](std::vector<SlotEntry>& entries) {
			for (SlotEntry& entry : entries)
			{
				SignalConnection* connection = entry.connection.get();
				if (connection->receiver != receiver)
					continue;
				if (connection->connected.exchange(false))
				{
					needsCleaning = true;
					receiver->removeConnection(connection);
					++count;
				}
			}
		};
		disconnectOf(connections);
		disconnectOf(pendingConnections);
		if (!currentConnection)
			cleanConnections();
		return count;
	}

	template<bool threadSafe, typename... Args>
	void SignalImpl<threadSafe, Args...>::disconnectAll() const
	{
		Lock lock(*this, "disconnect from it");
		for (SlotEntry& entry : connections)
			disconnectEntry(entry);
		for (SlotEntry& entry : pendingConnections)
			disconnectEntry(entry);
		if (!currentConnection)
			cleanConnections();
	}

	template<bool threadSafe, typename... Args>
	void SignalImpl<threadSafe, Args...>::disconnectEntry(SlotEntry& entry) const
	{
		SignalConnection* connection = entry.connection.get();
		if (connection->connected.exchange(false))
		{
			needsCleaning = true;
			if (connection->receiver)
				connection->receiver->removeConnection(connection);
		}
	}

	template<bool threadSafe, typename... Args>
	void SignalImpl<threadSafe, Args...>::cleanConnections() const
	{
		if (!pendingConnections.empty())
		{
			// Allocate before moving anything, so that a failure leaves both lists intact.
			const size_t needed = connections.size() + pendingConnections.size();
			if (needed > connections.capacity())
				connections.reserve(std::max(needed, 2 * connections.capacity()));
			for (SlotEntry& entry : pendingConnections)
				connections.push_back(std::move(entry));
			pendingConnections.clear();
		}

		needsCleaning = false;
		auto isDead = [](const SlotEntry& entry) { return !entry.connection->connected.load(); };
		auto first = std::find_if(connections.begin(), connections.end(), isDead);
		if (first == connections.end())
			return;
		auto out = first;
		for (auto it = std::next(first); it != connections.end(); ++it)
		{
			if (!isDead(*it))
			{
				*out = std::move(*it);
				++out;
			}
		}
		connections.erase(out, connections.end());
	}

	template<bool threadSafe, typename... Args>
	size_t SignalImpl<threadSafe, Args...>::entryCount() const
	{
		ReadLock lock(*this);
		return connections.size() + pendingConnections.size();
	}
}
