// Rows of EndedInItsOwnCallbackNet for the exporters and the latency test: the background
// exporter ended from a save's completion function (on its worker), the frame exporter from a
// slot of `signalFrameSaved` (on its notifier), and the latency-measuring algorithm from a slot
// of `signalPeerStarted` (on its connection's I/O thread).

#include "OwnCallbackEnding.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/BackgroundExporter.h"
#include "host/io/BackgroundFrameExporter.h"
#include "network/ConnectionFactory.h"
#include "network/ConnectionLatencyMeasuringAlgorithm.h"
#include "support/TestWait.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace own_callback_io_rows
{
	using namespace std::chrono_literals;
	using namespace Quellmar;
	using namespace Quellmar::Test;

	/// Saves and frames each start queues: the callback keeps coming after the first one.
	constexpr int kJobsPerStart = 8;

	/// A fresh folder for the row's files, removed with the row.
	class Folder
	{
	public:
		Folder()
		{
			char pattern[] = "/tmp/own_callback_io_rows.XXXXXX";
			if (const char* made = ::mkdtemp(pattern))
				m_path = made;
		}
		~Folder()
		{
			std::error_code ignored;
			if (!m_path.empty())
				std::filesystem::remove_all(m_path, ignored);
		}
		std::string file(const std::string& name) const { return m_path + "/" + name; }

	private:
		std::string m_path;
	};

	/// The background exporter, called back by the completion functions of its saves. A caller
	/// ends it by destroying it; a start makes a new one. A completion waits until `start()` has
	/// returned: one that destroyed the exporter earlier would pull it from under the start.
	class BackgroundExporterRow : public CallbackOwner
	{
	public:
		BackgroundExporterRow()
		{
			m_set.setName("US");
			m_set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 8, 8)));
		}
		~BackgroundExporterRow() override { m_exporter.reset(); }

		bool start() override
		{
			m_exporter.reset();
			std::lock_guard<std::mutex> starting(m_starting);
			m_exporter = std::make_unique<BackgroundExporter>();
			for (int i = 0; i < kJobsPerStart; ++i)
				m_exporter->saveAsync({&m_set}, m_folder.file("save" + std::to_string(m_saves++) + ".qlm"), [this](const DataList&) {
					{
						std::lock_guard<std::mutex> started(m_starting);
					}
					callback();
				});
			return true;
		}
		void end() override { m_exporter.reset(); }
		void destroy() override { m_exporter.reset(); }

	private:
		Folder m_folder;
		SharedImageSet m_set;
		int m_saves = 0;
		std::mutex m_starting;
		std::unique_ptr<BackgroundExporter> m_exporter;
	};

	/// The frame exporter, called back by `signalFrameSaved`; ended by finishing its file. A slot
	/// waits until `start()` has returned, as above.
	class FrameExporterRow : public CallbackOwner
	{
	public:
		FrameExporterRow()
			: m_exporter(std::make_unique<BackgroundFrameExporter>())
		{
			for (int i = 0; i < kJobsPerStart; ++i)
				m_frames.push_back(MemImage::create(ImageDescriptor(PixelTypes::UByte, 16, 16)));
			m_exporter->signalFrameSaved.connect([this](int) {
				{
					std::lock_guard<std::mutex> started(m_starting);
				}
				++m_reported;
				callback();
			});
		}
		~FrameExporterRow() override { m_exporter.reset(); }

		bool start() override
		{
			// The last file's notifier reports all its frames before the next file replaces it;
			// it must not be waiting for this start meanwhile.
			if (!waitFor([&] { return m_reported.load() == kJobsPerStart * m_files; }))
				return false;
			std::lock_guard<std::mutex> starting(m_starting);
			if (!m_exporter->initializeFile(nullptr, m_folder.file("frames" + std::to_string(m_files++) + ".bin"), false))
				return false;
			for (const auto& frame : m_frames)
				m_exporter->addFrame(frame.get());
			return true;
		}
		void end() override { m_exporter->finalizeFile(); }
		void destroy() override { m_exporter.reset(); }

	private:
		Folder m_folder;
		std::vector<std::unique_ptr<MemImage>> m_frames;
		int m_files = 0;
		std::atomic<int> m_reported{0};
		std::mutex m_starting;
		std::unique_ptr<BackgroundFrameExporter> m_exporter;
	};

	/// A text connection as a peer that keeps sending one text would make it: its own thread
	/// announces the text (the property "text") every few milliseconds, "count" times (0: until
	/// the connection goes); what is sent is dropped. Destroyed from a slot, it leaves its thread
	/// to end by itself once the slot returns, as the network connections do: the rows below
	/// check the algorithm, not a transport.
	class RepeatingTextConnection : public Network::TypedConnectionBase<std::string>
	{
	public:
		static constexpr const char* kProtocol = "Repeating text";

		RepeatingTextConnection(const std::string& text, int count)
			: m_text(std::make_shared<const std::string>(text))
			, m_count(count)
			, m_thread([this, gone = m_gone] { run(*gone); })
		{
		}
		~RepeatingTextConnection() override
		{
			m_gone->store(true);
			if (m_thread.get_id() == std::this_thread::get_id())
				m_thread.detach();
			else
				m_thread.join();
		}

		void sendMessage(std::string) override {}

		/// True once the thread announced the text "count" times and every slot returned.
		bool done() const { return m_done.load(); }

		/// Adds the protocol to the text registry once.
		static void registerProtocol()
		{
			static std::once_flag once;
			std::call_once(once, [] {
				Network::ConnectionBlueprint<std::string> blueprint;
				blueprint.name = kProtocol;
				blueprint.connectionProperties = [] {
					Properties properties;
					properties.setParam("text", std::string("START"));
					properties.setParam("count", 0);
					return properties;
				};
				blueprint.createConnection = [](const Properties& properties) -> std::unique_ptr<Network::TypedConnectionBase<std::string>> {
					std::string text;
					int count = 0;
					properties.param("text", text);
					properties.param("count", count);
					return std::make_unique<RepeatingTextConnection>(text, count);
				};
				Network::ConnectionFactory<std::string>::instance().registerBlueprint(std::move(blueprint));
			});
		}

	private:
		void run(const std::atomic<bool>& gone)
		{
			// Counted from the first slot on (the handler is connected after the connection is made).
			while (!gone.load() && signalMessageReceived.entryCount() == 0)
				std::this_thread::sleep_for(1ms);
			for (int sent = 0; !gone.load() && (m_count == 0 || sent < m_count); ++sent)
			{
				signalMessageReceived.emitSignal(m_text);
				if (gone.load())
					return;
				std::this_thread::sleep_for(5ms);
			}
			m_done = true;
		}

		const std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
		const std::shared_ptr<const std::string> m_text;
		const int m_count;
		std::atomic<bool> m_done{false};
		std::thread m_thread;
	};

	/// The latency-measuring algorithm on the receiving side of a peer that keeps sending
	/// "START", called back by `signalPeerStarted` on its connection's thread once `start()` has
	/// returned. Ended by stopping the test; a start computes again (a new connection whose
	/// texts arrive).
	class LatencyRow : public CallbackOwner
	{
	public:
		LatencyRow()
		{
			RepeatingTextConnection::registerProtocol();
			m_algorithm = std::make_unique<Network::ConnectionLatencyMeasuringAlgorithm>();
			m_algorithm->connectionProtocol.setValue(RepeatingTextConnection::kProtocol);
			m_algorithm->signalPeerStarted.connect([this] {
				if (m_started)
					callback();
			});
		}
		~LatencyRow() override { m_algorithm.reset(); }

		bool start() override
		{
			m_started = false;
			m_algorithm->compute();
			if (!m_algorithm->connection())
				return false;
			m_started = true;
			return true;
		}
		void end() override { m_algorithm->stop(); }
		void destroy() override { m_algorithm.reset(); }

	private:
		std::atomic<bool> m_started{false};
		std::unique_ptr<Network::ConnectionLatencyMeasuringAlgorithm> m_algorithm;
	};

	template <typename Row>
	CallbackOwnerCase row(const char* name)
	{
		return CallbackOwnerCase{name, [] { return std::unique_ptr<CallbackOwner>(new Row()); }};
	}

	std::vector<CallbackOwnerCase> ioRows()
	{
		return {
			row<BackgroundExporterRow>("BackgroundExporterOnCompletion"),
			row<FrameExporterRow>("FrameExporterFinalizeOnFrameSaved"),
			row<LatencyRow>("LatencyStopOnPeerStarted"),
		};
	}
}

namespace own_callback_io_rows
{
	// A slot of `signalPeerStarted` that stops the test: the handling of that "START" does not
	// start measuring again behind it.
	TEST(LatencyPeerSignals, AStopInASlotOfPeerStartedIsNotUndone)
	{
		RepeatingTextConnection::registerProtocol();
		Network::ConnectionLatencyMeasuringAlgorithm algorithm;
		algorithm.connectionProtocol.setValue(RepeatingTextConnection::kProtocol);
		Properties once = algorithm.protocolProperties();
		once.setParam("count", 1);
		algorithm.setProtocolProperties(once);
		std::atomic<bool> stopped{false};
		algorithm.signalPeerStarted.connect([&] {
			algorithm.stop();
			stopped = true;
		});
		algorithm.compute();
		auto* connection = dynamic_cast<RepeatingTextConnection*>(algorithm.connection());
		ASSERT_NE(connection, nullptr);
		ASSERT_TRUE(waitFor([&] { return connection->done(); }));
		EXPECT_TRUE(stopped.load());
		EXPECT_EQ(algorithm.role(), 1);
		EXPECT_FALSE(algorithm.isMeasuring());
	}
}

namespace Quellmar::Test
{
	INSTANTIATE_TEST_SUITE_P(Io, EndedInItsOwnCallbackNet, ::testing::ValuesIn(own_callback_io_rows::ioRows()), callbackOwnerCaseName);
}
