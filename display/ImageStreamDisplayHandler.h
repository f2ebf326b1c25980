#pragma once

#include "host/algorithm/DataDisplayHandler.h"
#include "host/core/Data.h"
#include "host/core/SignalReceiver.h"
#include "host/image/LinkWindowing.h"
#include "processing/ImageStreamCache.h"

#include <QMetaObject>
#include <QObject>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace Quellmar
{
	class DisplayOptions2d;
	class DisplayOptions3d;
	class ImageStream;
	class SharedImageSet;
	namespace GUI
	{
		class View;
	}

	/// Shows running image streams in the host's views.
	///
	/// It draws nothing itself: for every shown stream it holds a handle on the stream's display
	/// set of the `ImageStreamCache`, which carries the newest frame, and adds that set, paired
	/// with display options, to the data list of the view's GL slice (2D image streams) or volume
	/// renderer (volume streams). The options are the view's own for the stream when it has
	/// some, else the stream's `DisplayOptions2d`/`DisplayOptions3d` component. Window and level
	/// of the stream and its display set stay linked. Each time the cache updated a set, the
	/// handler rescales 2D views whose image extent changed, takes a stream whose kind changed
	/// out of its views, and asks every view that shows a stream to redraw.
	///
	/// A display set leaves every view it was added to before the handler lets go of it (when
	/// the stream is deleted, and when the handler goes), so no view lists a freed set.
	///
	/// A stream whose kind changed (a live stream whose first frame has several slices) leaves
	/// the views of its old kind and its entry goes; the handler then asks its display, through
	/// `signalShowRequested`, to show the stream anew, which brings it to the views of the new
	/// kind (a volume stream to the 3D views) with a fresh entry.
	///
	/// The host calls the handler operations on the GUI thread. A stream's deletion and kind
	/// change may be announced on other threads; the view changes they cause are carried out on
	/// the GUI thread.
	class ImageStreamDisplayHandler
		: public QObject
		, public DataDisplayHandler
		, public SignalReceiver
	{
		Q_OBJECT

	public:
		/// What the handler keeps per shown stream.
		struct StreamInfo
		{
			explicit StreamInfo(ImageStream& stream);

			/// One cache reference on the stream's display set.
			StreamSharedImageSet displaySet;
			/// Keeps window and level of the stream and of its display set the same.
			std::unique_ptr<LinkWindowing> windowing;
			/// The stream (valid while the entry exists: the entry goes with the stream).
			ImageStream* stream = nullptr;
			/// Views into whose GL slice or volume renderer this handler added the display set.
			std::set<GUI::View*> viewSet;
			/// Extent of the display set's current image when last looked at.
			std::array<double, 3> lastExtent{{0.0, 0.0, 0.0}};
			/// The stream's kind when last looked at.
			Data::Kind lastKind = Data::Kind::ImageStream;
		};

		ImageStreamDisplayHandler();
		~ImageStreamDisplayHandler() override;

		bool handlesType(const Data* data) const override;
		bool canBeShownInView(const Data* data, const GUI::View& view) const override;
		void show(Data* data, GUI::View& view) override;
		void hide(Data* data, GUI::View& view) override;
		void onViewDeleted(GUI::View& view) override;
		std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const override;

		/// Number of streams with an entry.
		int streamCount() const;
		/// The display set shown for the stream, or null when the stream has no entry.
		SharedImageSet* displaySet(const Data* stream) const;
		/// Whether the handler added the stream's display set to the view.
		bool isShownIn(const Data* stream, const GUI::View* view) const;

	public slots:
		/// The cache updated a display set (GUI thread).
		void onStreamUpdateRequested();
		/// A shown stream is being destroyed: its entry goes.
		void onStreamDeleted(const Data* data);
		/// A shown stream changed its kind: it leaves its views and its entry goes.
		void onStreamKindChanged(ImageStream* stream, Data::Kind kind);

		/// The 2D / 3D options paired with the stream's display set in a view: the view's own
		/// for the stream, else the stream's component (created when missing).
		static DisplayOptions2d* options2d(ImageStream& stream, GUI::View& view);
		static DisplayOptions3d* options3d(ImageStream& stream, GUI::View& view);

	private:
		/// Takes the set out of the view's slice or volume list; false when it was not listed.
		static bool removeFromView(GUI::View& view, const SharedImageSet* set);
		void kindChanged(const Data* key);
		void forgetView(const GUI::View* view);
		bool isGuiThread() const;

		std::map<const Data*, std::shared_ptr<StreamInfo>> m_streamInfos;
		QMetaObject::Connection m_cacheConnection;
		std::set<const GUI::View*> m_watchedViews;
		mutable std::recursive_mutex m_infoMutex;
	};
}
