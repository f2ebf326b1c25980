/*
 * Takes one open request from the user's answers to the data model. For a
 * `VideoStreamIoAlgorithm`, `run` first turns the answers into a location (file) or a
 * configuration (camera); another kind of algorithm is computed as it stands. Then `compute` does
 * the opening, and for an input algorithm the output is searched for an image stream, then for a
 * tracking stream. The helpers above the class build the chooser dialog and its texts; they return
 * list positions, so the list shown and the list indexed must have the same order.
 */
#include "video/StreamIoController.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/IoAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/core/StringUtils.h"
#include "host/core/UsbPath.h"
#include "host/gui/MainWindowBase.h"
#include "stream/ImageStream.h"
#include "stream/TrackingStream.h"
#include "video/VideoCameraIoFactory.h"
#include "video/VideoFileStream.h"
#include "video/VideoStreamIoAlgorithm.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <sstream>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamIoControllerCategory = "Stream.StreamIoController";

		/// A modal chooser over `texts`; the chosen position, or -1 when it was closed without "Ok".
		int choose(QWidget* parent, const std::vector<std::string>& texts, const std::string& title)
		{
			QDialog dialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
			auto* layout = new QVBoxLayout(&dialog);
			dialog.setWindowTitle(QString::fromUtf8(title.c_str()));
			dialog.setMinimumSize(320, 120);
			auto* combo = new QComboBox(&dialog);
			for (const std::string& text : texts)
				combo->addItem(QString::fromUtf8(text.c_str()));
			// With an empty `texts` the index stays at -1, so even "Ok" then returns -1.
			combo->setCurrentIndex(0);
			layout->addWidget(combo);
			auto* ok = new QPushButton(QStringLiteral("Ok"), &dialog);
			layout->addWidget(ok);
			QObject::connect(ok, &QPushButton::pressed, &dialog, &QDialog::accept, Qt::DirectConnection);
			// Escape and the window's close button end `exec` with a rejection, so the preselected
			// first entry is not mistaken for a choice.
			if (dialog.exec() == QDialog::Accepted)
				return combo->currentIndex();
			return -1;
		}

		// Adds an identifier to the name so that two cameras of the same model can be told apart.
		// An id of exactly four parts, such as `a&b&c&d`, adds only `b`; one of two parts, `a&b`,
		// is added whole, and an empty id leaves the bare name.
		std::string deviceLabel(const VideoCameraStream::VideoCameraDeviceInfo& device)
		{
			std::string label = device.name;
			const std::string id = Utils::uniqueIdFromUsbPath(device.devicePath);
			if (!id.empty())
			{
				const std::vector<std::string> parts = String::split(id, "&");
				label += " " + (parts.size() == 4 ? parts[1] : id);
			}
			return label;
		}

		// Gives a text such as "1920x1080 @ 30 fps MJPG". The stream's default precision of six
		// digits shows a rate of 29.97003 as 29.97.
		std::string formatLabel(const VideoCameraStream::VideoStreamFrameFormat& format)
		{
			std::ostringstream text;
			text << format.width << "x" << format.height << " @ " << format.fps << " fps " << format.codec;
			return text.str();
		}
	}

	StreamIoController::StreamIoController(IoAlgorithm* algorithm, bool)
		: IoController(algorithm, false, false)
	{
		// The file or camera is asked for when the open runs; the panel's location field is not
		// used. Its button runs the open again after a cancelled dialog.
		locationEdit()->hide();
		// Finds the tool buttons at any depth below this widget, but only those that exist by now;
		// one created later would stay visible.
		for (QToolButton* browse : findChildren<QToolButton*>())
			browse->hide();
	}

	void StreamIoController::run()
	{
		IoAlgorithm* algorithm = ioAlgorithm();
		if (!algorithm)
			return;
		QWidget* parent = mainWindow();
		const std::string name = algorithm->factoryInfo().name;
		const std::string id = algorithm->factoryInfo().id;

		if (auto* video = dynamic_cast<VideoStreamIoAlgorithm*>(algorithm))
		{
			if (video->mode() == VideoStreamIoAlgorithm::StreamingMode::File)
			{
				QString patterns;
				for (const std::string& extension : video->supportedFileExtensions())
					patterns += QStringLiteral("*.%1 ").arg(QString::fromStdString(extension));
				// Removes the blank after the last pattern: "*.avi *.mp4 " becomes "*.avi *.mp4".
				// Without extensions the text is empty, `chop` leaves it so, and the filter below
				// falls back to all files.
				patterns.chop(1);
				const QString filter = patterns.isEmpty() ? tr("All files (*)")
														  : tr("%1 (%2);;All files (*)").arg(QString::fromStdString(name), patterns);
				const QString path = QtHelpers::getOpenFilename(parent, QStringLiteral("IoController/%1/openFile").arg(QString::fromStdString(name)),
																tr("Load data"), filter);
				if (path.isEmpty())
					return;
				algorithm->setLocation(path.toUtf8().toStdString());
			}
			else
			{
				VideoCameraIoFactory& registry = VideoCameraIoFactory::get();
				std::string available = "Available backends: ";
				// Passing false returns the names without enumerating devices, so the log can name
				// backends that have no camera.
				const std::vector<std::string> registered = registry.backends(false);
				for (const std::string& backend : registered)
					available += backend + " ";
				QLM_LOG_INFO(kStreamIoControllerCategory, available);

				const std::vector<std::string> backends = registry.backends(true);
				if (backends.empty())
				{
					QLM_LOG_INFO(kStreamIoControllerCategory, "No cameras found on " + std::to_string(registered.size()) + " registered backends.");
					return;
				}
				// Position 0 stands when there is a single backend; only a closed chooser makes it
				// negative.
				int backendChoice = 0;
				if (backends.size() > 1)
					backendChoice = choose(parent, backends, "Choose backend");
				if (backendChoice < 0)
					return;
				const std::string& backend = backends[static_cast<std::size_t>(backendChoice)];
				QLM_LOG_INFO(kStreamIoControllerCategory, "Using backend: " + backend);

				// Listed once: the chosen positions index this list.
				const std::vector<VideoCameraStream::VideoCameraDeviceInfo> devices = registry.devices(backend);
				// The devices are enumerated afresh here, so a camera unplugged since the backends
				// were filtered, perhaps while the chooser was open, can leave the list empty.
				if (devices.empty())
					return;
				int deviceChoice = 0;
				if (devices.size() > 1)
				{
					std::vector<std::string> labels;
					for (const auto& device : devices)
						labels.push_back(deviceLabel(device));
					deviceChoice = choose(parent, labels, "Choose camera");
				}
				if (deviceChoice < 0)
					return;
				const VideoCameraStream::VideoCameraDeviceInfo& device = devices[static_cast<std::size_t>(deviceChoice)];

				// A device that lists no formats keeps -1 and takes the same path as a closed
				// format chooser.
				int formatChoice = -1;
				if (device.formats.size() == 1)
					formatChoice = 0;
				else if (device.formats.size() > 1)
				{
					std::vector<std::string> labels;
					for (const auto& format : device.formats)
						labels.push_back(formatLabel(format));
					// Closed without "Ok": -1 goes on like a position; the algorithm refuses it, the
					// camera does not open and the open ends like a failed one.
					formatChoice = choose(parent, labels, "Choose resolution");
				}

				Properties config;
				config.setParam("mode", 1);
				config.setParam("devicePath", device.devicePath);
				// This is the position in `device.formats`, not the format's own `index`; sorting
				// the list makes the two differ.
				config.setParam("formatIdx", formatChoice);
				algorithm->configure(&config);
			}
		}

		algorithm->compute();
		if (algorithm->ioMode() == IoAlgorithm::Input)
		{
			// Shared by two failures: a `compute` without success, and a success whose output
			// holds neither kind of stream.
			const auto failureMessage = [this, parent]() {
				QMessageBox::information(parent ? parent : this, tr("Load data"), tr("Could not load data"), QMessageBox::Ok);
			};
			if (algorithm->status() != Algorithm::StatusSuccess)
			{
				// A failure with an empty location ends without a message.
				if (showsFailureMessage() && !algorithm->location().empty())
					failureMessage();
			}
			else
			{
				OwningDataList output = algorithm->takeOutput();
				// Without a main window there is no model; the extracted stream is then destroyed
				// at the end of its branch.
				DataModel* model = mainWindow() ? mainWindow()->dataModel() : nullptr;
				// An image stream takes precedence: when the output holds both kinds, the tracking
				// stream is not looked for.
				if (std::unique_ptr<Data> image = output.extractFirst(Data::Kind::ImageStream))
				{
					Properties config("Config");
					algorithm->configuration(&config);
					// Borrowed from `image`, so it must be used before `image` is moved into the
					// model below. It is null for a stream that is not a file, and the recent-file
					// entry then carries the algorithm's name.
					auto* file = dynamic_cast<VideoFileStream*>(image.get());
					if (mainWindow())
						mainWindow()->addRecentFile(file ? file->filename() : name, id, config);
					if (model)
						model->add(std::move(image), nullptr);
				}
				else if (std::unique_ptr<Data> tracking = output.extractFirst(Data::Kind::TrackingStream))
				{
					Properties config("Config");
					algorithm->configuration(&config);
					if (mainWindow())
						mainWindow()->addRecentFile(name, id, config);
					// Copied now because `tracking` is null once it has been moved into the list.
					const std::string streamName = tracking->name();
					if (model)
					{
						OwningDataList single;
						single.add(std::move(tracking));
						model->add(std::move(single), streamName);
					}
				}
				else
					failureMessage();
			}
		}
		// Reached after success and failure alike, and for algorithms that are not inputs; only
		// the early returns above skip it. The configuration is read before this point, while the
		// algorithm is still open.
		closeAlgorithm(true);
	}
}
