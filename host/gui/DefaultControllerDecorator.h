#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace Quellmar
{
	class Controller;

	/// The frame in which the main window shows a controller's panel: a title bar with the
	/// controller's title and a close button, and the panel below it.
	///
	/// The decorator does not own the controller: the main window takes the panel out before it
	/// destroys the decorator. A panel destroyed while shown simply leaves the frame.
	class DefaultControllerDecorator : public QFrame
	{
		Q_OBJECT

	public:
		/// Shows the widget of `controller` (which may be null) below the title bar.
		explicit DefaultControllerDecorator(Controller* controller, QWidget* parent = nullptr);
		~DefaultControllerDecorator() override;

		Controller* controller() const;

		/// The shown title: the override when one is set, else the controller's title.
		QString title() const;
		/// Replaces the controller's title; an empty text restores it.
		void setTitleOverride(const QString& title);

		/// Whether the title bar offers the close button (the decorator's display option); true by default.
		bool isClosable() const { return m_closable; }
		void setClosable(bool closable);

		/// Takes the controller's panel out of the frame (it becomes a top-level widget without
		/// parent, hidden) and forgets the controller.
		void releaseController();

	signals:
		/// The user pressed the close button.
		void closeRequested();

	private:
		void updateTitle();

		Controller* m_controller = nullptr;
		QWidget* m_panel = nullptr;
		QLabel* m_titleLabel = nullptr;
		QToolButton* m_closeButton = nullptr;
		QVBoxLayout* m_layout = nullptr;
		QString m_titleOverride;
		bool m_closable = true;
	};
}
