#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QScrollBar;

namespace Quellmar
{
	class Data;

	/// The host's frame-selection widget, as far as plug-ins see it: a scroll bar over the frames
	/// of the selected data, and the static list of playback wrappers through which it plays data
	/// objects it does not know itself (video files, ...). It is hidden while its scroll bar's
	/// range holds a single position (nothing to select).
	class SelectionWidget : public QWidget
	{
		Q_OBJECT

	public:
		explicit SelectionWidget(QWidget* parent = nullptr);
		~SelectionWidget() override;

		/// The frame scroll bar (page step 10 unless someone sets another).
		QScrollBar* scrollBar() const { return m_scrollBar; }

		/// Plays one kind of data object for the frame-selection widget. Every call takes the data
		/// object first; the widget only calls the other operations for data that `supported` accepts.
		/// Called on the GUI thread.
		class PlaybackWrapper
		{
		public:
			virtual ~PlaybackWrapper();
			virtual bool supported(Data* data) const = 0;
			virtual bool running(Data* data) const = 0;
			/// Starts playing and waits for the result.
			virtual bool start(Data* data) = 0;
			/// Stops playing and waits for the result.
			virtual bool stop(Data* data) = 0;
			virtual bool looping(Data* data) const = 0;
			virtual void setLooping(Data* data, bool looping) = 0;
			/// `callback` is to be called whenever the widget should refresh (new frame, state change).
			virtual void setUpdateGuiCallback(Data* data, const std::function<void()>& callback) = 0;
			/// Plays only the selected frames when true.
			virtual void setPlaySelected(Data* data, bool playSelected) = 0;
		};

		/// Every registered wrapper, owned by the list, in registration order. Used on the GUI thread.
		static std::vector<std::unique_ptr<PlaybackWrapper>> m_registeredPlaybackWrappers;

		/// The first registered wrapper that supports the data object, or null.
		static PlaybackWrapper* wrapperFor(Data* data);

	private:
		QScrollBar* m_scrollBar = nullptr;
	};
}
