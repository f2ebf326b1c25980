// Every parameter of every algorithm edited in a form while the algorithm runs. The rows are the
// registry's algorithms (the host's and the plug-in's, as `FactoryRegistry::algorithmDescriptors`
// lists them) and the algorithms only library callers make; each is made for the first sample
// input it takes, started as its user starts it (its compute, its own start, its output streams
// started), and then every control of the generic form built from its own configuration, and of
// the forms of the streams it made, is edited again and again on the GUI thread while its threads
// go on reading (its input's producer, its workers, its sender loop). A value that a second thread
// reads without a mirror, a snapshot or the owner's lock is a race the thread sanitizer reports
// (and for a text, a torn read that may crash); the table adds no row by hand for a new algorithm
// or parameter: the registry and the algorithm's own parameter list bring them in. An algorithm
// whose header lets a slot of its own output signal compute again is also run that way: its slot
// computes on the producer's thread while the panel edits (`computingInTheirOutputSlot`).
#include "host/algorithm/Algorithm.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/Log.h"
#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/PropertiesWidget.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "igtl/Connection.h"
#include "igtl/CreateDeviceAlgorithm.h"
#include "igtl/Factories.h"
#include "network/ConnectionFactory.h"
#include "network/ConnectionLatencyMeasuringAlgorithm.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "processing/LiveStreamProcessingAlgorithm.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakePolyDataStream.h"
#include "simulated/FakeTrackingStream.h"
#include "stream/ImageOutStream.h"
#include "stream/OutputConnection.h"
#include "stream/Stream.h"
#include "support/GuiTestApp.h"
#include "support/HostRegistry.h"
#include "support/LogCapture.h"
#include "support/NullConnection.h"
#include "support/OneSettingCamera.h"
#include "support/TestWait.h"
#include "video/VideoCameraIoFactory.h"
#include "video/VideoCameraStream.h"
#include "video/VideoFileStream.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Quellmar;

namespace ParametersEditedWhileRunningTests
{
	const char* const kName = "Parameters edited while running";
	/// Edits of every control per row: each takes the control to its other value and back.
	constexpr int kEditRounds = 2;

	/// Counts what a stream emits (on its producer). Relaxed: the count orders nothing, so that
	/// the GUI thread, reading it, does not order what the producer did before an edit.
	class Turns
	{
	public:
		void watch(Stream& stream)
		{
			auto count = m_count;
			stream.signalNewData.connect([count](std::shared_ptr<const StreamData>) { count->fetch_add(1, std::memory_order_relaxed); });
		}
		std::uint64_t now() const { return m_count->load(std::memory_order_relaxed); }

	private:
		std::shared_ptr<std::atomic<std::uint64_t>> m_count = std::make_shared<std::atomic<std::uint64_t>>(0);
	};

	/// A camera backend with one device, so that the registry offers its camera IO algorithm
	/// whatever cameras the machine has.
	void registerSampleBackend()
	{
		VideoCameraStream::VideoCameraDeviceInfo device;
		device.name = kName;
		device.devicePath = "sample";
		VideoCameraIoFactory::get().registerBackend(kName, [device] { return std::vector<VideoCameraStream::VideoCameraDeviceInfo>{device}; },
			[](const std::string&) -> std::unique_ptr<VideoCameraStream> { return std::make_unique<Quellmar::Test::OneSettingCamera>(kName, kName); });
	}

	class SampleOutStream : public ImageOutStream
	{
	public:
		explicit SampleOutStream(OutputConnection& connection)
			: ImageOutStream(connection, kName)
		{
		}
		~SampleOutStream() override { closeForDestruction(); }
	};

	/// One sample input: the data an algorithm is made for, the streams among it that run, and
	/// what else must live as long.
	struct Input
	{
		std::string name;
		/// Of the inputs an algorithm takes, it runs on the first one of each kind.
		std::string kind;
		std::vector<std::shared_ptr<Data>> data;
		std::vector<Stream*> running;
		std::shared_ptr<void> keep;

		DataList list() const
		{
			DataList result;
			for (const auto& item : data)
				result.add(item.get());
			return result;
		}
	};

	std::shared_ptr<SharedImage> pattern()
	{
		auto mem = MemImage::create(ImageDescriptor(PixelTypes::UByte, 32, 24), nullptr, MemImage::Copy);
		auto* p = static_cast<std::uint8_t*>(mem->data());
		for (int i = 0; i < 32 * 24; ++i)
			p[i] = static_cast<std::uint8_t>(i * 7);
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	std::shared_ptr<FakeImageStream> imageStream(int channels, Data::Modality modality = Data::Modality::NA)
	{
		auto stream = std::make_shared<FakeImageStream>(32, 24, 1, channels);
		stream->fps.setValue(200.0);
		stream->setStreamModality(modality);
		return stream;
	}

	/// The sample inputs, tried in this order: an algorithm runs on the first one of each kind
	/// that it takes.
	std::vector<std::function<Input()>> inputs()
	{
		return {
			[] {
				auto stream = imageStream(1);
				return Input{"a fake image stream", "image stream", {stream}, {stream.get()}, nullptr};
			},
			[] {
				auto stream = imageStream(1, Data::Modality::Ultrasound);
				return Input{"a fake ultrasound image stream", "image stream", {stream}, {stream.get()}, nullptr};
			},
			[] {
				auto stream = imageStream(3);
				return Input{"a fake colour image stream", "image stream", {stream}, {stream.get()}, nullptr};
			},
			[] {
				auto stream = std::make_shared<FakeTrackingStream>(kName);
				stream->fps.setValue(200.0);
				stream->addDevice(FakeTrackingStream::createDefaultDevice("SweepDevice"));
				stream->addDevice(FakeTrackingStream::createDefaultDevice("OscillatingDevice"));
				return Input{"a fake tracking stream", "tracking stream", {stream}, {stream.get()}, nullptr};
			},
			[] {
				auto stream = std::make_shared<FakePolyDataStream>();
				return Input{"a fake poly-data stream", "poly-data stream", {stream}, {stream.get()}, nullptr};
			},
			[] {
				auto stream = imageStream(1);
				auto connection = std::make_shared<Quellmar::Test::NullConnection>();
				auto out = std::make_shared<SampleOutStream>(*connection);
				return Input{"a fake image stream and an out-stream", "a stream and an out-stream", {stream, out}, {stream.get()}, connection};
			},
			[] {
				auto set = std::make_shared<SharedImageSet>(pattern());
				set->add(pattern());
				set->setTimestamp(0.0, 0);
				set->setTimestamp(0.01, 1);
				return Input{"an image set", "image set", {set}, {}, nullptr};
			},
			[] {
				auto sequence = std::make_shared<TrackingSequence>("sequence");
				for (int i = 0; i < 4; ++i)
					sequence->add(Eigen::Matrix4d::Identity(), 0.01 * i, 1.0);
				return Input{"a tracking sequence", "tracking sequence", {sequence}, {}, nullptr};
			},
			[] {
				auto camera = std::make_shared<Quellmar::Test::OneSettingCamera>(kName, kName);
				return Input{"a camera", "camera", {camera}, {}, nullptr};
			},
			[] { return Input{"a video file stream", "video file", {std::make_shared<VideoFileStream>()}, {}, nullptr}; },
			[] {
				auto connection = std::make_shared<IGTL::Connection>(kName, "127.0.0.1", 0, true, true, false);
				return Input{"an OpenIGTLink connection", "connection", {connection}, {}, nullptr};
			},
			[] { return Input{"nothing", "nothing", {}, {}, nullptr}; },
		};
	}

	/// One row of the table: its algorithm, made and started, with what it runs on.
	struct Subject
	{
		Input input;
		std::unique_ptr<Algorithm> algorithm;
		OwningDataList output;
		/// Its algorithm's own thread has turned this often (frames of its input and output
		/// streams, lines of a sender loop).
		std::function<std::uint64_t()> turns;
		std::function<void()> end;
		/// Its own threads turn without a running input (a sender loop).
		bool turnsAlone = false;
		/// A stream of its output started.
		bool outputRuns = false;
	};

	/// The keys of the parameters below `properties` that name a port other than 0.
	void portsIn(const Properties& properties, std::vector<std::string>& ports)
	{
		for (const Properties::Param& param : properties.params())
		{
			int port = 0;
			const bool named = param.key.find("Port") != std::string::npos || param.key.find("port") != std::string::npos;
			if (named && param.value.get(port) && port != 0)
				ports.push_back(param.key);
		}
		for (const Properties* sub : properties.subProperties())
			portsIn(*sub, ports);
	}

	/// Where the algorithms write their files; removed after each test.
	std::filesystem::path testFolder() { return std::filesystem::temp_directory_path() / ("quellmar-parameters-edited-" + std::to_string(::getpid())); }

	/// Points the files an algorithm writes ("...Path" texts) into the test's own folder.
	void pathsIntoTheTestFolder(Properties& properties)
	{
		const std::filesystem::path folder = testFolder();
		std::filesystem::create_directories(folder);
		for (const Properties::Param& param : std::vector<Properties::Param>(properties.params()))
		{
			std::string path;
			if ((param.key.find("Path") != std::string::npos || param.key.find("path") != std::string::npos) && param.value.get(path) && !path.empty())
				properties.setParamValue(param.key, Properties::Value((folder / std::filesystem::path(path).filename()).string()));
		}
		for (Properties* sub : properties.subProperties())
			pathsIntoTheTestFolder(*sub);
	}

	/// Points the algorithm's ports at 0 (the system picks a free one) and its files into the
	/// test's folder before it starts; false when it keeps a fixed port, which a computation
	/// would listen on or connect to: such an algorithm is edited without its computation (its
	/// threads would run on a port another test may hold).
	bool outOfOthersWay(Algorithm& algorithm)
	{
		Properties block;
		algorithm.configuration(&block);
		std::vector<std::string> ports;
		portsIn(block, ports);
		std::function<void(Properties&)> zero = [&](Properties& properties) {
			for (const std::string& key : ports)
				if (properties.hasParam(key))
					properties.setParamValue(key, Properties::Value(0));
			for (Properties* sub : properties.subProperties())
				zero(*sub);
		};
		zero(block);
		pathsIntoTheTestFolder(block);
		algorithm.configure(&block);
		Properties after;
		algorithm.configuration(&after);
		ports.clear();
		portsIn(after, ports);
		return ports.empty();
	}

	/// Starts the algorithm as its user does: its own start where it has one, its compute, and
	/// every stream among its output.
	void start(Subject& subject)
	{
		Algorithm& algorithm = *subject.algorithm;
		const bool computes = outOfOthersWay(algorithm);
		if (auto* recorder = dynamic_cast<StreamRecorderAlgorithm*>(&algorithm))
		{
			recorder->setSaveToFile(false);
			recorder->start();
		}
		if (auto* live = dynamic_cast<LiveStreamProcessingAlgorithm*>(&algorithm))
			live->start();
		if (computes)
		{
			algorithm.compute();
			subject.output = algorithm.takeOutput();
		}
		auto turns = std::make_shared<Turns>();
		for (Stream* stream : subject.input.running)
		{
			turns->watch(*stream);
			EXPECT_TRUE(stream->startAsync().get()) << "the input " << subject.input.name << " did not start";
		}
		for (const auto& item : subject.output.items())
			if (auto* stream = dynamic_cast<Stream*>(item.get()))
			{
				turns->watch(*stream);
				// An output that cannot run here (no peer, no device) is edited at rest.
				subject.outputRuns = stream->startAsync().get() || subject.outputRuns;
			}
		subject.turns = [turns] { return turns->now(); };
		subject.end = [&subject] {
			for (const auto& item : subject.output.items())
				if (auto* stream = dynamic_cast<Stream*>(item.get()))
					(void)stream->closeAsync().get();   // closed to be destroyed: the answer changes nothing
			if (auto* recorder = dynamic_cast<StreamRecorderAlgorithm*>(subject.algorithm.get()))
				recorder->stop();
			for (Stream* stream : subject.input.running)
				(void)stream->closeAsync().get();
		};
	}

	/// Takes every control of the form to another value, or back to the one it had before, as a
	/// user's edit does.
	void editEveryControl(PropertiesWidget& form, bool back)
	{
		const char* const kBefore = "valueBeforeTheEdit";
		for (const std::string& path : form.controlPaths())
		{
			QWidget* control = form.control(path);
			if (auto* box = qobject_cast<QCheckBox*>(control))
				box->setChecked(!box->isChecked());
			else if (auto* spin = qobject_cast<QSpinBox*>(control))
			{
				if (!back)
					spin->setProperty(kBefore, spin->value());
				const int before = spin->property(kBefore).toInt();
				spin->setValue(back ? before : before < spin->maximum() ? before + 1 : before - 1);
			}
			else if (auto* number = qobject_cast<QDoubleSpinBox*>(control))
			{
				if (!back)
					number->setProperty(kBefore, number->value());
				const double before = number->property(kBefore).toDouble();
				number->setValue(back ? before : before < number->maximum() ? before + number->singleStep() : before - number->singleStep());
			}
			else if (auto* combo = qobject_cast<QComboBox*>(control))
			{
				if (!back)
					combo->setProperty(kBefore, combo->currentIndex());
				const int before = combo->property(kBefore).toInt();
				combo->setCurrentIndex(back || combo->count() < 2 ? before : (before + 1) % combo->count());
			}
			else if (auto* line = qobject_cast<QLineEdit*>(control))
			{
				if (!back)
					line->setProperty(kBefore, line->text());
				const QString before = line->property(kBefore).toString();
				line->setText(back ? before : before + "1");
				line->setModified(true);
				emit line->editingFinished();
			}
		}
	}

	/// Lets the algorithm's threads turn once more while the GUI thread handles no
	/// event: what it runs from its queue (a transfer of the algorithm's data, a refresh) takes
	/// locks the threads take too, which would order the edit before their next read; a read that
	/// nothing orders after the edit is the one the sanitizer judges. Not asserted: a thread that
	/// waits for the GUI thread turns once it handles its events again.
	void turnWithoutTheGuiThread(const Subject& subject)
	{
		const std::uint64_t before = subject.turns();
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
		while (subject.turns() == before && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}

	/// The parameters registered with `owner` that the form offers no control for (and that are
	/// not hidden from forms): a library caller sets them, not the panel.
	std::vector<ParameterBase*> outsideTheForm(const Configurable& owner, const PropertiesWidget& form)
	{
		std::set<std::string> keys;
		for (const std::string& path : form.controlPaths())
			keys.insert(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
		std::vector<ParameterBase*> outside;
		for (ParameterBase* parameter : owner.parameters())
			if (parameter->attribute("hidden") != "1" && parameter->attribute("hidden") != "true" && !keys.count(parameter->name()))
				outside.push_back(parameter);
		return outside;
	}

	/// A form of `block` whose every edit hands the form's values to `apply`, as the generic
	/// panel hands them to its algorithm: for a parameter the algorithm's form leaves out (as a
	/// library caller sets it) and for the settings of a stream.
	std::unique_ptr<PropertiesWidget> appliedForm(const Properties& block, std::function<void(const Properties*)> apply)
	{
		auto form = std::make_unique<PropertiesWidget>(&block);
		PropertiesWidget* widget = form.get();
		QObject::connect(widget, &PropertiesWidget::parameterChanged, widget, [widget, apply = std::move(apply)] {
			Properties edited;
			widget->configuration(&edited);
			apply(&edited);
		});
		return form;
	}

	template <typename T>
	std::unique_ptr<PropertiesWidget> appliedForm(T& target)
	{
		Properties block;
		target.configuration(&block);
		return appliedForm(block, [&target](const Properties* edited) { target.configure(edited); });
	}

	/// Edits every control of the algorithm's form and of its streams' forms while its threads
	/// run, and checks that they went on running meanwhile, so that they read what was edited.
	void editWhileRunning(Subject& subject, const std::string& row)
	{
		SCOPED_TRACE(row + " on " + subject.input.name);
		Algorithm& algorithm = *subject.algorithm;
		std::unique_ptr<DefaultAlgorithmController> panel(new WholePanel<DefaultAlgorithmController>(&algorithm));
		panel->init();
		PropertiesWidget& form = *panel->propertiesWidget();
		// The algorithm's own form first, then one per parameter it leaves out, then its streams'.
		std::vector<std::unique_ptr<PropertiesWidget>> otherForms;
		for (ParameterBase* parameter : outsideTheForm(algorithm, form))
			otherForms.push_back(appliedForm(*parameter));
		for (const auto& item : subject.output.items())
			if (auto* stream = dynamic_cast<Stream*>(item.get()))
				otherForms.push_back(appliedForm(*stream));
		for (Stream* stream : subject.input.running)
			otherForms.push_back(appliedForm(*stream));
		std::vector<PropertiesWidget*> forms{&form};
		for (const auto& other : otherForms)
			forms.push_back(other.get());
		// Its threads turn before the first edit and again after every round that took the
		// controls back (a round that took them away may pause what they drive). An output that
		// runs here is edited while it turns, but what it does after its edits is its own (a
		// playback no longer looped ends).
		const bool mustTurn = subject.turnsAlone || !subject.input.running.empty();
		if (mustTurn)
		{
			EXPECT_TRUE(Quellmar::Test::waitFor([&] { return subject.turns() > 0; }, std::chrono::seconds(20))) << "its threads never turned";
		}
		const bool turning =
			mustTurn || (subject.outputRuns && Quellmar::Test::waitFor([&] { return subject.turns() > 0; }, std::chrono::milliseconds(500)));
		for (int round = 0; round < kEditRounds; ++round)
		{
			const bool back = round % 2 == 1;
			const std::uint64_t before = subject.turns();
			for (PropertiesWidget* edited : forms)
			{
				// Read before the edit and after it, without the GUI thread ordering either read.
				if (turning)
					turnWithoutTheGuiThread(subject);
				editEveryControl(*edited, back);
				if (turning)
					turnWithoutTheGuiThread(subject);
			}
			if (mustTurn && back)
			{
				EXPECT_TRUE(Quellmar::Test::waitFor([&] { return subject.turns() >= before + 3; }, std::chrono::seconds(20)))
					<< "its threads stopped turning after round " << round;
			}
			QCoreApplication::processEvents();
		}
		panel.reset();
		otherForms.clear();
		subject.end();
	}

	/// The sample inputs the descriptor's algorithm runs on: of those it takes, the first one of
	/// each kind.
	std::vector<std::function<Input()>> inputsOf(const AlgorithmFactory::Descriptor& descriptor)
	{
		std::vector<std::function<Input()>> taken;
		std::set<std::string> kinds;
		for (const auto& makeInput : inputs())
		{
			const Input input = makeInput();
			if (!kinds.count(input.kind) && descriptor.compatible && descriptor.compatible(input.list()))
			{
				kinds.insert(input.kind);
				taken.push_back(makeInput);
			}
		}
		return taken;
	}

	/// Two protocols whose connections send nowhere and receive nothing: the latency rows' form
	/// chooses between them (the real ones would open sockets on every compute).
	const char* const kNullProtocols[] = {"Parameters edited while running: nowhere", "Parameters edited while running: nowhere either"};

	class NullTextConnection : public Network::TypedConnectionBase<std::string>
	{
	public:
		void sendMessage(std::string) override {}
	};

	void registerNullProtocols()
	{
		for (const char* name : kNullProtocols)
			Network::ConnectionFactory<std::string>::instance().registerBlueprint(
				{name, [] { return Properties(); },
					[](const Properties&) -> std::unique_ptr<Network::TypedConnectionBase<std::string>> { return std::make_unique<NullTextConnection>(); }});
	}

	/// The latency test's sending side over a connection that sends nowhere: its sender loop reads
	/// the interval on every line.
	Subject latencySender()
	{
		registerNullProtocols();
		auto algorithm = std::make_unique<Network::ConnectionLatencyMeasuringAlgorithm>();
		Network::ConnectionLatencyMeasuringAlgorithm* measuring = algorithm.get();
		const std::string choices = std::string(kNullProtocols[0]) + "," + kNullProtocols[1];
		measuring->connectionProtocol.setAttribute("values", choices);
		measuring->connectionProtocol.setAttribute("keys", choices);
		measuring->connectionProtocol.setValue(kNullProtocols[0]);
		measuring->timeBetweenMessagesMs.setValue(1);
		measuring->compute();
		measuring->start();
		Subject subject{Input{"nothing", "nothing", {}, {}, nullptr}, std::move(algorithm), OwningDataList(), {}, {}};
		subject.turns = [measuring] { return static_cast<std::uint64_t>(measuring->sentLines()); };
		subject.end = [measuring] { measuring->stop(); };
		subject.turnsAlone = true;
		return subject;
	}

	/// The latency test's receiving side whose slot of "START" computes again on the connection's
	/// I/O thread (here: the test's thread), reading the protocol there.
	struct ComputingReceiver
	{
		std::atomic<bool> going{true};
		std::atomic<std::uint64_t> turns{0};
		std::thread thread;
	};

	Subject latencyComputingInThePeersSlot()
	{
		Subject subject = latencySender();
		auto* measuring = static_cast<Network::ConnectionLatencyMeasuringAlgorithm*>(subject.algorithm.get());
		// Stopped, it would handle nothing the peer sends: a compute takes the peer's texts again.
		measuring->stop();
		measuring->compute();
		measuring->signalPeerStarted.connect([measuring] { measuring->compute(); });
		auto receiver = std::make_shared<ComputingReceiver>();
		receiver->thread = std::thread([receiver, measuring] {
			auto start = std::make_shared<const std::string>("START");
			auto stop = std::make_shared<const std::string>("STOP");
			for (std::uint64_t turn = 0; receiver->going.load(std::memory_order_relaxed); ++turn)
			{
				measuring->onMessage(turn % 2 ? stop : start);
				receiver->turns.store(turn + 1, std::memory_order_relaxed);
			}
		});
		// Relaxed: the count orders nothing (see Turns).
		subject.turns = [receiver] { return receiver->turns.load(std::memory_order_relaxed); };
		subject.end = [receiver] {
			receiver->going.store(false);
			receiver->thread.join();
		};
		return subject;
	}

	/// "IGTLink Data IO" waiting for the first image set of "probe" on a server linked to a client,
	/// whose slot of `outputReady` (on the server's link thread) takes the output and computes
	/// again, while a sender on the client sends a set under each name the edits give (the name
	/// and the name edited): so its computes go on as long as the edits leave a device that
	/// receives. Its header lets that slot compute again.
	struct LinkedDataIo
	{
		std::unique_ptr<IGTL::Connection> server;
		std::unique_ptr<IGTL::Connection> client;
		std::atomic<bool> going{true};
		std::atomic<std::uint64_t> computes{0};
		std::thread sender;

		~LinkedDataIo()
		{
			going.store(false);
			if (sender.joinable())
				sender.join();
		}
	};

	Subject dataIoComputingInItsOutputSlot()
	{
		IGTL::DeviceFactory& factory = IGTL::DeviceFactory::getInstance();
		for (IGTL::DeviceBlueprint& blueprint : IGTL::imageStreamBlueprints())
			if (!factory.getBlueprint(blueprint.name))
				factory.registerBlueprint(std::move(blueprint));
		auto link = std::make_shared<LinkedDataIo>();
		link->server = std::make_unique<IGTL::Connection>("Parameters edited: server", "127.0.0.1", 0, true, true, false);
		link->server->setListenAddress("127.0.0.1");
		EXPECT_TRUE(link->server->openAsync().get());
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return link->server->boundPort() != 0; }, std::chrono::seconds(20)));
		link->client = std::make_unique<IGTL::Connection>("Parameters edited: client", "127.0.0.1", link->server->boundPort(), false, true, false);
		EXPECT_TRUE(link->client->openAsync().get());
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return link->server->isConnected() && link->client->isConnected(); }, std::chrono::seconds(20)));

		auto algorithm = std::make_unique<IGTL::CreateDataIoAlgorithm>(link->server.get(), nullptr);
		IGTL::CreateDataIoAlgorithm* io = algorithm.get();
		io->streamType.setValue("Igtlink Input Image Data");
		io->type.setValue("IMAGE");
		io->deviceName.setValue("probe");
		LinkedDataIo* raw = link.get();
		io->outputReady.connect([io, raw] {
			(void)io->takeOutput();
			io->compute();
			raw->computes.fetch_add(1, std::memory_order_relaxed);
		});
		io->compute();
		link->sender = std::thread([raw] {
			auto set = std::make_shared<SharedImageSet>(pattern());
			IGTL::CreateDataIoAlgorithm sending(raw->client.get(), set.get());
			sending.streamType.setValue("Igtlink Output Image Data");
			sending.type.setValue("IMAGE");
			for (std::uint64_t turn = 0; raw->going.load(); ++turn)
			{
				sending.deviceName.setValue(turn % 2 ? "probe1" : "probe");
				sending.compute();
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		});
		Subject subject{Input{"a linked OpenIGTLink server", "connection", {}, {}, link}, std::move(algorithm), OwningDataList(), {}, {}};
		// Relaxed: the count orders nothing (see Turns).
		subject.turns = [raw] { return raw->computes.load(std::memory_order_relaxed); };
		subject.end = [raw] {
			raw->going.store(false);
			raw->sender.join();
		};
		// Edited while it computes, not asserted to go on: an edit may leave a device that
		// receives nothing (another message type), and nothing computes again then.
		subject.outputRuns = true;
		return subject;
	}

	/// The algorithms whose header lets a slot of their own output signal compute again, each
	/// made so that it does, on the producer's thread.
	std::vector<std::pair<std::string, std::function<Subject()>>> computingInTheirOutputSlot()
	{
		return {{"IGTLink Data IO computing in its slot of outputReady", &dataIoComputingInItsOutputSlot}};
	}

	class ParametersEditedWhileRunningGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			Quellmar::Test::resetRegistryWithHostFactories();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			registerSampleBackend();
		}
		void TearDown() override
		{
			Quellmar::Test::resetRegistryWithHostFactories();
			std::error_code ignored;   // nothing may be left to remove
			std::filesystem::remove_all(testFolder(), ignored);
		}

		/// Keeps the algorithms' messages (a latency line per turn, a refused value per edit) out of
		/// the output.
		Quellmar::Test::LogCapture m_quiet{Log::Fatal, false};
	};

	TEST_F(ParametersEditedWhileRunningGui, EveryParameterOfEveryAlgorithmOfTheRegistry)
	{
		const auto descriptors = FactoryRegistry::get().algorithmDescriptors();
		ASSERT_GT(descriptors.size(), 20u);
		for (const AlgorithmFactory::Descriptor* descriptor : descriptors)
		{
			const auto taken = inputsOf(*descriptor);
			EXPECT_FALSE(taken.empty()) << descriptor->id << ": no sample input fits; add one to the inputs";
			for (const auto& makeInput : taken)
			{
				Subject subject{makeInput(), nullptr, OwningDataList(), {}, {}};
				subject.algorithm = descriptor->create(subject.input.list());
				ASSERT_NE(subject.algorithm, nullptr) << descriptor->id << " refused " << subject.input.name;
				start(subject);
				editWhileRunning(subject, descriptor->id);
				subject.algorithm.reset();
			}
		}
	}

	TEST_F(ParametersEditedWhileRunningGui, TheLatencyTestWhileItSends)
	{
		Subject subject = latencySender();
		editWhileRunning(subject, "the latency test's sender");
	}

	TEST_F(ParametersEditedWhileRunningGui, TheLatencyTestComputingAgainOnItsPeersThread)
	{
		Subject subject = latencyComputingInThePeersSlot();
		editWhileRunning(subject, "the latency test computing in its peer's slot");
	}

	TEST_F(ParametersEditedWhileRunningGui, EveryAlgorithmComputingAgainInItsOwnOutputSlot)
	{
		for (const auto& [row, make] : computingInTheirOutputSlot())
		{
			Subject subject = make();
			EXPECT_TRUE(Quellmar::Test::waitFor([&] { return subject.turns() > 0; }, std::chrono::seconds(20))) << row << ": it never computed in its slot";
			editWhileRunning(subject, row);
		}
	}
}
