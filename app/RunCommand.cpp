// `quellmar run`: the chain of algorithms run headless (HeadlessSteps.h), its streams watched,
// recorded and snapped, then closed.
#include "Commands.h"
#include "HeadlessSteps.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/IoAlgorithm.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"
#include "igtl/Connection.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/OutStream.h"
#include "stream/Stream.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace QuellmarApp
{
	using namespace Quellmar;

	namespace
	{
		/// The native data files in a folder.
		std::set<std::string> savedFiles(const std::string& folder)
		{
			std::set<std::string> files;
			std::error_code error;
			for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
				if (it->path().extension() == ".qlm")
					files.insert(it->path().string());
			return files;
		}

		/// Why no recording can be saved into `folder` (created here when missing): what the system
		/// says of making it or of a file written there; empty when one can.
		std::string cannotRecordInto(const std::string& folder)
		{
			std::error_code error;
			std::filesystem::create_directories(folder, error);
			if (!error && !std::filesystem::is_directory(folder, error) && !error)
				error = std::make_error_code(std::errc::not_a_directory);
			if (error)
				return error.message();
			const std::string probe = (std::filesystem::path(folder) / (".quellmar-write-test-" + std::to_string(::getpid()))).string();
			const int file = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
			if (file < 0)
				return std::strerror(errno);
			::close(file);
			::unlink(probe.c_str());
			return std::string();
		}

		/// "Record Stream" over the streams of a run, saving into a folder; not started yet.
		std::unique_ptr<StreamRecorderAlgorithm> prepareRecording(const std::vector<Stream*>& streams, const std::string& folder)
		{
			const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor("Record Stream", false);
			DataList input;
			for (Stream* stream : streams)
				input.add(stream);
			std::unique_ptr<Algorithm> created = descriptor && descriptor->compatible(input) ? descriptor->create(input) : nullptr;
			std::unique_ptr<StreamRecorderAlgorithm> recorder(dynamic_cast<StreamRecorderAlgorithm*>(created.get()));
			if (!recorder)
				return nullptr;
			created.release();
			Properties settings;
			settings.setParam("savePath", folder);
			recorder->configure(&settings);
			recorder->compute();
			if (recorder->status() != Algorithm::StatusSuccess)
				return nullptr;
			return recorder;
		}

		/// Stops the recording, waits for its saves and prints every file it saved with what it holds.
		/// `silent` names the recorded streams that delivered no data: a recording that holds
		/// nothing says so with their names and fails, one that holds some names them.
		bool finishRecording(StreamRecorderAlgorithm& recorder, const std::string& folder, const std::set<std::string>& before, const std::string& silent)
		{
			recorder.stop();
			const OwningDataList output = recorder.takeOutput();
			if (output.size() == 0)
			{
				fail("nothing was recorded: " + (silent.empty() ? std::string("the recording holds no data") : "no data came from " + silent + " during the run"));
				return false;
			}
			if (!silent.empty())
				fail("nothing was recorded from " + silent + ": no data came from " + (silent.find(", ") == std::string::npos ? "it" : "them") + " during the run");
			bool ok = recorder.lastOutputSavedInFull();
			for (const std::string& file : savedFiles(folder))
			{
				if (before.count(file))
					continue;
				OwningDataList loaded;
				if (!QuellmarFile::readFile(file, loaded))
				{
					std::fprintf(stderr, "quellmar: the recording %s cannot be read back\n", file.c_str());
					ok = false;
					continue;
				}
				std::string contents;
				for (const auto& item : loaded.items())
				{
					if (!contents.empty())
						contents += ", ";
					if (auto* set = dynamic_cast<SharedImageSet*>(item.get()))
						contents += std::to_string(set->size()) + " frames";
					else if (auto* sequence = dynamic_cast<TrackingSequence*>(item.get()))
						contents += std::to_string(sequence->size()) + " samples";
				}
				std::printf("saved: %s (%s)\n", file.c_str(), contents.c_str());
			}
			std::fflush(stdout);
			if (!ok)
				fail("the recording was not saved completely");
			return ok;
		}

		/// Whether a stream has delivered data, for `--record`.
		struct Delivery
		{
			std::atomic<bool> any{false};
		};

		/// The newest frame of an image stream, kept for `--snapshot`.
		struct LastFrame
		{
			std::mutex mutex;
			std::shared_ptr<const ImageStreamData> frame;
		};

		/// Writes the first image of a frame as an 8-bit PNG: one channel as grey, three or four as
		/// colour (two as grey of the first); other types scaled from their range; volumes show the
		/// middle slice. Empty when written, else why not (for the file, the system's words).
		std::string writeSnapshot(const ImageStreamData& frame, const std::string& path)
		{
			const std::vector<std::shared_ptr<const SharedImage>> images = frame.images();
			const MemImage* memory = images.empty() || !images[0] ? nullptr : images[0]->mem();
			if (!memory)
				return "its last frame holds no image in memory";
			const ImageDescriptor d = memory->descriptor();
			const int c = d.channels;
			const std::size_t count = static_cast<std::size_t>(d.width) * d.height * c;
			const std::size_t offset = count * static_cast<std::size_t>(d.slices / 2);
			if (!PixelTypes::isKnown(d.pixelType))
				return "its last frame has a pixel type of no known kind";
			std::vector<double> values(count);
			for (std::size_t i = 0; i < count; ++i)
				values[i] = PixelTypes::elementAsDouble(memory->data(), d.pixelType, offset + i);
			double low = 0.0;
			double high = 255.0;
			if (d.pixelType != PixelTypes::UByte && !values.empty())
			{
				low = high = values[0];
				for (double v : values)
				{
					low = std::min(low, v);
					high = std::max(high, v);
				}
			}
			const double factor = high > low ? 255.0 / (high - low) : 0.0;
			QImage picture(d.width, d.height, QImage::Format_RGB32);
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const std::size_t i = (static_cast<std::size_t>(y) * d.width + x) * c;
					const auto byte = [&](int k) { return static_cast<int>(std::lround((values[i + k] - low) * factor)); };
					const int r = byte(0);
					picture.setPixel(x, y, c >= 3 ? qRgb(r, byte(1), byte(2)) : qRgb(r, r, r));
				}
			QFile file(QString::fromStdString(path));
			if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
				return file.errorString().toStdString();
			if (!picture.save(&file, "PNG"))
				return "the PNG could not be written: " + file.errorString().toStdString();
			return std::string();
		}

		/// The names of the data, for messages.
		std::string namesOf(const DataList& data)
		{
			std::string names;
			for (Data* item : data)
				if (item)
					names += (names.empty() ? "" : ", ") + shownName(*item);
			return names.empty() ? std::string("nothing") : names;
		}

		std::string namesOf(const std::vector<Stream*>& streams)
		{
			return namesOf(DataList(std::vector<Data*>(streams.begin(), streams.end())));
		}

		/// The streams of the data model, in the order they were added.
		std::vector<Stream*> streamsOf(const DataModel& model)
		{
			std::vector<Stream*> streams;
			for (Data* data : model.dataList())
				if (auto* stream = dynamic_cast<Stream*>(data))
					streams.push_back(stream);
			return streams;
		}

		/// The streams a recording takes: the sources, not the links and senders.
		std::vector<Stream*> recordableStreams(const std::vector<Stream*>& streams)
		{
			std::vector<Stream*> sources;
			for (Stream* stream : streams)
				if (!dynamic_cast<OutStream*>(stream) && !dynamic_cast<IGTL::Connection*>(stream))
					sources.push_back(stream);
			return sources;
		}

		/// Creates and runs the steps of the chain in turn, each the way its panel's main button would
		/// (see HeadlessSteps.h). The first is an IO algorithm without input; each further one is
		/// created for the data the step before it added (when it added none, for what the step
		/// before that got). A further step that takes no input (a second source, e.g. a connection)
		/// is created for nothing instead, and the data it adds joins what the step before it added,
		/// so that the step after it gets both. 0 when every step ran, else 1 (after printing why).
		int runSteps(const RunOptions& options, DataModel& model, std::vector<std::unique_ptr<Algorithm>>& algorithms,
			std::vector<Algorithm*>& waiting)
		{
			DataList selection;
			for (std::size_t n = 0; n < options.steps.size(); ++n)
			{
				const Step& step = options.steps[n];
				const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor(step.menuPath, false);
				if (!descriptor)
					return fail("no algorithm is registered with the menu path '" + step.menuPath + "'\n" + kMenuPathsHint);
				DataList input;
				DataList carried;
				if (n == 0)
				{
					if (!descriptor->io || !descriptor->compatible(DataList()))
						return fail("'" + step.menuPath + "' is not an IO algorithm that works without input data");
				}
				else if (descriptor->compatible(selection))
					input = selection;
				else if (descriptor->compatible(DataList()))
					carried = selection;
				else
					return fail("'" + step.menuPath + "' cannot be used with the data of the step before it (" + namesOf(selection) + ")");

				std::unique_ptr<Properties> config;
				if (!step.configFile.empty())
				{
					config = PropertiesIO::loadFromFile(step.configFile);
					if (!config)
						return fail("cannot read the configuration file '" + step.configFile + "'");
				}

				std::unique_ptr<Algorithm> created = descriptor->create(input);
				if (!created)
					return fail("the algorithm " + descriptor->id + " could not be created");
				Algorithm* algorithm = created.get();
				algorithms.push_back(std::move(created));
				if (config)
					algorithm->configure(config.get());
				const StepResult result = runAsItsPanelWould(*algorithm, config.get(), model, algorithms);
				if (!result.ok)
					return fail(result.error);
				if (!result.note.empty())
					std::printf("%s\n", result.note.c_str());
				std::fflush(stdout);
				if (isWaitingForData(*algorithm))
					waiting.push_back(algorithm);
				if (n == 0 && std::none_of(result.added.begin(), result.added.end(), [](Data* d) { return dynamic_cast<Stream*>(d) != nullptr; }))
					return fail(descriptor->id + " created no stream");
				// The next step's input: what this one added (with what a source step carried over);
				// without anything added, the input stays.
				if (!result.added.empty())
				{
					selection = carried;
					for (Data* data : result.added)
						selection.add(data);
				}
			}
			return 0;
		}

		/// Runs the chain and watches the streams of the data model; the model and the algorithms
		/// are the caller's so that they are gone before the plug-ins are released.
		int runChain(const RunOptions& options, DataModel& model, std::vector<std::unique_ptr<Algorithm>>& algorithms)
		{
			// A folder that cannot take the recording ends the run before anything runs.
			if (!options.recordDir.empty())
			{
				const std::string problem = cannotRecordInto(options.recordDir);
				if (!problem.empty())
					return fail("cannot record into '" + options.recordDir + "': " + problem);
			}

			std::vector<Algorithm*> waiting;
			if (const int failed = runSteps(options, model, algorithms, waiting))
				return failed;
			const std::vector<Stream*> streams = streamsOf(model);

			// Every image stream of the run, also one that comes later (an OpenIGTLink device with
			// its first message), keeps its newest frame for the snapshot.
			std::vector<std::pair<ImageStream*, std::shared_ptr<LastFrame>>> lastFrames;
			std::vector<std::shared_ptr<SignalConnection>> frameConnections;
			const auto keepFrames = [&](Data* data) {
				auto* imageStream = dynamic_cast<ImageStream*>(data);
				if (options.snapshot.empty() || !imageStream)
					return;
				auto last = std::make_shared<LastFrame>();
				lastFrames.emplace_back(imageStream, last);
				frameConnections.push_back(imageStream->signalNewData.connect([last](std::shared_ptr<const StreamData> data) {
					if (auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data))
					{
						std::lock_guard<std::mutex> lock(last->mutex);
						last->frame = std::move(frame);
					}
				}));
			};
			for (Stream* stream : streams)
				keepFrames(stream);

			std::unique_ptr<StreamRecorderAlgorithm> recorder;
			std::set<std::string> filesBefore;
			std::vector<std::pair<Stream*, std::shared_ptr<Delivery>>> deliveries;
			if (!options.recordDir.empty())
			{
				filesBefore = savedFiles(options.recordDir);
				const std::vector<Stream*> sources = recordableStreams(streams);
				if (sources.empty())
				{
					for (const auto& connection : frameConnections)
						connection->disconnect();
					return fail("the run has no stream to record (its streams: " + namesOf(streams) + "; connections and output devices are not recorded)");
				}
				for (Stream* source : sources)
				{
					auto delivery = std::make_shared<Delivery>();
					deliveries.emplace_back(source, delivery);
					frameConnections.push_back(source->signalNewData.connect([delivery](std::shared_ptr<const StreamData>) { delivery->any = true; }));
				}
				recorder = prepareRecording(sources, options.recordDir);
				if (!recorder)
				{
					for (const auto& connection : frameConnections)
						connection->disconnect();
					return fail("the streams could not be recorded into '" + options.recordDir + "'");
				}
				// From now on: a tracking stream without instruments yet (an OpenIGTLink device before its
				// first message) has its instruments recorded as they appear.
				recorder->start();
			}

			const auto begin = std::chrono::steady_clock::now();
			for (int second = 1; second <= options.seconds; ++second)
			{
				const auto due = begin + std::chrono::seconds(second);
				while (std::chrono::steady_clock::now() < due)
				{
					QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
					// A step that fails once its data flows (the executor on its first frame) ends the run.
					for (const auto& algorithm : algorithms)
					{
						const std::string failure = algorithm ? failedSinceItRan(*algorithm) : std::string();
						if (failure.empty())
							continue;
						for (const auto& connection : frameConnections)
							connection->disconnect();
						return fail(failure);
					}
					for (auto it = waiting.begin(); it != waiting.end();)
					{
						const DataList received = collectWaiting(**it, model);
						for (Data* data : received)
						{
							std::printf("received: %s\n", shownName(*data).c_str());
							keepFrames(data);
						}
						it = isWaitingForData(**it) ? it + 1 : waiting.erase(it);
					}
					std::this_thread::sleep_for(std::chrono::milliseconds(10));
				}
				for (Stream* stream : streamsOf(model))
					std::printf("[%d s] %s: %s, %.1f fps\n", second, shownName(*stream).c_str(), Stream::stateToString(stream->currentState()).c_str(),
						stream->updateRate());
				std::fflush(stdout);
			}

			for (const auto& connection : frameConnections)
				connection->disconnect();
			std::string silent;
			for (const auto& [stream, delivery] : deliveries)
				if (!delivery->any)
					silent += (silent.empty() ? "" : ", ") + shownName(*stream);
			const bool recorded = !recorder || finishRecording(*recorder, options.recordDir, filesBefore, silent);
			recorder.reset();
			bool snapped = true;
			if (!options.snapshot.empty() && lastFrames.empty())
			{
				fail("the run has no image stream to snapshot (its streams: " + namesOf(streamsOf(model)) + ")");
				snapped = false;
			}
			for (std::size_t n = 0; n < lastFrames.size(); ++n)
			{
				std::shared_ptr<const ImageStreamData> frame;
				{
					std::lock_guard<std::mutex> lock(lastFrames[n].second->mutex);
					frame = lastFrames[n].second->frame;
				}
				std::string path = options.snapshot;
				if (n > 0)
				{
					const std::size_t dot = path.rfind('.');
					const std::string suffix = "-" + std::to_string(n + 1);
					path = dot == std::string::npos ? path + suffix : path.substr(0, dot) + suffix + path.substr(dot);
				}
				const std::string problem = frame ? writeSnapshot(*frame, path) : "no frame came from it during the run";
				if (problem.empty())
					std::printf("snapshot: %s (%s)\n", path.c_str(), shownName(*lastFrames[n].first).c_str());
				else
				{
					fail("no snapshot of " + shownName(*lastFrames[n].first) + " was written to " + path + ": " + problem);
					snapped = false;
				}
			}

			// What works on the streams (forwarders, servers, device makers) ends before they close;
			// the IO algorithms only forget the streams they handed out.
			for (auto it = algorithms.rbegin(); it != algorithms.rend(); ++it)
				if (!dynamic_cast<IoAlgorithm*>(it->get()))
					it->reset();

			// Last added first: a device closes before its connection.
			bool closed = true;
			const std::vector<Stream*> open = streamsOf(model);
			for (auto it = open.rbegin(); it != open.rend(); ++it)
			{
				Stream* stream = *it;
				bool ok = false;
				try
				{
					ok = stream->closeAsync().get();
				}
				catch (const std::exception& e)
				{
					std::fprintf(stderr, "quellmar: closing %s failed: %s\n", stream->name().c_str(), e.what());
				}
				std::printf("%s: %s\n", shownName(*stream).c_str(), Stream::stateToString(stream->currentState()).c_str());
				closed = closed && ok;
			}
			std::fflush(stdout);
			if (!closed)
				fail("not every stream could be closed");
			return recorded && snapped && closed ? 0 : 1;
		}

		/// Closes the streams a failed run leaves open (last added first), without reporting them.
		void closeStreams(const DataModel& model)
		{
			const std::vector<Stream*> streams = streamsOf(model);
			for (auto it = streams.rbegin(); it != streams.rend(); ++it)
			{
				if ((*it)->currentState() == Stream::Closed)
					continue;
				try
				{
					// Not reported: the run has failed already, and the model's clearing that follows
					// destroys the stream, which closes it in any case.
					(void)(*it)->closeAsync().get();
				}
				catch (const std::exception& e)
				{
					std::fprintf(stderr, "quellmar: closing %s failed: %s\n", (*it)->name().c_str(), e.what());
				}
			}
		}
	}

	std::string shownName(const Data& data)
	{
		if (!data.name().empty())
			return data.name();
		if (dynamic_cast<const ImageStream*>(&data))
			return "(unnamed image stream)";
		return dynamic_cast<const Stream*>(&data) ? "(unnamed stream)" : "(unnamed data)";
	}

	int run(const std::vector<std::string>& paths, const RunOptions& options, int argc, char** argv)
	{
		QCoreApplication app(argc, argv);
		int result = 1;
		if (startPlugins(paths))
		{
			DataModel model;
			std::vector<std::unique_ptr<Algorithm>> algorithms;
			result = runChain(options, model, algorithms);
			// Whatever works on the data goes first, then the data, then the IO algorithms.
			for (auto it = algorithms.rbegin(); it != algorithms.rend(); ++it)
				if (!dynamic_cast<IoAlgorithm*>(it->get()))
					it->reset();
			closeStreams(model);
			model.clear();
			algorithms.clear();
		}
		shutDown();
		return result;
	}
}
