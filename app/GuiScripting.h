#pragma once

// What `quellmar gui` does in place of a user: presses a panel's main button, answers a chooser
// from a configuration, closes the dialogs nobody will answer.

#include <QObject>
#include <QPointer>
#include <QString>

class QAbstractButton;
class QDialog;
class QWidget;

namespace QuellmarApp
{
	/// The button of a panel that runs its algorithm or stream and has not done so yet: "Compute"
	/// of the host's generic panel and of the OpenIGTLink device panel, "Start" of the live
	/// streaming, remote video and executor panels, "Record" of the recorder panel. Null for a
	/// panel without one, with it disabled or hidden, or showing "Stop" (it runs already). The
	/// host's IO panel has none: the window runs it when the algorithm is chosen.
	QAbstractButton* mainButton(QWidget* panel);

	/// Clicks the panel's main button as a user would; false when it has none.
	bool pressMainButton(QWidget* panel);

	/// Closes every open modal dialog, innermost first, as its close button would (a dialog is
	/// rejected), printing "closed dialog: TITLE" for each. Returns how many were closed.
	int closeModalDialogs();

	/// While it lives, answers each modal dialog of one title (a chooser: a combo box and an "Ok"
	/// button) with one position, as a user would: the position is selected and "Ok" pressed. A
	/// position the chooser does not have closes it instead and is reported by `problem`, with the
	/// choices there are.
	class ChooserAnswer : public QObject
	{
	public:
		ChooserAnswer(const QString& title, int position);
		~ChooserAnswer() override;

		/// Whether the widget is a dialog this answers.
		bool handles(const QWidget* widget) const;
		int answered() const { return m_answered; }
		/// Why a chooser could not be answered (empty when all were).
		const QString& problem() const { return m_problem; }

	protected:
		bool eventFilter(QObject* watched, QEvent* event) override;

	private:
		void answer(QDialog* dialog);

		QString m_title;
		int m_position = 0;
		int m_answered = 0;
		QString m_problem;
	};
}
