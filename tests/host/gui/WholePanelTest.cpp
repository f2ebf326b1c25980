// When a panel receives its algorithm's calls: a panel made as `WholePanel` only once its own
// constructor has returned and no longer once its own destructor has begun; a panel made any other
// way never, with an error that says so. The panel here announces from its own constructor and
// destructor, which is where a call would reach a panel that is not whole.
#include "host/algorithm/Algorithm.h"
#include "host/gui/AlgorithmController.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;

namespace WholePanelTests
{
	class Announcing : public Algorithm
	{
	public:
		void compute() override {}
		void announce()
		{
			signalOutputChanged.emitSignal();
			signalParametersChanged.emitSignal();
		}
	};

	/// Records each call with whether its constructor had finished and its destructor not begun.
	class RecordingPanel : public AlgorithmController
	{
	public:
		RecordingPanel(Announcing* algorithm, std::vector<std::string>* calls)
			: AlgorithmController(algorithm)
			, m_announcing(algorithm)
			, m_calls(calls)
		{
			m_announcing->announce();
			m_whole = true;
		}
		~RecordingPanel() override
		{
			m_whole = false;
			m_announcing->announce();
		}
		void onAlgorithmOutputChanged() override { m_calls->push_back(m_whole ? "output" : "output while not whole"); }
		void onAlgorithmParametersChanged() override { m_calls->push_back(m_whole ? "parameters" : "parameters while not whole"); }

	private:
		Announcing* m_announcing;
		std::vector<std::string>* m_calls;
		bool m_whole = false;
	};

	const char* const kNotWhole = "A panel was made without WholePanel: it never receives its algorithm's calls.";

	TEST(WholePanel, APanelReceivesItsAlgorithmsCallsOnlyWhileItIsWhole)
	{
		Announcing algorithm;
		std::vector<std::string> calls;
		Quellmar::Test::LogCapture log;
		{
			WholePanel<RecordingPanel> panel(&algorithm, &calls);
			EXPECT_TRUE(calls.empty()) << "called from within its own constructor";
			algorithm.announce();
			EXPECT_EQ(calls, (std::vector<std::string>{"output", "parameters"}));
		}
		EXPECT_EQ(calls, (std::vector<std::string>{"output", "parameters"})) << "called from within its own destructor";
		algorithm.announce();
		EXPECT_EQ(calls.size(), 2u);
		EXPECT_EQ(log.count(kNotWhole), 0);
	}

	TEST(WholePanel, APanelMadeOtherwiseIsNeverCalledAndSaysSo)
	{
		Announcing algorithm;
		std::vector<std::string> calls;
		Quellmar::Test::LogCapture log;
		auto panel = std::make_unique<RecordingPanel>(&algorithm, &calls);
		algorithm.announce();
		panel.reset();
		EXPECT_TRUE(calls.empty());
		EXPECT_EQ(log.count(Log::Error, "AlgorithmController", kNotWhole), 1);
		// The next panel made as it should be is connected: the mark belongs to one panel only.
		{
			WholePanel<RecordingPanel> whole(&algorithm, &calls);
			algorithm.announce();
		}
		EXPECT_EQ(calls, (std::vector<std::string>{"output", "parameters"}));
		EXPECT_EQ(log.count(kNotWhole), 1);
	}
}
