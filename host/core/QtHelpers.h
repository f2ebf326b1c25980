#pragma once

#include "host/core/SanitizerHandOver.h"

#include <QColor>
#include <QFileDialog>
#include <QIcon>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSlider;
class QSpinBox;
class QWidget;

namespace Quellmar::QtHelpers
{
	/// Options of `runOnMainThread`.
	enum RunOnMainThreadOption
	{
		NoWait = 0,               ///< return at once; the command runs when the GUI thread gets to it
		WaitForCompletion = 1     ///< return only after the command has run (or was dropped)
	};

	/// Handle of a command handed to the GUI thread. Destroying the handle does not cancel the command.
	class ScheduledMainThreadCommand
	{
	public:
		struct SharedState;

		explicit ScheduledMainThreadCommand(std::shared_ptr<SharedState> state);
		~ScheduledMainThreadCommand();
		ScheduledMainThreadCommand(const ScheduledMainThreadCommand&) = delete;
		ScheduledMainThreadCommand& operator=(const ScheduledMainThreadCommand&) = delete;

		/// True once the command has run, or was dropped because the application went away first.
		bool isFinished() const;
		/// True once the command has run (also when it ended with an exception).
		bool hasRun() const;
		/// Waits until the command is finished or the time-out passes; returns `isFinished()`.
		/// Must not be called on the GUI thread while the command is still pending.
		bool wait(std::chrono::milliseconds timeout) const;
		/// Waits without time-out.
		void wait() const;

	private:
		std::shared_ptr<SharedState> m_state;
	};

	namespace Internal
	{
		/// A call on its way through Qt's event queue, as ThreadSanitizer sees it: each copy that
		/// holds the call is released where it is made (the last one is the copy that Qt's queued
		/// call holds, on the heap, made after the posting thread completed what it hands over)
		/// and acquired where it is called or destroyed, so the posting thread's work happens
		/// before the call. The call releases again when it returns: Qt may destroy the call on
		/// the posting thread when that thread drops its reference last, after the call ran.
		///
		/// A copy the call was moved out of (the temporaries of the posting frame, on the posting
		/// thread's stack) acquires nothing when it goes: its address is a place on a stack,
		/// which a later thread that takes over the stack of one that ended reuses for a post of
		/// its own, and an acquire there would order that thread after all the first one did,
		/// hiding a race between them. The mark is the copy's own address, the one thing the
		/// receiving side knows without reading what the posting thread wrote. Outside
		/// ThreadSanitizer builds `postTo` posts the call itself and this class is not used.
		template <typename F>
		class HandedOverCall
		{
		public:
			explicit HandedOverCall(F&& call)
				: m_call(std::move(call))
			{
				Sanitizer::handOverRelease(this);
			}
			explicit HandedOverCall(const F& call)
				: m_call(call)
			{
				Sanitizer::handOverRelease(this);
			}
			HandedOverCall(HandedOverCall&& other)
				: m_call(std::move(other.m_call))
			{
				other.m_holdsCall.store(false, std::memory_order_relaxed);
				Sanitizer::handOverRelease(this);
			}
			HandedOverCall(const HandedOverCall& other)
				: m_call(other.m_call)
			{
				Sanitizer::handOverRelease(this);
			}
			HandedOverCall& operator=(const HandedOverCall&) = delete;
			~HandedOverCall()
			{
				if (m_holdsCall.load(std::memory_order_relaxed))
					Sanitizer::handOverAcquire(this);
			}

			void operator()()
			{
				Sanitizer::handOverAcquire(this);
				m_call();
				Sanitizer::handOverRelease(this);
			}

		private:
			F m_call;
			/// False once the call was moved out. Atomic: the receiving thread may read it where
			/// Qt destroys a call it never ran, before anything orders the posting thread's writes.
			std::atomic<bool> m_holdsCall{true};
		};
	}

	/// Posts `call` to the thread of `context`: it runs from that thread's event loop (also when
	/// posted on that thread), and is dropped unrun when `context` is destroyed first. This is the
	/// project's one way through Qt's queue (`runOnMainThread`, the debouncer and the panels' posts
	/// use it): under ThreadSanitizer it makes the hand-over visible, so what the posting thread did
	/// before the post is ordered before the call, while a race of the call with anything else is
	/// still reported. Outside ThreadSanitizer builds it is `QMetaObject::invokeMethod(context,
	/// call, Qt::QueuedConnection)`. Returns false when Qt refused the call (no `context`).
	template <typename F>
	bool postTo(QObject* context, F&& call)
	{
		static_assert(std::is_invocable_v<std::decay_t<F>&>, "postTo takes a call without arguments");
#ifdef QUELLMAR_TSAN
		return QMetaObject::invokeMethod(context, Internal::HandedOverCall<std::decay_t<F>>(std::forward<F>(call)), Qt::QueuedConnection);
#else
		return QMetaObject::invokeMethod(context, std::forward<F>(call), Qt::QueuedConnection);
#endif
	}

	/// Runs `call` on the thread of `context`: at once when called on that thread, else posted
	/// there with `postTo` (what Qt::AutoConnection does for a call across threads).
	template <typename F>
	void callOn(QObject* context, F&& call)
	{
		if (context && context->thread() == QThread::currentThread())
			std::forward<F>(call)();
		else
			postTo(context, std::forward<F>(call));
	}

	/// True when the calling thread is the thread of the `QCoreApplication` (the GUI thread);
	/// false when there is no application object.
	bool isMainThread();

	/// Runs `command` on the GUI thread. On the GUI thread itself it runs at once; on any other
	/// thread it is posted to the application object with a queued call and runs when the GUI
	/// thread processes its events. With `WaitForCompletion` the call returns only after the
	/// command ran (a caller that waits must not hold what the GUI thread may be waiting for).
	/// Without an application object there is no GUI thread: the command runs on the calling
	/// thread. An exception escaping the command is caught and logged under "QtHelpers".
	std::unique_ptr<ScheduledMainThreadCommand> runOnMainThread(std::function<void()>&& command, int options = NoWait);

	/// Set a widget's value without the widget emitting its change signals (its signals are
	/// blocked while the value is set, then the previous blocking state is restored). Null
	/// widgets are ignored.
	void setSilent(QAbstractButton* button, bool checked);
	void setSilent(QCheckBox* box, bool checked);
	void setSilent(QSpinBox* box, int value);
	void setSilent(QDoubleSpinBox* box, double value);
	/// Makes the item at `index` current (-1 for none).
	void setSilent(QComboBox* box, int index);
	void setSilent(QSlider* slider, int value);
	void setSilent(QLineEdit* edit, const QString& text);

	/// What a file dialog asks for.
	struct FileDialogRequest
	{
		bool save = false;          ///< a save dialog (else an open dialog)
		QWidget* parent = nullptr;
		QString settingsKey;        ///< under which the last folder is remembered
		QString caption;
		QString filter;
		QString directory;          ///< the folder the dialog starts in
		bool folder = false;        ///< asks for a folder (`getExistingDirectory`)
		bool showDirsOnly = false;  ///< a folder dialog lists folders only
		QWidget* extraWidget = nullptr;   ///< shown below the folder dialog's file list
	};

	/// Answers file dialogs instead of showing them (tests, scripted runs): gets the request and
	/// returns the chosen path, or an empty text for a cancelled dialog. An empty function
	/// restores the real dialogs. Used on the GUI thread.
	using FileDialogAnswerer = std::function<QString(const FileDialogRequest&)>;
	void setFileDialogAnswerer(FileDialogAnswerer answerer);

	/// The folder remembered under `settingsKey` (empty when none), as the file dialogs use it.
	QString rememberedFolder(const QString& settingsKey);

	/// Asks for a file to open with a modal dialog. It starts in `startDir` when that is given,
	/// otherwise in the folder remembered under `settingsKey` (QSettings); after a choice the
	/// chosen file's folder is remembered under that key. Returns the path, or an empty text
	/// when the dialog was cancelled (nothing is remembered then).
	QString getOpenFilename(QWidget* parent, const QString& settingsKey, const QString& caption = QString(),
		const QString& filter = QString(), QString* selectedFilter = nullptr, const QString& startDir = QString(),
		QFileDialog::Options options = QFileDialog::Options());

	/// Asks for an existing folder with a modal dialog; starts in `startDir` or the folder
	/// remembered under `settingsKey`, and remembers the chosen folder there. `extraWidget`
	/// (optional, still owned by the caller) is shown inside the dialog below its list;
	/// `showDirsOnly` hides files. Returns the folder, or an empty text when cancelled.
	QString getExistingDirectory(QWidget* parent, const QString& settingsKey, const QString& caption = QString(),
		const QString& startDir = QString(), QWidget* extraWidget = nullptr, bool showDirsOnly = true);

	/// As `getOpenFilename`, for a file to save.
	QString getSaveFilename(QWidget* parent, const QString& settingsKey, const QString& caption = QString(),
		const QString& filter = QString(), QString* selectedFilter = nullptr, const QString& startDir = QString(),
		QFileDialog::Options options = QFileDialog::Options());

	/// An icon of the host's own image `name` (e.g. "IO.png", looked up under ":/host/", then
	/// ":/", then as a path) with pixmaps of 16, 24, 32 and 48 pixels. `normalColor` paints the
	/// normal pixmaps in that colour (keeping their alpha); `disabledColor` adds disabled
	/// pixmaps painted so (by default the style's disabled look is used). An unknown name gives
	/// a null icon.
	QIcon generateMultiSizeIcon(const QString& name, std::optional<QColor> normalColor = std::nullopt,
		std::optional<QColor> disabledColor = std::nullopt);
}
