/*
 * Fills a dialog with a form generated from a camera's configuration and carries values both ways
 * between the two. The constructor claims the device name in a set shared by the dialogs, builds
 * the form and only then listens to the camera. Edits, Apply and Reset go from the form to the
 * camera; returned settings and change notices go back into the form. The `updating` flag keeps a
 * form refresh from being taken for a user's edit. Once the camera is gone, or when it was never
 * obtained, a message takes the form's place and the handlers return early on their null pointers.
 */
#include "video/VideoCameraStreamPropertiesInspectorController.h"

#include "host/core/Data.h"
#include "host/core/QtHelpers.h"
#include "host/gui/PropertiesWidget.h"
#include "video/VideoCameraStream.h"
#include "video/VideoCameraStreamPropertiesInspector.h"

#include <QAbstractSpinBox>
#include <QGridLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QThread>
#include <QVBoxLayout>

#include <cctype>
#include <utility>

namespace Quellmar
{
	// Has no lock, so it must be touched on the GUI thread only. Each entry belongs to the one
	// dialog whose `m_claimed` is true.
	std::unordered_set<std::string> VideoCameraStreamPropertiesInspectorController::m_openWindows;

	namespace
	{
		/// Sets a flag for the lifetime of the scope, also when a camera call throws.
		class UpdatingScope
		{
		public:
			explicit UpdatingScope(bool& flag)
				: m_flag(flag)
			{
				m_flag = true;
			}
			// Writes false, not the former value: an inner scope on the same flag would clear it
			// while the outer one still runs.
			~UpdatingScope() { m_flag = false; }
			UpdatingScope(const UpdatingScope&) = delete;
			UpdatingScope& operator=(const UpdatingScope&) = delete;

		private:
			bool& m_flag;
		};

		/// The parameter at `path` ("key" at the top level, "block/key" in the first sub-block of
		/// that name holding the key); null when there is none.
		const Properties::Param* findParameter(const Properties& block, const std::string& path)
		{
			// Splitting at the last slash first tries a block whose own name contains slashes: for
			// "a/b/c" that is block "a/b" with key "c".
			const std::size_t slash = path.rfind('/');
			if (slash == std::string::npos)
				return block.findParam(path);
			const std::string blockName = path.substr(0, slash);
			const std::string key = path.substr(slash + 1);
			for (const Properties* sub : block.subPropertiesAll(blockName))
				if (const Properties::Param* param = sub->findParam(key))
					return param;
			// The form names blocks nested deeper "outer/inner/key": follow the path block by block.
			const std::size_t first = path.find('/');
			// With a single slash the loop above has already searched the same block and key. For
			// "a/b/c" the first slash is at 1 and the last at 3, so the search goes on in each
			// block "a" with the path "b/c".
			if (first != slash)
			{
				const std::string outer = path.substr(0, first);
				const std::string rest = path.substr(first + 1);
				for (const Properties* sub : block.subPropertiesAll(outer))
					if (const Properties::Param* param = findParameter(*sub, rest))
						return param;
			}
			return nullptr;
		}
	}

	VideoCameraStreamPropertiesInspectorController::VideoCameraStreamPropertiesInspectorController(VideoCameraStreamPropertiesInspector* inspector)
		: QDialog(nullptr)
		, AlgorithmController(inspector)
	{
		QImage logo;
		if (logo.load(QStringLiteral(":/Logo.ico")))
			setWindowIcon(QIcon(QPixmap::fromImage(logo)));
		setWindowTitle(QStringLiteral("Camera Property Settings"));

		auto* layout = new QGridLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		layout->setSpacing(0);
		m_scrollArea = new QScrollArea(this);
		m_scrollArea->setMinimumSize(320, 480);
		m_scrollArea->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
		m_scrollArea->setWidgetResizable(true);
		// A column span of -1 reaches the right edge, so the area covers both button columns.
		layout->addWidget(m_scrollArea, 0, 0, 1, -1);
		m_scrollArea->show();
		m_applyButton = new QPushButton(tr("Apply"), this);
		m_resetButton = new QPushButton(tr("Reset"), this);
		layout->addWidget(m_applyButton, 1, 0);
		layout->addWidget(m_resetButton, 1, 1);
		// Connected before the camera is looked up, so a dialog that ends up with only a message
		// still closes through `onFinished`; Apply and Reset then do nothing because
		// `settingsWidget` is null.
		connect(m_applyButton, &QPushButton::clicked, this, &VideoCameraStreamPropertiesInspectorController::onButtonApplyClicked);
		connect(m_resetButton, &QPushButton::clicked, this, &VideoCameraStreamPropertiesInspectorController::onButtonResetClicked);
		connect(this, &QDialog::finished, this, &VideoCameraStreamPropertiesInspectorController::onFinished);

		// No inspector, no item and an item of another type all give null here and share one
		// message.
		camera = inspector ? dynamic_cast<VideoCameraStream*>(inspector->item()) : nullptr;
		if (!camera)
		{
			showMessage(tr("No matching Settings Controller found"));
			return;
		}

		// A camera without a device name (a remote camera) is known by its stream's name.
		const std::string deviceName = cameraName(*camera);
		if (m_openWindows.count(deviceName) > 0)
		{
			// This dialog shows nothing of the camera, so it does not follow it either.
			camera = nullptr;
			showMessage(tr("There is already a Settings Window open for this device!\nPlease use the other one!"));
			return;
		}
		// Only the dialog that enters the name sets `m_claimed`. A refused second dialog therefore
		// leaves the first one's entry alone when it closes.
		m_openWindows.insert(deviceName);
		m_deviceName = deviceName;
		m_claimed = true;
		setWindowTitle(QStringLiteral("Camera Property Settings (%1)").arg(QString::fromStdString(deviceName)));

		buildSettingsWidget();
		// The form was created without a parent; the scroll area becomes its owner here.
		m_scrollArea->setWidget(settingsWidget);
		// Must follow `setWidget`, which turns the automatic background fill on.
		settingsWidget->setAutoFillBackground(false);
		settingsWidget->setBackgroundRole(QPalette::NoRole);

		// Both connections end with this receiver's destruction, or with the camera's.
		camera->signalParametersChanged.connect(this, [this]() { onStreamParamsChanged(); });
		camera->signalDeleted.connect(this, [this](const Data*) {
			if (QThread::currentThread() == thread())
			{
				onCameraDeleted();
				return;
			}
			// Handlers that start before the queued call runs are turned away by this flag.
			// `camera` is a plain pointer and is changed on the GUI thread only.
			m_cameraGone.store(true);
			QtHelpers::postTo(this, [this]() { onCameraDeleted(); });
		});
	}

	VideoCameraStreamPropertiesInspectorController::~VideoCameraStreamPropertiesInspectorController()
	{
		// No notice of the camera may reach a dialog being taken apart.
		disconnectAll();
		releaseDeviceName();
	}

	void VideoCameraStreamPropertiesInspectorController::init() { show(); }

	void VideoCameraStreamPropertiesInspectorController::updateWidget() {}

	std::vector<int> VideoCameraStreamPropertiesInspectorController::supportedLocations() const { return {LocationNone}; }

	int VideoCameraStreamPropertiesInspectorController::preferredLocation() const { return LocationNone; }

	QSize VideoCameraStreamPropertiesInspectorController::sizeHint() const { return QSize(400, 640); }

	QSize VideoCameraStreamPropertiesInspectorController::minimumSizeHint() const { return QSize(400, 480); }

	// The dialog never goes from a message back to a form, so `m_message` stays null for as long
	// as settings are shown.
	QString VideoCameraStreamPropertiesInspectorController::messageText() const { return m_message ? m_message->text() : QString(); }

	// Needs a non-null `camera`.
	void VideoCameraStreamPropertiesInspectorController::buildSettingsWidget()
	{
		currentProperties.clear();
		camera->configuration(&currentProperties);
		// Taken once, as the target of Reset; neither Apply nor a change notice alters it.
		initialProperties = currentProperties;

		settingsWidget = new PropertiesWidget();
		// The form names each setting in words; the settings themselves keep their keys.
		const Properties shown = withLabels(currentProperties);
		settingsWidget->configure(&shown);
		// A number is reported when its editing ends, not at every keystroke.
		for (QAbstractSpinBox* spinBox : settingsWidget->findChildren<QAbstractSpinBox*>())
			spinBox->setKeyboardTracking(false);
		// The stretching spacer takes the spare height, which keeps the fields together at the
		// top.
		settingsWidget->mainLayout()->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
		// Connected after the form is filled, so filling it sends nothing to the camera.
		connect(settingsWidget, &PropertiesWidget::parameterChanged, this, &VideoCameraStreamPropertiesInspectorController::onParameterChanged);
	}

	std::string VideoCameraStreamPropertiesInspectorController::cameraName(const VideoCameraStream& camera)
	{
		return camera.device().name.empty() ? camera.name() : camera.device().name;
	}

	std::string VideoCameraStreamPropertiesInspectorController::keyInWords(const std::string& key)
	{
		// Compared with the whole key only: "fps" is found here, while "max_fps" goes through the
		// rules below and reads "Max fps".
		static const std::pair<const char*, const char*> known[] = {
			{"fps", "Frame rate (fps)"},
			{"numImages", "Number of images"},
			{"isMetric", "Spacing in millimetres"},
			{"roi", "Region of interest"},
		};
		for (const auto& [name, words] : known)
			if (key == name)
				return words;
		// camelCase and snake_case: a space before each word, acronyms ("ROI") kept whole.
		std::string words;
		for (std::size_t i = 0; i < key.size(); ++i)
		{
			const char c = key[i];
			if (c == '_' || c == '-')
			{
				// Leading separators vanish and a run of them gives one space: "_frame__rate"
				// reads "Frame rate".
				if (!words.empty() && words.back() != ' ')
					words += ' ';
				continue;
			}
			// The casts matter: the character functions are undefined for negative `char` values.
			const bool upper = std::isupper(static_cast<unsigned char>(c)) != 0;
			// '\0' stands for a missing neighbour; it counts as neither letter nor digit.
			const char before = i > 0 ? key[i - 1] : '\0';
			const char after = i + 1 < key.size() ? key[i + 1] : '\0';
			const bool startsWord = upper && i > 0 &&
				(std::islower(static_cast<unsigned char>(before)) || std::isdigit(static_cast<unsigned char>(before)) ||
					(std::isupper(static_cast<unsigned char>(before)) && std::islower(static_cast<unsigned char>(after))));
			if (startsWord && !words.empty() && words.back() != ' ')
				words += ' ';
			// Inside the text single capitals become small letters; acronyms stay.
			const bool acronym = upper && (std::isupper(static_cast<unsigned char>(after)) ||
											  (i > 0 && std::isupper(static_cast<unsigned char>(before)) && !std::islower(static_cast<unsigned char>(after))));
			words += (upper && !acronym && !words.empty()) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
		}
		// An empty key, or one made of separators only, gives an empty text.
		if (!words.empty())
			words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
		return words;
	}

	Properties VideoCameraStreamPropertiesInspectorController::withLabels(const Properties& block)
	{
		Properties labelled(block);
		for (const std::string& key : labelled.paramNames())
		{
			// A label that is present but empty counts as missing, for parameters and blocks
			// alike.
			std::string label;
			if (!labelled.paramAttribute(key, "label", label) || label.empty())
				labelled.setParamAttribute(key, "label", keyInWords(key));
		}
		for (Properties* sub : labelled.subProperties())
		{
			if (!sub)
				continue;
			// The recursive call labels what is inside the block; the block's own label is set by
			// this loop, so the outermost block gets none. Name and label are read before the
			// assignment replaces the block's content.
			const Properties words = withLabels(*sub);
			const std::string name = sub->name();
			const std::string label = sub->attribute("label");
			*sub = words;
			sub->setName(name);
			if (label.empty())
				sub->setAttribute("label", keyInWords(name));
		}
		return labelled;
	}

	void VideoCameraStreamPropertiesInspectorController::showMessage(const QString& text)
	{
		// `takeWidget` hands the content back undeleted, whereas `setWidget` alone would delete it
		// at once.
		if (QWidget* old = m_scrollArea->takeWidget())
		{
			// The old content may be the sender of the signal being handled.
			old->hide();
			old->deleteLater();
		}
		// Cleared while the old form still waits for its deletion, so no handler reaches it in
		// between.
		settingsWidget = nullptr;
		m_message = new QLabel(text);
		m_scrollArea->setWidget(m_message);
	}

	void VideoCameraStreamPropertiesInspectorController::releaseDeviceName()
	{
		// Both `onCameraDeleted` and the destructor come here. By the second call another dialog
		// may have claimed the same name, and erasing again would remove that dialog's entry.
		if (!m_claimed)
			return;
		m_openWindows.erase(m_deviceName);
		m_claimed = false;
		m_deviceName.clear();
	}

	void VideoCameraStreamPropertiesInspectorController::onCameraDeleted()
	{
		if (!camera)
			return;
		camera = nullptr;
		// From here on the null `camera` turns the handlers away, so the flag is no longer needed.
		m_cameraGone.store(false);
		// The device may be opened again and get a dialog of its own.
		releaseDeviceName();
		showMessage(tr("No matching Settings Controller found"));
	}

	void VideoCameraStreamPropertiesInspectorController::onFinished(int /*result*/) { closeAlgorithm(false); }

	void VideoCameraStreamPropertiesInspectorController::onParameterChanged(std::string name)
	{
		// `updating` is set while the form is being refreshed; without this test the refresh would
		// be sent to the camera as edits.
		if (updating || !settingsWidget || !camera || m_cameraGone.load())
			return;
		const Properties values = settingsWidget->values();
		Properties single;
		// When the path is not found, `single` stays empty and the call below still brings the
		// form up to date.
		if (const Properties::Param* param = findParameter(values, name))
		{
			std::string text;
			param->value.get(text);
			single.setParam(name, text);
		}
		// Covers the camera call too: a change notice emitted on this thread during it is skipped,
		// since the returned settings are shown right after.
		UpdatingScope scope(updating);
		const Properties result = camera->tryApplySettings(&single);
		// Tested again because a deletion notice during the call replaces the form by the message.
		if (settingsWidget)
			settingsWidget->updateControls(result);
	}

	void VideoCameraStreamPropertiesInspectorController::onButtonApplyClicked()
	{
		if (!settingsWidget || !camera || m_cameraGone.load())
			return;
		UpdatingScope scope(updating);
		currentProperties = settingsWidget->values();
		const Properties result = camera->forceApplySettings(&currentProperties);
		if (settingsWidget)
			settingsWidget->updateControls(result);
	}

	// Unlike Apply, this does not show the settings returned by the camera; the form already holds
	// the initial ones and follows later change notices.
	void VideoCameraStreamPropertiesInspectorController::onButtonResetClicked()
	{
		if (!settingsWidget || !camera || m_cameraGone.load())
			return;
		{
			// Without the flag each restored control could send its own value to the camera, ahead
			// of the complete set sent below.
			UpdatingScope scope(updating);
			settingsWidget->updateControls(initialProperties);
		}
		// A change notice the camera emits while applying is shown (`updating` is clear).
		camera->forceApplySettings(&initialProperties);
	}

	void VideoCameraStreamPropertiesInspectorController::onButtonLoadClicked() {}

	void VideoCameraStreamPropertiesInspectorController::onButtonSaveClicked() {}

	void VideoCameraStreamPropertiesInspectorController::onStreamParamsChanged()
	{
		if (QThread::currentThread() != thread())
		{
			// Widgets and the camera's configuration belong to the GUI thread. One pending refresh
			// reads the newest settings, so later notices join it.
			if (!m_noticePending.exchange(true))
				QtHelpers::postTo(this, [this]() {
					// Cleared before the settings are read: a change arriving during the refresh
					// then queues another one. Cleared afterwards, that change could go unseen.
					m_noticePending.store(false);
					onStreamParamsChanged();
				});
			return;
		}
		if (updating || !settingsWidget || !camera || m_cameraGone.load())
			return;
		UpdatingScope scope(updating);
		// Emptied first, so that a setting the camera no longer reports does not linger from an
		// earlier read.
		currentProperties.clear();
		camera->configuration(&currentProperties);
		settingsWidget->updateControls(currentProperties);
	}
}
