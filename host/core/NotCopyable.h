#pragma once

namespace Quellmar::Utils
{
	/// Base of classes that must be neither copied nor assigned.
	class NotCopyable
	{
	protected:
		NotCopyable() = default;
		~NotCopyable() = default;

	public:
		NotCopyable(const NotCopyable&) = delete;
		NotCopyable& operator=(const NotCopyable&) = delete;
	};
}
