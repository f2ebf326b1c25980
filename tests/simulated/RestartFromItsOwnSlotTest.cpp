// A stream stopped and started again, or restarted, from a slot of its own records goes on: the
// records come again and the stream stays Running, for every stream that produces on its worker
// (or, for a processing stream, inside its input's emission), and for each way of asking.

#include "host/gl/ContextManager.h"
#include "processing/BasicProcessingStream.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakeImageTrackingStreamGroup.h"
#include "simulated/FakePolyDataStream.h"
#include "simulated/FakeTrackingStream.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/ProcessingChain.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace restart_from_own_slot
{
	/// How the slot asks for the new start.
	enum class Form
	{
		StopAndStartUnwaited,   ///< `stopAsync(); startAsync();`
		StopAndStartWaited,     ///< both futures waited for
		Restart                 ///< `restart()`
	};

	/// The stream the slot restarts, and what feeds it (declared first: destroyed after it).
	struct Subject
	{
		std::unique_ptr<Stream> source;
		std::unique_ptr<Stream> middle;
		std::unique_ptr<Stream> stream;
	};

	struct RestartCase
	{
		std::string name;
		std::function<Subject()> make;
		Form form;
		bool needsOpenGl = false;
	};

	std::ostream& operator<<(std::ostream& out, const RestartCase& row) { return out << row.name; }

	Subject images()
	{
		Subject s;
		s.stream = Quellmar::Test::fastFakeImages();
		return s;
	}

	Subject polyData()
	{
		auto stream = std::make_unique<FakePolyDataStream>();
		stream->fps.setValue(100);
		Subject s;
		s.stream = std::move(stream);
		return s;
	}

	Subject tracking()
	{
		auto stream = std::make_unique<FakeTrackingStream>("tracker");
		stream->fps.setValue(200.0);
		stream->addDevice(FakeTrackingStream::OscillatingDevice::createDefault());
		Subject s;
		s.stream = std::move(stream);
		return s;
	}

	/// A processing stream over the simulated one or, `chained`, over another processing stream:
	/// the requests pass along the chain to the simulated stream.
	Subject processing(bool chained)
	{
		Quellmar::Test::ProcessingChain chain = Quellmar::Test::processingOverFakeImages(chained);
		Subject s;
		s.source = std::move(chain.source);
		s.middle = std::move(chain.middle);
		s.stream = std::move(chain.stream);
		return s;
	}

	Subject group()
	{
		Subject s;
		s.stream = std::make_unique<FakeImageTrackingStreamGroup>();
		return s;
	}

	bool restartIn(Form form, Stream& stream)
	{
		switch (form)
		{
			case Form::StopAndStartUnwaited:
				stream.stopAsync();
				stream.startAsync();
				return true;
			case Form::StopAndStartWaited:
			{
				const bool stopped = stream.stopAsync().get();
				const bool started = stream.startAsync().get();
				return stopped && started;
			}
			case Form::Restart:
				return stream.restart();
		}
		return false;
	}

	std::vector<RestartCase> cases()
	{
		struct Maker
		{
			const char* name;
			std::function<Subject()> make;
			bool needsOpenGl;
		};
		const std::vector<Maker> makers = {{"FakeImageStream", images, false},
			{"FakePolyDataStream", polyData, false},
			{"FakeTrackingStream", tracking, false},
			{"ProcessingStreamOverFakeImageStream", [] { return processing(false); }, false},
			{"ProcessingStreamOverProcessingStream", [] { return processing(true); }, false},
			{"FakeImageTrackingStreamGroup", group, true}};
		const std::vector<std::pair<const char*, Form>> forms = {
			{"StopAndStartUnwaited", Form::StopAndStartUnwaited}, {"StopAndStartWaited", Form::StopAndStartWaited}, {"Restart", Form::Restart}};
		std::vector<RestartCase> rows;
		for (const Maker& maker : makers)
			for (const auto& form : forms)
				rows.push_back({std::string(maker.name) + form.first, maker.make, form.second, maker.needsOpenGl});
		return rows;
	}

	class RestartedFromItsOwnDataSlot : public ::testing::TestWithParam<RestartCase>
	{
	};

	TEST_P(RestartedFromItsOwnDataSlot, EmitsAgainAndStaysRunning)
	{
		const RestartCase& row = GetParam();
		if (row.needsOpenGl && !GL::ContextManager::get().isAvailable())
			GTEST_SKIP() << "OpenGL is not available";
		LogCapture log;
		// Declared before the stream, which they outlive.
		std::atomic<int> frames{0};
		std::atomic<bool> restarted{false};
		std::atomic<bool> restartResult{false};
		std::atomic<int> afterRestart{0};
		Subject subject = row.make();
		Stream& stream = *subject.stream;
		stream.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (restarted.load())
			{
				++afterRestart;
				return;
			}
			if (frames.fetch_add(1) != 0)
				return;
			restartResult = restartIn(row.form, stream);
			restarted = true;
		});

		ASSERT_TRUE(stream.startAsync().get());
		ASSERT_TRUE(waitFor([&] { return restarted.load(); }, 30s)) << "the first record came and the slot's restart returned";
		EXPECT_TRUE(restartResult.load()) << "the requests made in the slot succeeded";
		EXPECT_TRUE(waitFor([&] { return afterRestart.load() >= 3; }, 30s)) << "records come again after the restart; state " << Stream::stateToString(stream.currentState());
		EXPECT_EQ(stream.currentState(), Stream::Running);

		EXPECT_TRUE(stream.stopAsync().get());
		EXPECT_TRUE(log.atLeastBesidesBacklog(Log::Error).empty()) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Streams, RestartedFromItsOwnDataSlot, ::testing::ValuesIn(cases()),
		[](const ::testing::TestParamInfo<RestartCase>& info) { return info.param.name; });
}
