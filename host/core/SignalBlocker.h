#pragma once

#include <memory>

namespace Quellmar
{
	class SignalBase;
	class SignalConnection;

	/// Keeps a whole signal, or one connection, blocked while the guard exists and
	/// restores the previous blocking state when it goes away.
	class SignalBlocker
	{
	public:
		/// Blocks the whole signal through `SignalBase::setBlocked`.
		explicit SignalBlocker(SignalBase& signal);
		/// Blocks one connection: emissions skip it while the guard exists.
		explicit SignalBlocker(SignalConnection& connection);
		/// As above; a null handle makes a guard that does nothing.
		explicit SignalBlocker(const std::shared_ptr<SignalConnection>& connection);
		~SignalBlocker();

		SignalBlocker(const SignalBlocker&) = delete;
		SignalBlocker& operator=(const SignalBlocker&) = delete;

	private:
		SignalBase* m_signal = nullptr;
		std::shared_ptr<SignalConnection> m_sharedConnection;
		SignalConnection* m_connection = nullptr;
		bool m_previous = false;
	};
}
