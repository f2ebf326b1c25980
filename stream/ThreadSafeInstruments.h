#pragma once

#include "host/core/Container.h"
#include "host/core/Flags.h"
#include "host/core/Log.h"
#include "host/tracking/TrackerID.h"
#include "host/tracking/TrackingInstrument.h"

#include <Eigen/Core>

#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quellmar
{
	/// What a change of an instrument store touched; combined into `Flags<InstrumentModification>`.
	enum class InstrumentModification : int
	{
		DataChanged = 1,             ///< pose, quality, time stamp or flags of an instrument were written
		MainInstrumentChanged = 2,   ///< the main instrument was set to another one
		InstrumentsChanged = 4       ///< an instrument was created or removed, or its name or model number changed
	};
	QLM_DECLARE_FLAG_OPERATORS(InstrumentModification)

	/// The payload type of stores whose instruments carry no payload.
	struct UnusedSpecial
	{
	};

	/// The interface of an instrument store: the tracked instruments of one tracking stream,
	/// keyed by instrument ID, with one main instrument and an active flag per instrument.
	///
	/// Every operation is thread-safe and hands out copies. Changing operations return what
	/// changed; the store itself never emits a signal, its owner announces the changes after
	/// the call has returned.
	class ThreadSafeInstrumentsBase
	{
	public:
		using Modification = Flags<InstrumentModification>;
		/// Changes one record in place; called with the record's ID and the record.
		using ModifyFunction = std::function<void(const std::string& id, TrackingInstrument& instrument)>;

		virtual ~ThreadSafeInstrumentsBase() = default;

		/// Copies of every instrument, ordered by ID (byte-wise).
		virtual std::vector<TrackingInstrument> instruments() const = 0;
		/// A copy of the main instrument, if the main ID names one.
		virtual std::optional<TrackingInstrument> mainInstrument() const = 0;
		/// Selects the main instrument by its position in ID order.
		virtual Modification setMain(unsigned int index) = 0;
		/// Selects the main instrument by ID.
		virtual Modification setMainById(const std::string& id) = 0;
		/// The position of the main instrument in ID order (for an empty store: the last
		/// position chosen through `setMain`, or 0).
		virtual unsigned int mainIndex() const = 0;
		/// The ID of the main instrument; empty when there is none.
		virtual std::string mainId() const = 0;
		/// The name of the main instrument; empty when there is none.
		virtual std::string mainName() const = 0;
		/// Sets the active flag of an instrument; reports nothing.
		virtual void setActive(const std::string& id, bool active) = 0;
		/// The active flag of an instrument; false for an unknown ID.
		virtual bool isActive(const std::string& id) const = 0;
		/// Creates an instrument with identity pose, quality 0, time stamp 0 and flags 0.
		/// The first instrument of an empty store becomes the main instrument.
		virtual Modification create(TrackerID id, bool active) = 0;
		/// Creates an instrument under the first free ID made of the prefix and a number (0, 1, 2, ...).
		virtual Modification createWithPrefix(const std::string& prefix, const std::string& name, const std::string& modelNumber, bool active) = 0;
		/// Removes an instrument. Removing the main instrument makes the first remaining one
		/// (in ID order) the main instrument.
		virtual Modification remove(const std::string& id) = 0;
		/// Removes every instrument; the main ID becomes empty.
		virtual Modification clear() = 0;
		/// Resets pose, quality and flags of every instrument and sets the given time stamp.
		virtual Modification prepareUpdate(std::uint64_t timestamp) = 0;
		/// Writes pose, quality, time stamp and flags of one instrument (reported as changed
		/// even when equal); an unknown ID changes nothing.
		virtual Modification update(const std::string& id, const Eigen::Matrix4d& pose, double quality, std::uint64_t timestamp, int flags) = 0;
		/// Runs `fn` on one record under the store's lock and reports what it changed. `fn`
		/// must not call into the store. The ID cannot be changed: such a change is undone. An
		/// exception from `fn` is logged, not passed on; what `fn` changed before is reported.
		virtual Modification modify(const std::string& id, const ModifyFunction& fn) = 0;
		/// Runs `fn` on every record in ID order, as `modify` does, and combines the changes.
		/// A callable that throws ends the walk: the exception is logged and the changes made
		/// so far (the interrupted record's included) are reported.
		virtual Modification modifyAll(const ModifyFunction& fn) = 0;
		/// The number of instruments.
		virtual unsigned int size() const = 0;
		/// A copy of the instrument with that ID, if any.
		virtual std::optional<TrackingInstrument> find(const std::string& id) const = 0;
	};

	namespace Detail
	{
		template <typename T, typename = void>
		struct HasCloneMember : std::false_type
		{
		};
		template <typename T>
		struct HasCloneMember<T, std::void_t<decltype(std::declval<const T&>().clone())>> : std::true_type
		{
		};

		/// A copy of a payload object: through its `clone` member when it has one (a clone of
		/// another dynamic type gives null), else through its copy constructor.
		template <typename T>
		std::unique_ptr<T> cloneSpecial(const T& special)
		{
			if constexpr (HasCloneMember<T>::value)
			{
				auto copy = special.clone();
				using Copy = decltype(copy);
				if constexpr (std::is_pointer_v<Copy>)
				{
					using Pointee = std::remove_pointer_t<Copy>;
					std::unique_ptr<Pointee> owned(copy);
					if constexpr (std::is_convertible_v<Pointee*, T*>)
						return std::unique_ptr<T>(owned.release());
					else if (T* typed = dynamic_cast<T*>(owned.get()))
					{
						owned.release();
						return std::unique_ptr<T>(typed);
					}
					else
						return nullptr;
				}
				else
				{
					using Pointee = typename Copy::element_type;
					if constexpr (std::is_convertible_v<Pointee*, T*>)
						return std::unique_ptr<T>(copy.release());
					else if (T* typed = dynamic_cast<T*>(copy.get()))
					{
						copy.release();
						return std::unique_ptr<T>(typed);
					}
					else
						return nullptr;
				}
			}
			else
				return std::make_unique<T>(special);
		}
	}

	/// The instrument store over the payload type `T` (the "special object" each instrument
	/// may own). With `T` = `UnusedSpecial` no instrument holds a payload and the payload
	/// members are not available.
	///
	/// One plain mutex guards the table for the whole of every public operation, callables
	/// included; callables must therefore work only on what they are given.
	template <typename T>
	class ThreadSafeInstruments : public ThreadSafeInstrumentsBase
	{
		template <typename U>
		using EnableIfPayload = std::enable_if_t<!std::is_same_v<U, UnusedSpecial>, int>;

	public:
		using Special = T;
		/// Changes one record and its payload in place.
		using SpecialModifyFunction = std::function<void(const std::string& id, TrackingInstrument& instrument, T& special)>;

		ThreadSafeInstruments() = default;
		ThreadSafeInstruments(const ThreadSafeInstruments&) = delete;
		ThreadSafeInstruments& operator=(const ThreadSafeInstruments&) = delete;
		/// Does not lock: the owner destroys the store once no other thread can reach it.
		~ThreadSafeInstruments() override = default;

		std::vector<TrackingInstrument> instruments() const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return Container::transformed(m_instrumentMap, [](const auto& entry) { return entry.second.first; });
		}

		std::optional<TrackingInstrument> mainInstrument() const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(m_mainInstrumentId);
			if (it == m_instrumentMap.end())
				return std::nullopt;
			return it->second.first;
		}

		Modification setMain(unsigned int index) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (index == currentMainIndex())
				return {};
			if (index < m_instrumentMap.size())
			{
				m_mainInstrumentIndex = index;
				return setMainByIdImpl(std::next(m_instrumentMap.begin(), index)->first);
			}
			if (m_instrumentMap.empty())
			{
				m_mainInstrumentIndex = index;
				return InstrumentModification::MainInstrumentChanged;
			}
			if (Log::isAccepted(Log::Error, "ThreadSafeInstruments"))
				Log::log(Log::Error, "ThreadSafeInstruments", "Index " + std::to_string(index) + " exceeds size of instruments", "", -1);
			return {};
		}

		Modification setMainById(const std::string& id) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (id == m_mainInstrumentId)
				return {};
			if (m_instrumentMap.count(id) > 0)
				return setMainByIdImpl(id);
			QLM_LOG_ERROR("ThreadSafeInstruments", "setMainById: Instrument with ID " + id + " not found");
			return {};
		}

		unsigned int mainIndex() const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return currentMainIndex();
		}

		std::string mainId() const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_mainInstrumentId;
		}

		std::string mainName() const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(m_mainInstrumentId);
			if (it == m_instrumentMap.end())
				return std::string();
			return it->second.first.id.name();
		}

		void setActive(const std::string& id, bool active) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(id);
			if (it == m_instrumentMap.end())
			{
				QLM_LOG_ERROR("ThreadSafeInstruments", "setActive: Instrument with ID " + id + " not found");
				return;
			}
			it->second.first.active = active;
		}

		bool isActive(const std::string& id) const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(id);
			if (it == m_instrumentMap.end())
			{
				QLM_LOG_ERROR("ThreadSafeInstruments", "isActive: Instrument with ID " + id + " not found");
				return false;
			}
			return it->second.first.active;
		}

		Modification create(TrackerID id, bool active) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return createImpl(std::move(id), nullptr, active);
		}

		Modification createWithPrefix(const std::string& prefix, const std::string& name, const std::string& modelNumber, bool active) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return createImpl(TrackerID(createNextId(prefix), modelNumber, name), nullptr, active);
		}

		Modification remove(const std::string& id) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(id);
			if (it == m_instrumentMap.end())
			{
				QLM_LOG_ERROR("ThreadSafeInstruments", "remove: Instrument with ID " + id + " not found");
				return {};
			}
			m_instrumentMap.erase(it);

			Modification result = InstrumentModification::InstrumentsChanged;
			if (m_instrumentMap.empty())
			{
				m_mainInstrumentIndex = 0;
				result |= setMainByIdImpl(std::string());
			}
			else if (id == m_mainInstrumentId)
				result |= setMainByIdImpl(m_instrumentMap.begin()->first);   // whatever its ID, the empty one included
			return result;
		}

		Modification clear() override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			Modification result;
			if (!m_instrumentMap.empty())
			{
				m_instrumentMap.clear();
				m_mainInstrumentIndex = 0;
				result |= InstrumentModification::InstrumentsChanged;
			}
			result |= setMainByIdImpl(std::string());
			return result;
		}

		Modification prepareUpdate(std::uint64_t timestamp) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			bool changed = false;
			for (auto& entry : m_instrumentMap)
			{
				TrackingInstrument& instrument = entry.second.first;
				const TrackingInstrument before = instrument;
				instrument.pose.setIdentity();
				instrument.quality = 0.0;
				instrument.timestamp = timestamp;
				instrument.flags = 0;
				if (instrument != before)
					changed = true;
			}
			return changed ? Modification(InstrumentModification::DataChanged) : Modification();
		}

		Modification update(const std::string& id, const Eigen::Matrix4d& pose, double quality, std::uint64_t timestamp, int flags) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(id);
			if (it == m_instrumentMap.end())
				return {};
			TrackingInstrument& instrument = it->second.first;
			instrument.pose = pose;
			instrument.quality = quality;
			instrument.timestamp = timestamp;
			instrument.flags = flags;
			return InstrumentModification::DataChanged;
		}

		Modification modify(const std::string& id, const ModifyFunction& fn) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(id);
			if (it == m_instrumentMap.end())
				return {};
			TrackingInstrument& instrument = it->second.first;
			const TrackingInstrument before = instrument;
			runCallable("modify", it->first, [&] { fn(id, instrument); });
			return checkInstrumentModification(instrument, before);
		}

		Modification modifyAll(const ModifyFunction& fn) override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			Modification result;
			for (auto& entry : m_instrumentMap)
			{
				TrackingInstrument& instrument = entry.second.first;
				const TrackingInstrument before = instrument;
				const bool completed = runCallable("modifyAll", entry.first, [&] { fn(entry.first, instrument); });
				result |= checkInstrumentModification(instrument, before);
				if (!completed)
					break;
			}
			return result;
		}

		unsigned int size() const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return static_cast<unsigned int>(m_instrumentMap.size());
		}

		std::optional<TrackingInstrument> find(const std::string& id) const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(id);
			if (it == m_instrumentMap.end())
				return std::nullopt;
			return it->second.first;
		}

		/// \name Payload members (not for `UnusedSpecial`)
		/// @{

		/// As the plain form; the new instrument owns `special`. Note the argument order.
		template <typename U = T, EnableIfPayload<U> = 0>
		Modification createWithPrefix(const std::string& prefix, const std::string& name, std::unique_ptr<T> special, const std::string& modelNumber, bool active)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return createImpl(TrackerID(createNextId(prefix), modelNumber, name), std::move(special), active);
		}

		/// As the plain form, with the instrument's payload as third argument. An instrument
		/// without payload is refused with a logged error and `fn` is not run.
		template <typename U = T, EnableIfPayload<U> = 0>
		Modification modify(const std::string& id, const SpecialModifyFunction& fn)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_instrumentMap.find(id);
			if (it == m_instrumentMap.end())
				return {};
			if (!it->second.second)
			{
				QLM_LOG_ERROR("ThreadSafeInstruments", "modify: Special object for instrument with ID " + id + " does not exist");
				return {};
			}
			TrackingInstrument& instrument = it->second.first;
			T& special = *it->second.second;
			const TrackingInstrument before = instrument;
			runCallable("modify", it->first, [&] { fn(id, instrument, special); });
			return checkInstrumentModification(instrument, before);
		}

		/// As the plain form over the instruments that have a payload; the others are skipped
		/// with a logged error each.
		template <typename U = T, EnableIfPayload<U> = 0>
		Modification modifyAll(const SpecialModifyFunction& fn)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			Modification result;
			for (auto& entry : m_instrumentMap)
			{
				if (!entry.second.second)
				{
					QLM_LOG_ERROR("ThreadSafeInstruments", "modifyAll: Special object for instrument with ID " + entry.first + " does not exist");
					continue;
				}
				TrackingInstrument& instrument = entry.second.first;
				T& special = *entry.second.second;
				const TrackingInstrument before = instrument;
				const bool completed = runCallable("modifyAll", entry.first, [&] { fn(entry.first, instrument, special); });
				result |= checkInstrumentModification(instrument, before);
				if (!completed)
					break;
			}
			return result;
		}

		/// Copies of every payload by instrument ID (null where an instrument has none).
		template <typename U = T, EnableIfPayload<U> = 0>
		std::map<std::string, std::unique_ptr<T>> getAllSpecials() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			std::map<std::string, std::unique_ptr<T>> result;
			for (const auto& entry : m_instrumentMap)
				result.emplace(entry.first, entry.second.second ? Detail::cloneSpecial<T>(*entry.second.second) : std::unique_ptr<T>());
			return result;
		}
		/// @}

	private:
		using Entry = std::pair<TrackingInstrument, std::unique_ptr<T>>;

		/// The first free ID of the form prefix + n, n = 0, 1, 2, ... Caller holds the mutex.
		std::string createNextId(const std::string& prefix) const
		{
			for (std::uint32_t n = 0;; ++n)
			{
				std::string candidate = prefix + std::to_string(n);
				if (m_instrumentMap.count(candidate) == 0)
					return candidate;
			}
		}

		/// Caller holds the mutex.
		Modification createImpl(TrackerID id, std::unique_ptr<T> special, bool active)
		{
			const std::string key = id.ID();
			if (m_instrumentMap.count(key) > 0)
			{
				QLM_LOG_ERROR("ThreadSafeInstruments", "create: Instrument with ID " + key + " already exists");
				return {};
			}
			TrackingInstrument instrument;
			instrument.id = std::move(id);
			instrument.pose.setIdentity();
			instrument.quality = 0.0;
			instrument.timestamp = 0;
			instrument.flags = 0;
			instrument.active = active;
			m_instrumentMap.emplace(key, Entry(std::move(instrument), std::move(special)));

			Modification result = InstrumentModification::InstrumentsChanged;
			if (m_instrumentMap.size() == 1)
				result |= setMainByIdImpl(key);
			return result;
		}

		/// Sets the main ID and remembers its position. Caller holds the mutex.
		Modification setMainByIdImpl(const std::string& id)
		{
			if (id == m_mainInstrumentId)
				return {};
			m_mainInstrumentId = id;
			m_mainInstrumentIndex = positionOf(id);
			return InstrumentModification::MainInstrumentChanged;
		}

		/// The number of entries before `id` in ID order; the entry count for an unknown ID.
		unsigned int positionOf(const std::string& id) const
		{
			auto it = m_instrumentMap.find(id);
			return static_cast<unsigned int>(std::distance(m_instrumentMap.begin(), it));
		}

		/// The main instrument's current position; the remembered one when the main ID names
		/// no entry. Caller holds the mutex.
		unsigned int currentMainIndex() const
		{
			if (m_instrumentMap.count(m_mainInstrumentId) > 0)
				return positionOf(m_mainInstrumentId);
			return m_mainInstrumentIndex;
		}

		/// Classifies what a callable changed; an ID change is undone. Caller holds the mutex.
		Modification checkInstrumentModification(TrackingInstrument& current, const TrackingInstrument& before) const
		{
			if (current.id.ID() != before.id.ID())
			{
				QLM_LOG_ERROR("ThreadSafeInstruments", "ID must not be modified. TrackingInstrument is reset to state before modification");
				current = before;
				return {};
			}
			Modification result;
			if (current.id.name() != before.id.name() || current.id.modelNumber() != before.id.modelNumber())
				result |= InstrumentModification::InstrumentsChanged;
			bool dataChanged = current.timestamp != before.timestamp || current.quality != before.quality || current.flags != before.flags;
			for (int i = 0; i < 16 && !dataChanged; ++i)
				dataChanged = current.pose.data()[i] != before.pose.data()[i];
			if (dataChanged)
				result |= InstrumentModification::DataChanged;
			return result;
		}

		/// Runs a caller's callable; an exception is logged and reported as false, so that the
		/// changes made so far are still classified and announced.
		template <typename F>
		static bool runCallable(const char* operation, const std::string& id, F&& call)
		{
			try
			{
				call();
				return true;
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR("ThreadSafeInstruments", std::string(operation) + ": Exception while modifying instrument with ID " + id + ": " + e.what());
			}
			catch (...)
			{
				QLM_LOG_ERROR("ThreadSafeInstruments", std::string(operation) + ": Unknown exception while modifying instrument with ID " + id);
			}
			return false;
		}

		mutable std::mutex m_mutex;
		std::map<std::string, Entry> m_instrumentMap;
		std::string m_mainInstrumentId;
		unsigned int m_mainInstrumentIndex = 0;
	};

	extern template class ThreadSafeInstruments<UnusedSpecial>;
}
