#pragma once

// What the benchmarks of GUI-thread work share: an offscreen application, the calling thread's
// CPU time, and an event loop run with a probe for its longest stall.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace Quellmar::Bench
{
	/// Makes the process's application (offscreen unless a platform is set); it lives until exit.
	inline void ensureApplication()
	{
		if (QApplication::instance())
			return;
		setenv("QT_QPA_PLATFORM", "offscreen", 0);
		static int argc = 1;
		static char name[] = "quellmar_bench";
		static char* argv[] = {name, nullptr};
		new QApplication(argc, argv);
	}

	/// CPU time of the calling thread in seconds.
	inline double threadCpuSeconds()
	{
		timespec t{};
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
		return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
	}

	/// Runs the event loop for `seconds` with a 1 ms probe timer; returns the longest gap between
	/// probe ticks in milliseconds.
	inline double runLoop(int seconds)
	{
		QElapsedTimer clock;
		clock.start();
		qint64 last = clock.nsecsElapsed();
		qint64 longest = 0;
		QTimer probe;
		probe.setTimerType(Qt::PreciseTimer);
		QObject::connect(&probe, &QTimer::timeout, [&]() {
			const qint64 now = clock.nsecsElapsed();
			longest = std::max(longest, now - last);
			last = now;
		});
		probe.start(1);
		QEventLoop loop;
		QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
		loop.exec();
		return static_cast<double>(longest) / 1e6;
	}
}
