#pragma once

#include <QWidget>

namespace Quellmar
{
	namespace GUI
	{
		/// The handle display handlers and option widgets get of the display: something that
		/// can be asked to redraw.
		class DisplayBase
		{
		public:
			virtual ~DisplayBase();
			/// Redraws every view.
			virtual void update() = 0;
		};
	}

	/// Base of the main window's display area.
	class DisplayWidget
		: public QWidget
		, public GUI::DisplayBase
	{
		Q_OBJECT

	public:
		explicit DisplayWidget(QWidget* parent = nullptr);
		~DisplayWidget() override;

		/// Redraws every view (and the widget itself).
		void update() override;

		/// Number of `update` calls so far (for tests and diagnostics).
		int updateCount() const { return m_updateCount; }

	protected:
		/// Redraws the views; the base redraws the widget only.
		virtual void updateViews() {}

	private:
		int m_updateCount = 0;
	};
}
