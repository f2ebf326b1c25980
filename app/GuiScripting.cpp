/*
 * Does at the widgets what a user would do with the mouse: starts a panel, gets rid of modal
 * dialogs, picks an entry in a chooser. mainButton decides which button counts, if any, and
 * pressMainButton adds the click. ChooserAnswer listens to the events of the whole application,
 * knows its dialog by the window title and queues the answer when the dialog is shown. It needs
 * the QApplication to exist before it is made and until it is destroyed.
 */
#include "GuiScripting.h"

#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/IoController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace QuellmarApp
{
	using namespace Quellmar;

	namespace
	{
		/// The object names the plug-in's panels give their main buttons, in the order tried.
		const char* const kMainButtonNames[] = {"computeButton", "pushButtonStart", "pushButton_start", "pushButton_startStop"};

		bool canRun(const QAbstractButton* button, const QWidget* panel)
		{
			// isVisibleTo asks whether the button would show if the panel did, so a panel on a
			// hidden tab still counts.
			return button && button->isEnabled() && button->isVisibleTo(panel) && button->text() != QStringLiteral("Stop");
		}
	}

	QAbstractButton* mainButton(QWidget* panel)
	{
		if (!panel || qobject_cast<IoController*>(panel))
			return nullptr;
		if (auto* generic = qobject_cast<DefaultAlgorithmController*>(panel))
			return canRun(generic->computeButton(), panel) ? generic->computeButton() : nullptr;
		for (const char* name : kMainButtonNames)
		{
			auto* button = panel->findChild<QAbstractButton*>(QString::fromLatin1(name));
			// The first name found decides: when that button cannot run, the result is null and
			// the later names are not tried.
			if (button)
				return canRun(button, panel) ? button : nullptr;
		}
		return nullptr;
	}

	bool pressMainButton(QWidget* panel)
	{
		QAbstractButton* button = mainButton(panel);
		if (!button)
			return false;
		button->click();
		return true;
	}

	int closeModalDialogs()
	{
		int closed = 0;
		// A bound: a dialog that refuses to go is hidden, one that stays even so ends the loop.
		for (int n = 0; n < 32; ++n)
		{
			QWidget* modal = QApplication::activeModalWidget();
			if (!modal)
				break;
			std::printf("closed dialog: %s\n", modal->windowTitle().toUtf8().constData());
			std::fflush(stdout);
			if (auto* dialog = qobject_cast<QDialog*>(modal))
				dialog->reject();
			else
				modal->close();
			if (QApplication::activeModalWidget() == modal)
				modal->hide();
			++closed;
			if (QApplication::activeModalWidget() == modal)
				break;
		}
		return closed;
	}

	ChooserAnswer::ChooserAnswer(const QString& title, int position)
		: m_title(title)
		, m_position(position)
	{
		qApp->installEventFilter(this);
	}

	ChooserAnswer::~ChooserAnswer() { qApp->removeEventFilter(this); }

	bool ChooserAnswer::handles(const QWidget* widget) const
	{
		return qobject_cast<const QDialog*>(widget) && widget->windowTitle() == m_title;
	}

	bool ChooserAnswer::eventFilter(QObject* watched, QEvent* event)
	{
		if (event->type() == QEvent::Show && watched->isWidgetType() && handles(static_cast<QWidget*>(watched)))
		{
			// Answered from its own event loop, once it runs.
			QPointer<QDialog> dialog(static_cast<QDialog*>(watched));
			// With `this` as context the queued answer is dropped if the ChooserAnswer goes first;
			// the QPointer covers a dialog deleted in between.
			QTimer::singleShot(0, this, [this, dialog]() {
				if (dialog && dialog->isVisible())
					answer(dialog);
			});
		}
		// The event is only observed; returning true would keep it from the widget it was sent to.
		return false;
	}

	void ChooserAnswer::answer(QDialog* dialog)
	{
		auto* combo = dialog->findChild<QComboBox*>();
		QPushButton* ok = nullptr;
		for (QPushButton* button : dialog->findChildren<QPushButton*>())
			if (button->text() == QStringLiteral("Ok"))
				ok = button;
		// Positions count from 0: with 3 choices, 0 to 2 are accepted, while -1 and 3 are reported
		// and the dialog is rejected.
		if (!combo || !ok || m_position < 0 || m_position >= combo->count())
		{
			QString choices;
			for (int n = 0; combo && n < combo->count(); ++n)
				choices += QStringLiteral("%1%2: %3").arg(n ? QStringLiteral(", ") : QString()).arg(n).arg(combo->itemText(n));
			m_problem = QStringLiteral("%1 is not one of the %2 choices of '%3'").arg(m_position).arg(combo ? combo->count() : 0).arg(m_title);
			if (!choices.isEmpty())
				m_problem += QStringLiteral(" (%1)").arg(choices);
			dialog->reject();
			return;
		}
		combo->setCurrentIndex(m_position);
		std::printf("answered dialog: %s (%s)\n", m_title.toUtf8().constData(), combo->currentText().toUtf8().constData());
		std::fflush(stdout);
		++m_answered;
		// The click comes last because it may close the dialog; the chosen text is read before.
		ok->click();
	}
}
