// A plug-in library for the demo-host tests. Built three times: as a working plug-in that registers
// test IO algorithms, and as two libraries the loader must refuse.

#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataAnnotationFactory.h"
#include "host/algorithm/PluginAutoRegistrationGuard.h"
#include "host/algorithm/PluginBase.h"
#include "processing/CreateStreamIoAlgorithm.h"
#include "stream/Stream.h"
#include "stream/StreamData.h"

#include <chrono>
#include <memory>

#if defined(QUELLMAR_TEST_PLUGIN_VARIANT_BadMagicPlugin)
#define TEST_PLUGIN_ID "Quellmar.BadMagicPlugin"
// Differs from the working variant in the magic, V1 instead of V2.
#define TEST_PLUGIN_DESCRIPTOR "__QUELLMAR_PLUGIN_V1_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=1"
#elif defined(QUELLMAR_TEST_PLUGIN_VARIANT_OldHostPlugin)
#define TEST_PLUGIN_ID "Quellmar.OldHostPlugin"
// The magic is right here and the host version differs, 3.2.0 against the 4.4.6 of the working
// variant, so the refusal must come from the version.
#define TEST_PLUGIN_DESCRIPTOR "__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion=3.2.0|buildflags=|pluginversion=1"
#else
#define TEST_PLUGIN_ID "Quellmar.TestPlugin"
#define TEST_PLUGIN_DESCRIPTOR "__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=|pluginversion=1"
#endif

namespace Quellmar::TestPlugin
{
	/// One counter value per frame.
	class CounterFrame : public StreamData
	{
	public:
		CounterFrame(Stream* stream, unsigned long long counter)
			: StreamData(stream)
			, counter(counter)
		{
		}
		// The copy constructor carries over the base class part along with the counter.
		std::unique_ptr<StreamData> clone() const override { return std::make_unique<CounterFrame>(*this); }

		unsigned long long counter;
	};

	/// Emits a counter at "rate" frames per second (default 50) while running.
	class CounterStream : public Stream
	{
	public:
		CounterStream()
			: Stream("Counter Stream")
		{
		}
		// Called here and not left to the base destructor: by then the overrides of this class can
		// no longer be reached through virtual calls.
		~CounterStream() override { closeForDestruction(); }
		Data::Kind kind() const override { return Data::Kind::Stream; }

		void configure(const Properties* p) override
		{
			double rate = 0;
			// A missing, zero, negative or too large rate leaves the current one in place. The
			// lower bound also keeps doWork() from dividing by zero, and 1000 limits the period to
			// no less than 1 ms.
			if (p && p->param("rate", rate) && rate > 0 && rate <= 1000)
				m_rate = rate;
		}
		void configuration(Properties* p) const override
		{
			if (p)
				p->setParam("rate", m_rate.load());
		}

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override
		{
			// The counter is raised before use, so the first frame carries 1. It is not reset on
			// stop or start, so numbering continues over a restart.
			auto frame = std::make_shared<CounterFrame>(this, ++m_counter);
			const auto now = std::chrono::system_clock::now();
			frame->setTimestampArrival(now);
			// The device time is the same instant as the arrival time, in whole milliseconds since
			// the epoch.
			frame->setTimestampDevice(static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
			signalNewData.emitSignal(std::move(frame));
			// The default rate of 50 gives 1 / 50 = 0.02 s, a period of 20 ms. The rate is read
			// anew for each frame, so a change takes effect without a restart.
			const auto period = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(1.0 / m_rate.load()));
			// The clock is read again after the emission, so time spent there adds to the spacing:
			// 5 ms of emission at 50 frames per second puts the next frame about 25 ms after this
			// one.
			return WorkResult{std::chrono::system_clock::now() + period, true};
		}

	private:
		// Atomic because configure() may set it on one thread while doWork() reads it on another.
		// The counter needs no such care, as doWork() alone touches it.
		std::atomic<double> m_rate{50.0};
		unsigned long long m_counter = 0;
	};

	/// A stream whose source never opens.
	class BrokenStream : public CounterStream
	{
	public:
		// The inherited destructor makes the same call again afterwards, so closing has to
		// tolerate being repeated.
		~BrokenStream() override { closeForDestruction(); }

	protected:
		bool openImpl() override { return false; }
	};

	/// A plain algorithm that needs one data object.
	class NeedsInputAlgorithm : public Algorithm
	{
	public:
		void compute() override { setStatus(StatusSuccess); }
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			// Exactly one object of any kind is accepted; an empty list or two objects are
			// refused.
			if (data.size() != 1)
				return false;
			// With a null out the call just answers whether the data fits. Otherwise the caller
			// receives a new object that nothing here keeps track of.
			if (out)
				*out = new NeedsInputAlgorithm();
			return true;
		}
	};

	/// A data controller that fits no data (the test host builds no GUI).
	struct CounterControls
	{
		static bool createCompatible(const DataList&, DataController**) { return false; }
	};

	class TestAlgorithmFactory : public AlgorithmFactory
	{
	public:
		TestAlgorithmFactory()
			: AlgorithmFactory("Test", true)
		{
			registerAlgorithm<CreateStreamIoAlgorithm<CounterStream, true, true>>("CounterStream", "IO;Test;Counter Stream");
			registerAlgorithm<CreateStreamIoAlgorithm<BrokenStream, true, true>>("BrokenStream", "IO;Test;Broken Stream");
			registerAlgorithm<NeedsInputAlgorithm>("NeedsInput", "Test;Needs Input");
		}
	};

	class TestControllerFactory : public AlgorithmControllerFactory
	{
	public:
		TestControllerFactory()
			: AlgorithmControllerFactory("Test", true)
		{
			registerDataController<CounterControls>("Test;Counter Controls");
		}
	};

	class Plugin : public QuellmarLibPlugin
	{
	public:
		std::string author() const override { return "Quellmar Test"; }
		std::string description() const override { return "Test algorithms for the demo host"; }
		int init() override
		{
			// Held as base class pointers because registerFactories() takes the variables
			// themselves, without a move, and a pointer to the derived factory would be a
			// different type.
			std::unique_ptr<AlgorithmFactory> algorithms = std::make_unique<TestAlgorithmFactory>();
			std::unique_ptr<AlgorithmControllerFactory> controllers = std::make_unique<TestControllerFactory>();
			// Stays null, as this plug-in brings no annotations.
			std::unique_ptr<DataAnnotationFactory> annotations;
			registerFactories(algorithms, controllers, annotations);
			return 0;
		}
		static const char* id() { return TEST_PLUGIN_ID; }
	};
}

namespace
{
	// Constructed while the library is being loaded, before the host can call an exported
	// function. It gets the function id() itself, not its result.
	Quellmar::PluginAutoRegistrationGuard g_testPluginGuard(&Quellmar::TestPlugin::Plugin::id);
}

extern "C"
{
	// C linkage keeps the name unmangled for lookup by symbol, and default visibility exports it
	// even when the library is built with hidden symbols. The caller receives a raw pointer to a
	// new object.
	__attribute__((visibility("default"))) Quellmar::PluginBase* quellmarCreatePlugin() { return new Quellmar::TestPlugin::Plugin(); }
	__attribute__((visibility("default"))) const char* quellmarPluginId() { return Quellmar::TestPlugin::Plugin::id(); }
	// A const variable at namespace scope has internal linkage in C++. Declaring it extern first
	// gives the definition below external linkage, without which the loader could not find the
	// symbol.
	__attribute__((visibility("default"))) extern const char* const quellmarPluginDescriptor;
	// Every plug-in library exports this name, and this one is loaded next to the streaming plug-in:
	// a section of its own keeps AddressSanitizer from reporting the shared name as an ODR violation.
	__attribute__((section(".data.rel.ro.quellmar_plugin_descriptor"))) const char* const quellmarPluginDescriptor = TEST_PLUGIN_DESCRIPTOR;
}
