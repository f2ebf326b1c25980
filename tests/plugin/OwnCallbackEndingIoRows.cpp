// Rows of EndedInItsOwnCallbackNet for the exporters: the background exporter ended (destroyed)
// from a save's completion function (on its worker), and the frame exporter from a slot of
// `signalFrameSaved` (on its notifier).

#include "OwnCallbackEnding.h"

#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/BackgroundExporter.h"
#include "host/io/BackgroundFrameExporter.h"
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
			std::string pattern = ::testing::TempDir() + "own_callback_io_rows.XXXXXX";
			if (const char* made = ::mkdtemp(pattern.data()))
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
	/// ends it by destroying it; a start makes a new one. A completion waits until the suite has
	/// seen its start return: one that destroyed the exporter earlier would pull it from under the
	/// start, and one that came before the suite saw the start would be let pass, and a start
	/// makes no more than `kJobsPerStart`.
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
			m_exporter = std::make_unique<BackgroundExporter>();
			const int start = ++m_starts;
			for (int i = 0; i < kJobsPerStart; ++i)
				m_exporter->saveAsync({&m_set}, m_folder.file("save" + std::to_string(m_saves++) + ".qlm"), [this, start](const DataList&) {
					waitUntilStartsSeen(start);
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
		int m_starts = 0;
		std::unique_ptr<BackgroundExporter> m_exporter;
	};

	/// The frame exporter, called back by `signalFrameSaved`; ended by finishing its file. A slot
	/// waits until the suite has seen the start of its file return, as above (every file reports
	/// its `kJobsPerStart` frames: the n-th report is of file (n - 1) / kJobsPerStart + 1).
	class FrameExporterRow : public CallbackOwner
	{
	public:
		FrameExporterRow()
			: m_exporter(std::make_unique<BackgroundFrameExporter>())
		{
			for (int i = 0; i < kJobsPerStart; ++i)
				m_frames.push_back(MemImage::create(ImageDescriptor(PixelTypes::UByte, 16, 16)));
			m_exporter->signalFrameSaved.connect([this](int) {
				const int reported = ++m_reported;
				waitUntilStartsSeen((reported - 1) / kJobsPerStart + 1);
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
			if (!m_exporter->initializeFile(nullptr, m_folder.file("frames" + std::to_string(m_files++) + ".bin"), false))
				return false;
			for (const auto& frame : m_frames)
				m_exporter->addFrame(frame.get());
			return true;
		}
		void end() override { m_exporter->finalizeFile(); }
		/// The file is finished and its frames were reported: the notifier reports the frames
		/// written before the end after `finalizeFile` has returned (it does not wait for them).
		bool endComplete() const override
		{
			return !m_exporter->isInitialized() && m_reported.load() == kJobsPerStart * m_files;
		}
		void destroy() override { m_exporter.reset(); }

	private:
		Folder m_folder;
		std::vector<std::unique_ptr<MemImage>> m_frames;
		int m_files = 0;
		std::atomic<int> m_reported{0};
		std::unique_ptr<BackgroundFrameExporter> m_exporter;
	};

	/// An exporter is not started again in place: a start makes a new one or a new file.
	template <typename Row>
	CallbackOwnerCase row(const char* name)
	{
		return CallbackOwnerCase{name, [] { return std::unique_ptr<CallbackOwner>(new Row()); }, EndedOrDestroyed};
	}

	std::vector<CallbackOwnerCase> ioRows()
	{
		return {
			row<BackgroundExporterRow>("BackgroundExporterOnCompletion"),
			row<FrameExporterRow>("FrameExporterFinalizeOnFrameSaved"),
		};
	}
}

namespace Quellmar::Test
{
	INSTANTIATE_TEST_SUITE_P(Io, EndedInItsOwnCallbackNet, ::testing::ValuesIn(tableRows(own_callback_io_rows::ioRows(), {})), callbackOwnerCaseName);
}
