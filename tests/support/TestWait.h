#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>

namespace Quellmar::Test
{
	/// Polls `condition` until it holds or `timeout` passes; processes Qt events
	/// between polls when an application object exists. Returns the last result.
	inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (true)
		{
			if (QCoreApplication::instance())
				QCoreApplication::processEvents();
			if (condition())
				return true;
			if (std::chrono::steady_clock::now() > deadline)
				return condition();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
}
