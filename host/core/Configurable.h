#pragma once

#include "host/core/SignalImpl.h"

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class ParameterBase;
	class Properties;
	class SignalConnection;

	/// Base of every object with a configuration: streams, algorithms, settings, data components.
	///
	/// Parameters register themselves with their owner; the base `configure` and `configuration`
	/// visit exactly the registered parameters, in registration order. Every change of a
	/// registered parameter's value is announced once more on `signalParametersChanged`;
	/// subclasses may also emit it themselves.
	///
	/// A copy starts with no registered parameters and no connections: the copied parameters of
	/// a subclass attach themselves to the copy (`ParameterBase::setParentFromCopy`).
	/// Not thread-safe: the owner keeps all use of the registry and the values on one thread at a
	/// time. `signalParametersChanged` is the exception: it is thread-safe, since a parameter set on
	/// a worker announces itself there while panels connect and disconnect on the GUI thread.
	class Configurable
	{
	public:
		Configurable();
		Configurable(const Configurable& other);
		/// Keeps this object's registered parameters; subclasses assign their parameters themselves.
		Configurable& operator=(const Configurable& other);
		virtual ~Configurable();

		/// Reads every registered parameter from the block. A null block does nothing.
		virtual void configure(const Properties* properties);
		/// Writes every registered parameter into the block. A null block does nothing.
		virtual void configuration(Properties* properties) const;
		/// Gives every registered parameter its default value.
		virtual void configureDefaults();

		/// Adds the parameter at the end of the registry (a parameter registered with another
		/// owner moves here). Null and already registered parameters are ignored.
		void registerParameter(ParameterBase* parameter);
		/// Removes the parameter from the registry; unknown parameters are ignored.
		void unregisterParameter(ParameterBase* parameter);

		/// The registered parameters in registration order.
		std::vector<ParameterBase*> parameters() const;
		/// The registered parameter with that name, or null.
		ParameterBase* parameter(const std::string& name) const;

		/// Emitted after a registered parameter's value changed (and whenever a subclass emits it),
		/// on the thread that changed it. Thread-safe: connecting or disconnecting on another thread
		/// is safe at any moment, and a disconnect waits for a slot under way on another thread.
		SignalImpl<true> signalParametersChanged;

	private:
		friend class ParameterBase;

		/// The copy under construction that corresponds to `source` for a member at the same
		/// place, or null (used by `ParameterBase::setParentFromCopy`).
		static Configurable* copyFor(const Configurable* source, const void* sourceMember, const void* copyMember);

		struct Registration
		{
			ParameterBase* parameter;
			std::shared_ptr<SignalConnection> forward;
		};

		std::vector<Registration> m_parameters;
	};
}
