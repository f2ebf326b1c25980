// Panels opened and closed while their algorithm calls back on a thread of its own. The table
// (PanelLifetimeRows.cpp) holds a row for every algorithm of the registry, its panel made as the main
// window makes it, and rows for the panels only library callers make; the algorithm's thread
// emits as its real use does (a frame of its stream, a message on its connection), or emits the
// algorithm's two signals as a worker that sets a parameter does, in a tight loop, while the GUI
// thread makes panels and deletes them again, or makes one while it emits. A panel must never be
// called before it is whole, nor while or after its own part is destroyed, nor post to something
// freed (the sanitizer builds see either as a race or a use after free, and the debug builds see an
// unsynchronised signal heard across threads). And a parameter set on a worker while panels come
// and go reaches the panel that stays, which shows the new value.
#include "PanelLifetimeRows.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/core/Log.h"
#include "host/core/Parameter.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "support/GuiTestApp.h"
#include "support/TestPaths.h"
#include "support/TestWait.h"

#include <QApplication>
#include <QEvent>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace Quellmar;
using Quellmar::PanelLifetime::Row;
using Quellmar::PanelLifetime::Subject;

namespace PanelLifetimeGuiTests
{
	constexpr int kPanelRounds = 200;

	AlgorithmController* genericPanel(Algorithm* algorithm) { return new WholePanel<DefaultAlgorithmController>(algorithm); }

	/// Keeps the algorithms' information messages (a latency test per turn) out of the output.
	class QuietLog
	{
	public:
		QuietLog()
			: m_level(Log::globalLevel())
		{
			Log::setGlobalLevel(Log::Warning);
		}
		~QuietLog() { Log::setGlobalLevel(m_level); }

	private:
		Log::Level m_level;
	};

	class PanelLifetimeGui : public ::testing::TestWithParam<Row>
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			PanelLifetime::registerFactories();
		}
		void TearDown() override { FactoryRegistry::get().clear(); }
	};

	/// The algorithm's own thread announcing as fast as it can, until it goes.
	class Announcer
	{
	public:
		explicit Announcer(const Subject& subject)
			: m_thread([this, &subject] {
				Algorithm& algorithm = *subject.algorithm;
				while (!m_stop.load())
				{
					if (subject.announce)
						subject.announce();
					else
					{
						algorithm.signalOutputChanged.emitSignal();
						algorithm.signalParametersChanged.emitSignal();
					}
					m_count.fetch_add(1);
				}
			})
		{
		}
		~Announcer()
		{
			m_stop.store(true);
			m_thread.join();
		}
		long count() const { return m_count.load(); }
		/// Waits until the thread has announced `turns` more times.
		bool waitForMore(long turns) const
		{
			const long from = count();
			return Quellmar::Test::waitFor([&] { return count() >= from + turns; });
		}

	private:
		std::atomic<bool> m_stop{false};
		std::atomic<long> m_count{0};
		std::thread m_thread;
	};

	/// The panel as the main window shows it: made, then initialised.
	std::unique_ptr<AlgorithmController> showPanel(const Row& row, Algorithm* algorithm)
	{
		std::unique_ptr<AlgorithmController> panel(row.panel(algorithm));
		if (panel)
			panel->init();
		return panel;
	}

	TEST_P(PanelLifetimeGui, MadeAndDeleted200TimesWhileItsAlgorithmEmits)
	{
		const Row& row = GetParam();
		QuietLog quiet;
		Subject subject = row.make();
		ASSERT_TRUE(subject.algorithm) << "no input of the table fits " << row.id;
		RecordProperty("emits", subject.emits);
		{
			Announcer announcer(subject);
			ASSERT_TRUE(announcer.waitForMore(1));
			for (int i = 0; i < kPanelRounds; ++i)
			{
				if (subject.resume)
					subject.resume();
				std::unique_ptr<AlgorithmController> panel = showPanel(row, subject.algorithm.get());
				ASSERT_TRUE(panel) << "round " << i;
				QApplication::processEvents();
				panel.reset();
			}
		}
		if (subject.end)
			subject.end();
		// What the panels posted to themselves died with them.
		QApplication::processEvents();
	}

	TEST_P(PanelLifetimeGui, MadeWhileItsAlgorithmEmits)
	{
		const Row& row = GetParam();
		QuietLog quiet;
		Subject subject = row.make();
		ASSERT_TRUE(subject.algorithm) << "no input of the table fits " << row.id;
		std::unique_ptr<AlgorithmController> panel;
		{
			Announcer announcer(subject);
			ASSERT_TRUE(announcer.waitForMore(1));
			panel = showPanel(row, subject.algorithm.get());
			ASSERT_TRUE(panel);
			// The panel hears the algorithm for a while, taking what was posted to it.
			for (int i = 0; i < 20; ++i)
			{
				ASSERT_TRUE(announcer.waitForMore(10));
				QApplication::processEvents();
			}
		}
		QApplication::processEvents();
		panel.reset();
		if (subject.end)
			subject.end();
		QApplication::processEvents();
	}

	INSTANTIATE_TEST_SUITE_P(Rows, PanelLifetimeGui, ::testing::ValuesIn(PanelLifetime::rows()), [](const auto& info) { return info.param.name; });

	/// The index of the first row of the plug-in's chain the algorithm passes; -1 for none.
	int chainRowOf(Algorithm* algorithm)
	{
		const auto& chain = StreamAlgorithmControllerFactory::controllerChain();
		for (size_t i = 0; i < chain.size(); ++i)
			if (chain[i].matches && chain[i].matches(algorithm))
				return static_cast<int>(i);
		return -1;
	}

	/// The class of a panel as it was made (`WholePanel<C>`): C without its namespaces.
	std::string panelClassOf(const AlgorithmController& panel)
	{
		int status = 0;
		std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(panel).name(), nullptr, nullptr, &status), std::free);
		std::string name = status == 0 && demangled ? demangled.get() : typeid(panel).name();
		const std::string whole = "WholePanel<";
		const size_t open = name.find(whole);
		if (open != std::string::npos && name.back() == '>')
			name = name.substr(open + whole.size(), name.size() - open - whole.size() - 1);
		const size_t scope = name.rfind("::", name.find('<'));
		return scope == std::string::npos ? name : name.substr(scope + 2);
	}

	/// The panel classes of the plug-in, read from its sources, independently of the table: each
	/// class declared in a header of the plug-in's folders that derives from AlgorithmController,
	/// directly or through other classes declared in the sources (the host's too).
	std::set<std::string> pluginPanelClasses()
	{
		namespace fs = std::filesystem;
		const std::set<std::string> pluginFolders = {"display", "igtl", "network", "plugin", "processing", "recording", "simulated", "stream", "video"};
		const std::regex declaration(R"(\bclass\s+(?:\w+\s+)?(\w+)(?:\s+final)?\s*:([^{;()]*)\{)");
		const std::regex access(R"(\b(public|protected|private|virtual)\b)");
		std::map<std::string, std::vector<std::string>> basesOf;
		std::set<std::string> inPlugin;
		for (const auto& entry : fs::recursive_directory_iterator(Quellmar::Test::sourceDir()))
		{
			const fs::path relative = fs::relative(entry.path(), Quellmar::Test::sourceDir());
			const std::string folder = relative.begin()->string();
			if (!entry.is_regular_file() || entry.path().extension() != ".h" || (folder != "host" && !pluginFolders.count(folder)))
				continue;
			std::ifstream file(entry.path());
			const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
			for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it)
			{
				const std::string name = (*it)[1];
				std::stringstream bases(std::regex_replace((*it)[2].str(), access, ""));
				for (std::string base; std::getline(bases, base, ',');)
				{
					base = base.substr(0, base.find('<'));
					base.erase(std::remove_if(base.begin(), base.end(), [](unsigned char c) { return std::isspace(c); }), base.end());
					const size_t scope = base.rfind("::");
					basesOf[name].push_back(scope == std::string::npos ? base : base.substr(scope + 2));
				}
				if (pluginFolders.count(folder))
					inPlugin.insert(name);
			}
		}
		std::set<std::string> panels = {"AlgorithmController"};
		for (size_t before = 0; before != panels.size();)
		{
			before = panels.size();
			for (const auto& [name, bases] : basesOf)
				if (std::any_of(bases.begin(), bases.end(), [&](const std::string& base) { return panels.count(base) > 0; }))
					panels.insert(name);
		}
		std::set<std::string> result;
		std::set_intersection(panels.begin(), panels.end(), inPlugin.begin(), inPlugin.end(), std::inserter(result, result.end()));
		return result;
	}

	TEST(PanelLifetimeTable, EveryRegisteredAlgorithmAndEveryPanelClassOfThePluginHasARow)
	{
		Quellmar::Test::guiApp();
		QuietLog quiet;
		const std::vector<Row> rows = PanelLifetime::rows();
		PanelLifetime::registerFactories();
		std::set<std::string> ids;
		std::set<int> chainRows;
		std::set<std::string> madeClasses;
		for (const Row& row : rows)
		{
			Subject subject = row.make();
			EXPECT_TRUE(subject.algorithm) << "no input of the table fits " << row.name;
			EXPECT_FALSE(subject.emits.empty()) << row.name << " does not say which thread its algorithm emits on";
			if (subject.algorithm)
			{
				chainRows.insert(chainRowOf(subject.algorithm.get()));
				std::unique_ptr<AlgorithmController> panel(row.panel(subject.algorithm.get()));
				EXPECT_TRUE(panel) << row.name << " makes no panel";
				if (panel)
					madeClasses.insert(panelClassOf(*panel));
			}
			if (!row.id.empty())
			{
				EXPECT_TRUE(FactoryRegistry::get().algorithmDescriptor(row.id, true)) << "the row " << row.name << " names no registered algorithm";
				EXPECT_TRUE(ids.insert(row.id).second) << row.id << " has two rows";
			}
			if (subject.end)
				subject.end();
		}
		for (const AlgorithmFactory::Descriptor* descriptor : FactoryRegistry::get().algorithmDescriptors())
			EXPECT_EQ(ids.count(descriptor->id), 1u) << descriptor->id << " has no row";
		const auto& chain = StreamAlgorithmControllerFactory::controllerChain();
		for (size_t i = 0; i < chain.size(); ++i)
			EXPECT_EQ(chainRows.count(static_cast<int>(i)), 1u) << "no row makes the panel of row " << i + 1 << " of the plug-in's chain";
		const std::set<std::string> declared = pluginPanelClasses();
		EXPECT_GE(declared.size(), 10u) << "the plug-in's panel classes were not found in " << Quellmar::Test::sourceDir();
		std::string found;
		for (const std::string& panelClass : declared)
			found += (found.empty() ? "" : " ") + panelClass;
		RecordProperty("pluginPanelClasses", found);
		for (const std::string& panelClass : declared)
			EXPECT_EQ(madeClasses.count(panelClass), 1u) << "no row makes a panel of the plug-in's class " << panelClass;
		FactoryRegistry::get().clear();
	}

	/// An algorithm whose worker changes a parameter; as every owner of parameters must, it
	/// serialises its configuration (the worker's change and the panel's reads).
	class WorkerTunedAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
		void configuration(Properties* properties) const override
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			Algorithm::configuration(properties);
		}
		void setLevelFromWorker(int value)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			level.setValue(value);
		}

		Parameter<int> level{"level", 0, this};

	private:
		mutable std::mutex m_mutex;
	};

	TEST(PanelParameterAnnouncements, AParameterSetOnAWorkerWhilePanelsComeAndGoReachesThePanelThatStays)
	{
		Quellmar::Test::guiApp();
		WorkerTunedAlgorithm algorithm;
		std::unique_ptr<AlgorithmController> staying(genericPanel(&algorithm));
		staying->init();
		std::atomic<bool> stop{false};
		std::atomic<int> sets{0};
		std::thread worker([&] {
			for (int v = 1; !stop.load(); v = v % 1000 + 1)
			{
				algorithm.setLevelFromWorker(v);
				sets.fetch_add(1);
			}
			algorithm.setLevelFromWorker(4242);
		});
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sets.load() > 0; }));
		for (int i = 0; i < kPanelRounds; ++i)
		{
			std::unique_ptr<AlgorithmController> panel(genericPanel(&algorithm));
			panel->init();
			QApplication::processEvents();
		}
		stop.store(true);
		worker.join();
		auto* box = staying->widget()->findChild<QSpinBox*>();
		ASSERT_NE(box, nullptr);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] {
			QApplication::processEvents();
			return box->value() == 4242;
		})) << "the panel shows " << box->value();
	}

	/// Counts the calls queued to one object.
	class QueuedCallCounter : public QObject
	{
	public:
		int calls = 0;

	protected:
		bool eventFilter(QObject*, QEvent* event) override
		{
			if (event->type() == QEvent::MetaCall)
				++calls;
			return false;
		}
	};

	TEST(PanelParameterAnnouncements, ManyChangesOnAWorkerQueueOneReloadOfTheForm)
	{
		Quellmar::Test::guiApp();
		WorkerTunedAlgorithm algorithm;
		std::unique_ptr<AlgorithmController> panel(genericPanel(&algorithm));
		panel->init();
		QApplication::processEvents();
		QueuedCallCounter counter;
		QWidget* form = panel->widget();
		form->installEventFilter(&counter);
		std::thread worker([&] {
			for (int v = 1; v <= 1000; ++v)
				algorithm.setLevelFromWorker(v);
		});
		worker.join();
		QApplication::processEvents();
		form->removeEventFilter(&counter);
		EXPECT_EQ(counter.calls, 1) << "one reload for all the changes made meanwhile";
		auto* box = form->findChild<QSpinBox*>();
		ASSERT_NE(box, nullptr);
		EXPECT_EQ(box->value(), 1000);
	}
}
