#include "display/ImageStreamDisplayHandler.h"

#include "host/core/QtHelpers.h"
#include "host/gui/DisplayOptionsWidgets.h"
#include "host/gui/GlView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/View.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/DisplayOptions3d.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "stream/ImageStream.h"

#include <QThread>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

namespace Quellmar
{
	ImageStreamDisplayHandler::StreamInfo::StreamInfo(ImageStream& s)
		: displaySet(ImageStreamCache::ref().image(&s))
		, stream(&s)
		, lastKind(s.kind())
	{
		// A second handle gives the set to link with; it goes at the end of the constructor.
		const StreamSharedImageSet temporary = ImageStreamCache::ref().image(&s);
		std::vector<Data*> linked{&s};
		if (temporary.imageSet)
			linked.push_back(temporary.imageSet);
		windowing = std::make_unique<LinkWindowing>(linked);
	}

	DisplayOptions2d* ImageStreamDisplayHandler::options2d(ImageStream& stream, GUI::View& view)
	{
		if (auto* view2D = qobject_cast<ImageView2D*>(&view))
			if (DisplayOptions2d* own = view2D->displayOptions(&stream))
				return own;
		if (auto* present = stream.components().get<DisplayOptions2d>())
			return present;
		return stream.components().add(std::make_unique<DisplayOptions2d>(&stream));
	}

	DisplayOptions3d* ImageStreamDisplayHandler::options3d(ImageStream& stream, GUI::View& view)
	{
		if (auto* view3D = qobject_cast<ImageView3D*>(&view))
			if (DisplayOptions3d* own = view3D->displayOptions(&stream))
				return own;
		if (auto* present = stream.components().get<DisplayOptions3d>())
			return present;
		return stream.components().add(std::make_unique<DisplayOptions3d>(&stream));
	}

	bool ImageStreamDisplayHandler::removeFromView(GUI::View& view, const SharedImageSet* set)
	{
		GlView* g = view.glView();
		if (!g || !set)
			return false;
		if (auto* sliceView = dynamic_cast<GlSliceView*>(g))
		{
			auto list = sliceView->slice()->data();
			const auto end = std::remove_if(list.begin(), list.end(), [set](const auto& e) { return e.first == set; });
			if (end == list.end())
				return false;
			list.erase(end, list.end());
			sliceView->slice()->setData(list);
			return true;
		}
		if (auto* volumeView = dynamic_cast<GlVolumeView*>(g))
		{
			auto list = volumeView->vr()->data();
			const auto end = std::remove_if(list.begin(), list.end(), [set](const auto& e) { return e.first == set; });
			if (end == list.end())
				return false;
			list.erase(end, list.end());
			volumeView->vr()->setData(list);
			return true;
		}
		return false;
	}

	ImageStreamDisplayHandler::ImageStreamDisplayHandler()
		: QObject(nullptr)
	{
	}

	ImageStreamDisplayHandler::~ImageStreamDisplayHandler()
	{
		// No stream signal reaches a half-destroyed handler.
		SignalReceiver::disconnectAll();
		QObject::disconnect(m_cacheConnection);

		std::map<const Data*, std::shared_ptr<StreamInfo>> infos;
		{
			std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
			infos.swap(m_streamInfos);
			// Views still known to be alive lose the display sets, which may outlive this handler.
			for (auto& entry : infos)
			{
				SharedImageSet* set = entry.second->displaySet.imageSet;
				for (GUI::View* view : entry.second->viewSet)
					if (m_watchedViews.count(view))
						removeFromView(*view, set);
				entry.second->viewSet.clear();
			}
		}
		// Each entry gives its cache reference back here.
		infos.clear();
	}

	bool ImageStreamDisplayHandler::handlesType(const Data* data) const
	{
		return data && dynamic_cast<const ImageStream*>(data) != nullptr;
	}

	bool ImageStreamDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
	{
		if (!data)
			return false;
		const GlView* g = view.glView();
		if (!g)
			return false;
		const Data::Kind kind = data->kind();
		const int type = g->type();
		if (kind == Data::Kind::ImageStream)
			return type == 0;
		if (kind == Data::Kind::VolumeStream)
			return type == 1 || type == 2;
		return false;
	}

	void ImageStreamDisplayHandler::show(Data* data, GUI::View& view)
	{
		auto* stream = dynamic_cast<ImageStream*>(data);
		if (!stream)
			return;
		if (!m_cacheConnection)
			m_cacheConnection = connect(&ImageStreamCache::ref(), &ImageStreamCache::updateRequested, this, &ImageStreamDisplayHandler::onStreamUpdateRequested);

		const Data* key = stream;
		std::shared_ptr<StreamInfo> info;
		bool created = false;
		{
			std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
			auto it = m_streamInfos.find(key);
			if (it != m_streamInfos.end())
				info = it->second;
		}
		if (!info)
		{
			// Made without holding the handler's mutex: the cache connects to the stream's data
			// signal, which a stream worker holds while it takes the kind signal, and the kind
			// change takes the handler's mutex (lock order: signal, then handler).
			// Should another call have made one first, ours goes when `made` does, after the
			// lock (declared later) is released.
			auto made = std::make_shared<StreamInfo>(*stream);
			std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
			auto [it, inserted] = m_streamInfos.emplace(key, made);
			created = inserted;
			info = it->second;
		}
		if (created)
		{
			// Connected without holding the handler's mutex (lock order: signal, then handler).
			const SignalReceiver* receiver = this;
			stream->signalDeleted.connect(receiver, [this](const Data* d) { onStreamDeleted(d); });
			stream->signalKindChanged.connect(receiver, [this, stream](Data::Kind kind) { onStreamKindChanged(stream, kind); });
		}

		std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
		if (info->viewSet.count(&view))
			return;
		SharedImageSet* set = info->displaySet.imageSet;
		GlView* g = view.glView();
		if (!set || !g)
			return;
		// A view that lists the set already is left alone and not recorded.
		if (auto* sliceView = dynamic_cast<GlSliceView*>(g))
		{
			auto list = sliceView->slice()->data();
			for (const auto& entry : list)
				if (entry.first == set)
					return;
			list.emplace_back(set, options2d(*stream, view));
			sliceView->slice()->setData(list);
		}
		else if (auto* volumeView = dynamic_cast<GlVolumeView*>(g))
		{
			auto list = volumeView->vr()->data();
			for (const auto& entry : list)
				if (entry.first == set)
					return;
			list.emplace_back(set, options3d(*stream, view));
			volumeView->vr()->setData(list);
		}
		else
			return;
		info->viewSet.insert(&view);
		if (m_watchedViews.insert(&view).second)
		{
			GUI::View* watched = &view;
			connect(&view, &QObject::destroyed, this, [this, watched]() { forgetView(watched); });
		}
	}

	void ImageStreamDisplayHandler::hide(Data* data, GUI::View& view)
	{
		std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
		auto it = m_streamInfos.find(data);
		if (it == m_streamInfos.end())
			return;
		StreamInfo& info = *it->second;
		if (!info.viewSet.count(&view))
			return;
		// A view that no longer lists the set stays recorded.
		if (removeFromView(view, info.displaySet.imageSet))
			info.viewSet.erase(&view);
	}

	void ImageStreamDisplayHandler::onViewDeleted(GUI::View& view) { forgetView(&view); }

	void ImageStreamDisplayHandler::forgetView(const GUI::View* view)
	{
		std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
		m_watchedViews.erase(view);
		for (auto& entry : m_streamInfos)
			entry.second->viewSet.erase(const_cast<GUI::View*>(view));
	}

	std::unique_ptr<QWidget> ImageStreamDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const
	{
		std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
		auto it = m_streamInfos.find(data);
		if (it == m_streamInfos.end() || !it->second->viewSet.count(&view) || !it->second->stream)
			return nullptr;
		ImageStream& stream = *it->second->stream;
		SharedImageSet* set = it->second->displaySet.imageSet;
		GlView* g = view.glView();
		if (!g || !set)
			return nullptr;
		const bool slice = dynamic_cast<GlSliceView*>(g) != nullptr;
		const bool volume = dynamic_cast<GlVolumeView*>(g) != nullptr;
		if (!slice && !volume)
			return nullptr;
		if (set->modality() == Data::Modality::Label)
		{
			auto widget = std::make_unique<LabelDataComponentWidget>(display, slice ? 0 : 1, nullptr);
			LabelDataComponent* labels = set->components().get<LabelDataComponent>();
			if (!labels)
				labels = set->components().add(std::make_unique<LabelDataComponent>(set));
			widget->setReferenceData(labels, set, -1);
			return widget;
		}
		if (slice)
		{
			auto widget = std::make_unique<DisplayOptions2dWidget>(display, &view, nullptr);
			widget->setDisplayOptions(options2d(stream, view), set);
			return widget;
		}
		auto widget = std::make_unique<DisplayOptions3dWidget>(display, &view, nullptr);
		widget->setDataOptions(options3d(stream, view), set);
		return widget;
	}

	int ImageStreamDisplayHandler::streamCount() const
	{
		std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
		return static_cast<int>(m_streamInfos.size());
	}

	SharedImageSet* ImageStreamDisplayHandler::displaySet(const Data* stream) const
	{
		std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
		auto it = m_streamInfos.find(stream);
		return it == m_streamInfos.end() ? nullptr : it->second->displaySet.imageSet;
	}

	bool ImageStreamDisplayHandler::isShownIn(const Data* stream, const GUI::View* view) const
	{
		std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
		auto it = m_streamInfos.find(stream);
		return it != m_streamInfos.end() && it->second->viewSet.count(const_cast<GUI::View*>(view)) > 0;
	}

	void ImageStreamDisplayHandler::onStreamUpdateRequested()
	{
		std::set<GUI::View*> updates;
		std::vector<ImageStream*> changedKind;
		{
			std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
			for (auto& entry : m_streamInfos)
			{
				StreamInfo& info = *entry.second;
				updates.insert(info.viewSet.begin(), info.viewSet.end());
				const Data::Kind kind = info.stream->kind();
				if (kind == info.lastKind)
				{
					SharedImage* image = info.displaySet.imageSet ? info.displaySet.imageSet->get(-1) : nullptr;
					if (!image)
						continue;
					const Eigen::Vector3d e = image->descriptor().extent();
					const std::array<double, 3> extent{{e.x(), e.y(), e.z()}};
					if (extent == info.lastExtent)
						continue;
					for (GUI::View* view : info.viewSet)
						if (auto* view2D = qobject_cast<ImageView2D*>(view))
							if (view2D->zoomMode() == 0)
								view2D->updateScale();
					info.lastExtent = extent;
				}
				else
				{
					const std::set<GUI::View*> views = info.viewSet;
					for (GUI::View* view : views)
						hide(info.stream, *view);
					info.lastKind = kind;
					changedKind.push_back(info.stream);
				}
			}
		}
		for (GUI::View* view : updates)
			view->requestUpdate();
		// The display offers them to the views of their new kind.
		for (ImageStream* stream : changedKind)
			signalShowRequested.emitSignal(stream);
	}

	void ImageStreamDisplayHandler::onStreamDeleted(const Data* data)
	{
		std::shared_ptr<StreamInfo> info;
		{
			std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
			auto it = m_streamInfos.find(data);
			if (it == m_streamInfos.end())
				return;
			info = std::move(it->second);
			m_streamInfos.erase(it);
		}
		// The stream's own parts are gone: the cache must not detach from it through the last handle.
		ImageStreamCache::ref().onStreamDeleted(data);
		info->stream = nullptr;

		// The display set leaves the views, then the handle goes, both on the GUI thread.
		auto release = [this, info]() mutable {
			{
				std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
				SharedImageSet* set = info->displaySet.imageSet;
				for (GUI::View* view : info->viewSet)
					if (m_watchedViews.count(view))
						removeFromView(*view, set);
				info->viewSet.clear();
			}
			info.reset();
		};
		if (isGuiThread())
			release();
		else
			QtHelpers::postTo(this, std::move(release));
	}

	void ImageStreamDisplayHandler::onStreamKindChanged(ImageStream* stream, Data::Kind /*kind*/)
	{
		if (!stream)
			return;
		const Data* key = stream;
		if (isGuiThread())
			kindChanged(key);
		else
			QtHelpers::postTo(this, [this, key]() { kindChanged(key); });
	}

	void ImageStreamDisplayHandler::kindChanged(const Data* key)
	{
		std::shared_ptr<StreamInfo> info;
		{
			std::lock_guard<std::recursive_mutex> lock(m_infoMutex);
			auto it = m_streamInfos.find(key);
			if (it == m_streamInfos.end())
				return;   // gone meanwhile (deleted or handled already)
			info = it->second;
			const std::set<GUI::View*> views = info->viewSet;
			for (GUI::View* view : views)
				hide(info->stream, *view);
			m_streamInfos.erase(key);
		}
		// An entry exists only while its stream lives.
		const SignalReceiver* receiver = this;
		info->stream->signalKindChanged.disconnect(receiver);
		info->stream->signalDeleted.disconnect(receiver);
		// The views of the new kind get the stream when the display shows it anew (a stream
		// that turned into a volume stream with its first frame goes to the 3D views).
		signalShowRequested.emitSignal(info->stream);
		// This runs inside the stream's kind-change emission, whose signal lock a stream
		// worker may want while it holds the data signal (a frame of another kind changes the
		// kind). Releasing the cache's handle here would disconnect from the data signal under
		// the kind signal's lock: the reverse order, a deadlock waiting to happen. The handle
		// goes once the emission is over, on this thread.
		QtHelpers::postTo(this, [info = std::move(info)]() mutable { info.reset(); });
	}

	bool ImageStreamDisplayHandler::isGuiThread() const { return QThread::currentThread() == thread(); }
}
