/*
 * Hands commands from other threads to the application object's thread, and wraps routine widget,
 * file dialog and icon work. A posted command and its handle share one mutex-guarded state, which
 * is marked finished when the command has run or is destroyed unrun, and that wakes the waiters.
 * File dialogs gather their input in a request, let an installed answerer reply in place of the
 * dialog, and store the chosen folder in QSettings as the next starting point. The answerer is one
 * process-wide function without a lock, so installing it and opening dialogs belong on the same
 * thread.
 */
#include "host/core/QtHelpers.h"

#include "host/core/Log.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QMetaObject>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace Quellmar::QtHelpers
{
	// Owned jointly by the handle and the posted command, so either may go first. Both flags are
	// guarded by the mutex; `ran` stays false until `finished` is set.
	struct ScheduledMainThreadCommand::SharedState
	{
		mutable std::mutex mutex;
		mutable std::condition_variable finishedCondition;
		bool finished = false;
		bool ran = false;

		// The first call decides the outcome. After a normal run the destructor of PostedCommand
		// calls this again with false; the early return then keeps `ran` true.
		void finish(bool hasRun)
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				if (finished)
					return;
				finished = true;
				ran = hasRun;
			}
			// Notifies after the lock is released, so a woken waiter does not at once block on the
			// mutex.
			finishedCondition.notify_all();
		}
	};

	namespace
	{
		const char* const kQtHelpersCategory = "QtHelpers";

		// Keeps exceptions from reaching Qt's event loop and lets the caller go on to mark the
		// state finished, so a throwing command cannot leave a waiter hanging. An empty function
		// does nothing and still counts as run.
		void runGuarded(const std::function<void()>& command)
		{
			try
			{
				if (command)
					command();
			}
			catch (const std::exception& e)
			{
				if (Log::isAccepted(Log::Error, kQtHelpersCategory))
					Log::log(Log::Error, kQtHelpersCategory, std::string("Unhandled exception in main thread command: ") + e.what(), "", -1);
			}
			catch (...)
			{
				if (Log::isAccepted(Log::Error, kQtHelpersCategory))
					Log::log(Log::Error, kQtHelpersCategory, "Unhandled exception in main thread command.", "", -1);
			}
		}

		/// The posted command; marks the shared state finished when it runs or is dropped unrun.
		struct PostedCommand
		{
			PostedCommand(std::function<void()>&& c, std::shared_ptr<ScheduledMainThreadCommand::SharedState> s)
				: command(std::move(c))
				, state(std::move(s))
			{
			}
			// A copy's destructor would mark the shared state finished while the original is still
			// pending.
			PostedCommand(const PostedCommand&) = delete;
			PostedCommand& operator=(const PostedCommand&) = delete;

			std::function<void()> command;
			std::shared_ptr<ScheduledMainThreadCommand::SharedState> state;

			void run()
			{
				runGuarded(command);
				command = nullptr;    // release what the command holds on the GUI thread
				// Comes after the command is released, so a waiter that wakes can rely on the
				// captured objects held by the command being gone already.
				state->finish(true);
			}

			~PostedCommand() { state->finish(false); }
		};
	}

	ScheduledMainThreadCommand::ScheduledMainThreadCommand(std::shared_ptr<SharedState> state)
		: m_state(std::move(state))
	{
	}

	ScheduledMainThreadCommand::~ScheduledMainThreadCommand() = default;

	bool ScheduledMainThreadCommand::isFinished() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->finished;
	}

	bool ScheduledMainThreadCommand::hasRun() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->ran;
	}

	bool ScheduledMainThreadCommand::wait(std::chrono::milliseconds timeout) const
	{
		std::unique_lock<std::mutex> lock(m_state->mutex);
		// The predicate covers spurious wake-ups and a command that finished before the wait
		// began. At the time-out its current value is returned, so a zero time-out is a plain
		// poll.
		return m_state->finishedCondition.wait_for(lock, timeout, [this] { return m_state->finished; });
	}

	void ScheduledMainThreadCommand::wait() const
	{
		std::unique_lock<std::mutex> lock(m_state->mutex);
		m_state->finishedCondition.wait(lock, [this] { return m_state->finished; });
	}

	bool isMainThread()
	{
		QCoreApplication* app = QCoreApplication::instance();
		return app && QThread::currentThread() == app->thread();
	}

	std::unique_ptr<ScheduledMainThreadCommand> runOnMainThread(std::function<void()>&& command, int options)
	{
		auto state = std::make_shared<ScheduledMainThreadCommand::SharedState>();
		auto handle = std::make_unique<ScheduledMainThreadCommand>(state);
		QCoreApplication* app = QCoreApplication::instance();
		// On the GUI thread the command must run directly: posting it and then waiting would block
		// the event loop that has to run it.
		if (!app || QThread::currentThread() == app->thread())
		{
			if (!app && Log::isAccepted(Log::Debug, kQtHelpersCategory))
				Log::log(Log::Debug, kQtHelpersCategory, "No application object: running the command on the calling thread.", "", -1);
			runGuarded(command);
			// `command` refers to the caller's own function object, which is left empty here.
			command = nullptr;
			state->finish(true);
			return handle;
		}

		// Shared ownership lets the posted lambda be copied while the command itself exists once.
		auto posted = std::make_shared<PostedCommand>(std::move(command), state);
		postTo(app, [posted]() { posted->run(); });
		// Keeping this reference during the wait would keep a dropped command alive, so its
		// destructor could not end the wait. If the post was refused, this reset destroys the
		// command and finishes it as unrun.
		posted.reset();    // the queued call now holds the only reference
		if (options & WaitForCompletion)
			handle->wait();
		return handle;
	}

	void setSilent(QAbstractButton* button, bool checked)
	{
		if (!button)
			return;
		// Slots connected to the button's signals do not run either, so the caller must update
		// whatever depends on them.
		const QSignalBlocker blocker(button);
		button->setChecked(checked);
	}

	// The cast selects the QAbstractButton overload; without it this function would call itself
	// endlessly.
	void setSilent(QCheckBox* box, bool checked) { setSilent(static_cast<QAbstractButton*>(box), checked); }

	void setSilent(QSpinBox* box, int value)
	{
		if (!box)
			return;
		const QSignalBlocker blocker(box);
		// Qt limits the value to the box's range: with a range of 0 to 10, 15 becomes 10.
		box->setValue(value);
	}

	void setSilent(QDoubleSpinBox* box, double value)
	{
		if (!box)
			return;
		const QSignalBlocker blocker(box);
		// Qt also rounds to the box's decimals: with two decimals, 1.239 becomes 1.24.
		box->setValue(value);
	}

	void setSilent(QComboBox* box, int index)
	{
		if (!box)
			return;
		const QSignalBlocker blocker(box);
		box->setCurrentIndex(index);
	}

	void setSilent(QSlider* slider, int value)
	{
		if (!slider)
			return;
		const QSignalBlocker blocker(slider);
		slider->setValue(value);
	}

	void setSilent(QLineEdit* edit, const QString& text)
	{
		if (!edit)
			return;
		const QSignalBlocker blocker(edit);
		edit->setText(text);
	}

	namespace
	{
		FileDialogAnswerer& fileDialogAnswerer()
		{
			// Created on first use and returned by reference, so the setter can assign to it.
			static FileDialogAnswerer answerer;
			return answerer;
		}

		// Reading and writing share this key, for example "FileDialogs/export" for "export".
		// Changing the prefix loses the folders already remembered.
		QString settingsEntry(const QString& settingsKey) { return QStringLiteral("FileDialogs/") + settingsKey; }

		QString askForFile(bool save, QWidget* parent, const QString& settingsKey, const QString& caption, const QString& filter,
			QString* selectedFilter, const QString& startDir, QFileDialog::Options options)
		{
			FileDialogRequest request;
			request.save = save;
			request.parent = parent;
			request.settingsKey = settingsKey;
			request.caption = caption;
			request.filter = filter;
			request.directory = startDir.isEmpty() ? rememberedFolder(settingsKey) : startDir;

			QString path;
			// Calls a copy, so an answerer may replace or clear the installed one while it runs.
			if (const FileDialogAnswerer answerer = fileDialogAnswerer())
				path = answerer(request);
			else if (save)
				path = QFileDialog::getSaveFileName(parent, caption, request.directory, filter, selectedFilter, options);
			else
				path = QFileDialog::getOpenFileName(parent, caption, request.directory, filter, selectedFilter, options);

			if (!path.isEmpty() && !settingsKey.isEmpty())
			{
				QSettings settings;
				// Stores the containing folder: "/data/a.txt" gives "/data".
				settings.setValue(settingsEntry(settingsKey), QFileInfo(path).absolutePath());
			}
			return path;
		}
	}

	void setFileDialogAnswerer(FileDialogAnswerer answerer) { fileDialogAnswerer() = std::move(answerer); }

	QString rememberedFolder(const QString& settingsKey)
	{
		if (settingsKey.isEmpty())
			return QString();
		QSettings settings;
		return settings.value(settingsEntry(settingsKey)).toString();
	}

	QString getExistingDirectory(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& startDir,
		QWidget* extraWidget, bool showDirsOnly)
	{
		FileDialogRequest request;
		request.parent = parent;
		request.settingsKey = settingsKey;
		request.caption = caption;
		request.directory = startDir.isEmpty() ? rememberedFolder(settingsKey) : startDir;
		request.folder = true;
		request.showDirsOnly = showDirsOnly;
		request.extraWidget = extraWidget;

		QString path;
		if (const FileDialogAnswerer answerer = fileDialogAnswerer())
			path = answerer(request);
		else
		{
			QFileDialog dialog(parent, caption, request.directory);
			dialog.setFileMode(QFileDialog::Directory);
			dialog.setOption(QFileDialog::ShowDirsOnly, showDirsOnly);
			if (extraWidget)
			{
				// only the toolkit's own dialog can hold a widget of ours
				dialog.setOption(QFileDialog::DontUseNativeDialog, true);
				if (QLayout* layout = dialog.layout())
					layout->addWidget(extraWidget);
			}
			if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
				path = dialog.selectedFiles().constFirst();
			// Must happen before the dialog is destroyed, since a Qt parent deletes its children.
			// The widget ends up without a parent, not back with an earlier one.
			if (extraWidget)
				extraWidget->setParent(nullptr);   // the caller's widget outlives the dialog
		}

		if (!path.isEmpty() && !settingsKey.isEmpty())
		{
			QSettings settings;
			// The choice is itself the folder, so the full path is kept; `absolutePath` would turn
			// "/data/in" into "/data".
			settings.setValue(settingsEntry(settingsKey), QFileInfo(path).absoluteFilePath());
		}
		return path;
	}

	QString getOpenFilename(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& filter,
		QString* selectedFilter, const QString& startDir, QFileDialog::Options options)
	{
		return askForFile(false, parent, settingsKey, caption, filter, selectedFilter, startDir, options);
	}

	QString getSaveFilename(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& filter,
		QString* selectedFilter, const QString& startDir, QFileDialog::Options options)
	{
		return askForFile(true, parent, settingsKey, caption, filter, selectedFilter, startDir, options);
	}

	QIcon generateMultiSizeIcon(const QString& name, std::optional<QColor> normalColor, std::optional<QColor> disabledColor)
	{
		QPixmap source;
		// The first path that loads wins, so an image under ":/host/" hides one of the same name
		// elsewhere.
		for (const QString& path : {QStringLiteral(":/host/") + name, QStringLiteral(":/") + name, name})
			if (source.load(path))
				break;
		if (source.isNull())
			return QIcon();
		// SourceIn replaces the colour but scales it by the existing alpha, so a half-transparent
		// edge pixel stays half transparent. Painting detaches the copy, leaving the scaled pixmap
		// unchanged for the disabled variant.
		const auto tinted = [](const QPixmap& pixmap, const QColor& colour) {
			QPixmap result = pixmap;
			QPainter painter(&result);
			painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
			painter.fillRect(result.rect(), colour);
			return result;
		};
		QIcon icon;
		for (const int size : {16, 24, 32, 48})
		{
			// The size is a bounding square: a 64x32 source gives 16x8 for size 16. Smaller
			// sources are enlarged.
			const QPixmap scaled = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
			icon.addPixmap(normalColor ? tinted(scaled, *normalColor) : scaled, QIcon::Normal, QIcon::Off);
			if (disabledColor)
				icon.addPixmap(tinted(scaled, *disabledColor), QIcon::Disabled, QIcon::Off);
		}
		return icon;
	}
}
