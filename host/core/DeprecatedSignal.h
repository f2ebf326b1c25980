#pragma once

#include "host/core/SignalBase.h"
#include "host/core/SignalImpl.h"

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Quellmar
{
	namespace Detail
	{
		template<typename Tuple>
		struct DeprecatedSignalConversions;

		template<typename... NewArgs>
		struct DeprecatedSignalConversions<std::tuple<NewArgs...>>
		{
			template<typename... OldArgs>
			using ToNew = std::function<std::tuple<NewArgs...>(OldArgs...)>;
			template<typename... OldArgs>
			using ToOld = std::function<std::tuple<OldArgs...>(std::tuple<NewArgs...>)>;
		};
	}

	/// Gives an existing signal an older slot signature.
	///
	/// The adapter owns no connections and no blocking flag of its own: everything is
	/// done on the wrapped signal, so connections made through the adapter belong to the
	/// wrapped signal (their `signal` is the wrapped one), blocking the adapter blocks
	/// the wrapped signal, and destroying the adapter disconnects every connection of
	/// the wrapped signal. Declare the adapter after the signal it wraps, so that it is
	/// destroyed first.
	///
	/// `conversionToNew` turns old-style arguments into a tuple of new-style ones (used
	/// when emitting through the adapter); `conversionToOld` turns the new-style
	/// arguments into a tuple of old-style ones (used for slots connected through the
	/// adapter). A conversion to references must refer to data the new-style arguments
	/// keep alive.
	template<typename NewSignal, typename... OldArgs>
	class DeprecatedSignal : public SignalBase
	{
	public:
		using NewArgumentTuple = typename NewSignal::ArgumentTuple;
		using OldArgumentTuple = std::tuple<OldArgs...>;
		using ConversionToNew = typename Detail::DeprecatedSignalConversions<NewArgumentTuple>::template ToNew<OldArgs...>;
		using ConversionToOld = typename Detail::DeprecatedSignalConversions<NewArgumentTuple>::template ToOld<OldArgs...>;
		using OldSlot = std::function<void(OldArgs...)>;

		DeprecatedSignal(NewSignal& wrapped, ConversionToNew toNew, ConversionToOld toOld)
			: wrappedSignal(&wrapped)
			, conversionToNew(std::move(toNew))
			, conversionToOld(std::move(toOld))
		{
		}

		DeprecatedSignal(const DeprecatedSignal&) = delete;
		DeprecatedSignal& operator=(const DeprecatedSignal&) = delete;

		~DeprecatedSignal() override { wrappedSignal->disconnectAll(); }

		bool setBlocked(bool block) override { return wrappedSignal->setBlocked(block); }

		bool disconnect(SignalConnection* connection) const override { return wrappedSignal->disconnect(connection); }

		/// Connects an old-style slot to the wrapped signal. An empty slot, or an adapter
		/// without a conversion to the old arguments, gives an empty handle.
		std::shared_ptr<SignalConnection> connect(const SignalReceiver* receiver, OldSlot slot) const
		{
			if (!slot || !conversionToOld)
				return {};
			return wrappedSignal->connect(receiver, makeNewSlot(std::move(slot)));
		}

		std::shared_ptr<SignalConnection> connect(OldSlot slot) const { return connect(nullptr, std::move(slot)); }

		/// Connects an old-style member function of a receiver. A null receiver gives an
		/// empty handle.
		template<typename T, typename C>
		std::shared_ptr<SignalConnection> connect(const T* receiver, void (C::*member)(OldArgs...)) const
		{
			static_assert(std::is_base_of<SignalReceiver, T>::value, "The receiver must derive from SignalReceiver");
			static_assert(std::is_base_of<C, T>::value, "The member function must belong to the receiver's class");
			if (!receiver)
				return {};
			T* object = const_cast<T*>(receiver);
			return connect(static_cast<const SignalReceiver*>(receiver),
						   OldSlot([object, member](OldArgs... args) { (object->*member)(std::forward<OldArgs>(args)...); }));
		}

		/// Emits the wrapped signal with the old-style arguments converted to new ones.
		/// Without a conversion to the new arguments nothing is emitted.
		void emitSignal(OldArgs... args) const
		{
			if (!conversionToNew)
				return;
			std::apply([this](auto&&... newArgs) { wrappedSignal->emitSignal(std::forward<decltype(newArgs)>(newArgs)...); },
					   conversionToNew(std::forward<OldArgs>(args)...));
		}

		NewSignal& wrapped() const { return *wrappedSignal; }

	private:
		template<typename Tuple>
		struct NewSlotMaker;

		template<typename... NewArgs>
		struct NewSlotMaker<std::tuple<NewArgs...>>
		{
			static typename NewSignal::Slot make(const DeprecatedSignal* adapter, OldSlot slot)
			{
				// The adapter disconnects every connection of the wrapped signal before it
				// goes, so the slot never runs after the adapter is gone.
				return [adapter, slot = std::move(slot)](NewArgs... newArgs) {
					std::apply(slot, adapter->conversionToOld(std::tuple<NewArgs...>(std::forward<NewArgs>(newArgs)...)));
				};
			}
		};

		typename NewSignal::Slot makeNewSlot(OldSlot slot) const
		{
			return NewSlotMaker<NewArgumentTuple>::make(this, std::move(slot));
		}

		NewSignal* const wrappedSignal;
		const ConversionToNew conversionToNew;
		const ConversionToOld conversionToOld;
	};
}
