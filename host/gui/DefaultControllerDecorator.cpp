/*
 * Frames a controller's panel with a bold title and a close button, borrowing the panel while it
 * is shown. The constructor takes it in; releaseController, which the destructor also calls, gives
 * it back. The close button just emits closeRequested and leaves the consequences to the listener.
 * Panel and controller pointers are dropped together, so title() does not ask a controller whose
 * panel is gone.
 */
#include "host/gui/DefaultControllerDecorator.h"

#include "host/gui/Controller.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace Quellmar
{
	DefaultControllerDecorator::DefaultControllerDecorator(Controller* controller, QWidget* parent)
		: QFrame(parent)
		, m_controller(controller)
	{
		setFrameShape(QFrame::StyledPanel);
		m_layout = new QVBoxLayout(this);
		m_layout->setContentsMargins(4, 4, 4, 4);

		auto* bar = new QWidget(this);
		auto* barLayout = new QHBoxLayout(bar);
		barLayout->setContentsMargins(0, 0, 0, 0);
		m_titleLabel = new QLabel(bar);
		QFont font = m_titleLabel->font();
		font.setBold(true);
		m_titleLabel->setFont(font);
		m_closeButton = new QToolButton(bar);
		m_closeButton->setText(QStringLiteral("x"));
		m_closeButton->setToolTip(tr("Close"));
		m_closeButton->setAutoRaise(true);
		barLayout->addWidget(m_titleLabel, 1);
		barLayout->addWidget(m_closeButton);
		m_layout->addWidget(bar);
		connect(m_closeButton, &QToolButton::clicked, this, &DefaultControllerDecorator::closeRequested);

		if (m_controller)
		{
			m_controller->setDecorator(this);
			m_panel = m_controller->widget();
			if (m_panel)
			{
				m_layout->addWidget(m_panel, 1);
				// releaseController hides a panel when it lets go, so one that is framed again has
				// to be shown explicitly.
				m_panel->show();
				// A panel destroyed by its owner leaves the frame.
				connect(m_panel, &QObject::destroyed, this, [this]() {
					m_panel = nullptr;
					m_controller = nullptr;
				});
			}
		}
		updateTitle();
	}

	// The layout made the panel a child of this frame; without the release it would be deleted
	// along with the frame.
	DefaultControllerDecorator::~DefaultControllerDecorator() { releaseController(); }

	Controller* DefaultControllerDecorator::controller() const { return m_controller; }

	QString DefaultControllerDecorator::title() const
	{
		if (!m_titleOverride.isEmpty())
			return m_titleOverride;
		return m_controller ? QString::fromStdString(m_controller->title()) : QString();
	}

	void DefaultControllerDecorator::setTitleOverride(const QString& title)
	{
		m_titleOverride = title;
		updateTitle();
	}

	void DefaultControllerDecorator::setClosable(bool closable)
	{
		m_closable = closable;
		m_closeButton->setVisible(closable);
	}

	void DefaultControllerDecorator::releaseController()
	{
		if (m_panel)
		{
			disconnect(m_panel, &QObject::destroyed, this, nullptr);
			m_layout->removeWidget(m_panel);
			m_panel->hide();
			m_panel->setParent(nullptr);
			m_panel = nullptr;
		}
		// Another decorator may have registered with the controller since; its registration must
		// stay.
		if (m_controller && m_controller->getDecorator() == this)
			m_controller->setDecorator(nullptr);
		m_controller = nullptr;
	}

	void DefaultControllerDecorator::updateTitle() { m_titleLabel->setText(title()); }
}
