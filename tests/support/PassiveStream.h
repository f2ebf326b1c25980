#pragma once

#include "stream/Stream.h"

namespace Quellmar::Test
{
	/// A stream of the kind `Base` without a worker whose hooks all succeed: tests and benchmarks
	/// emit on it by hand. Subclasses add emitting helpers and, like every concrete stream, call
	/// closeForDestruction() first in their own destructor when they hold members of their own.
	template <class Base>
	class PassiveStream : public Base
	{
	public:
		using Base::Base;
		~PassiveStream() override { this->closeForDestruction(); }

		Stream::ThreadingMode threadingMode() const override { return Stream::NoWorkerThread; }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		Stream::WorkResult doWork() override { return {}; }
	};

	/// The same, and pausing and resuming succeed too.
	template <class Base>
	class PausablePassiveStream : public PassiveStream<Base>
	{
	public:
		using PassiveStream<Base>::PassiveStream;
		~PausablePassiveStream() override { this->closeForDestruction(); }

	protected:
		bool pauseImpl() override { return true; }
		bool resumeImpl() override { return true; }
	};
}
