/*
 * Carries poly-data packets from the producing thread to GL renderers in two stages. Intake stores
 * a packet's lists in a mutex-guarded cache and asks the debouncer for a transfer; the transfer
 * takes that cache, brings the renderers in line with it and asks the views to redraw. Renderers,
 * rendered lists and views are used without a lock, so they belong to the GUI thread. The handler
 * creates a record on a stream's first show and keeps it until the stream is deleted or the
 * handler goes. Renderers hold raw pointers into the rendered lists, so those lists must outlive
 * what is drawn from them.
 */
#include "display/PolyDataStreamDisplayHandler.h"

#include "display/PolyDataStreamDisplayOptionsWidget.h"
#include "host/core/Debouncer.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/gui/GlMesh.h"
#include "host/gui/GlPointCloud.h"
#include "host/gui/GlView.h"
#include "host/gui/View.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "stream/PolyDataStreamDisplayOptions.h"

#include <QWidget>

#include <tuple>
#include <utility>

namespace Quellmar
{
	// ---- record ----

	PolyDataStreamDisplayHandler::ViewAndGlObjects::ViewAndGlObjects(PolyDataStream* stream)
		: m_stream(stream)
		, m_debouncer(std::make_unique<Debouncer>([this] { moveCacheToRenderedPolyData(); }, 15.0, true))
	{
		m_stream->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onNewData(data); });
	}

	PolyDataStreamDisplayHandler::ViewAndGlObjects::~ViewAndGlObjects()
	{
		// No intake runs once the connection is gone (the signal's lock sees to that).
		disconnectAll();
		{
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			m_cachedMeshes.clear();
			m_cachedPointClouds.clear();
			// A transfer still pending at this point finds no packet and leaves the renderers
			// alone.
			m_cacheFilled = false;
		}
		// The debouncer's callback captures this record and uses the mutex, renderers and views,
		// so it goes before them. Left to member order, it would outlast the mutex and the cached
		// lists, which are declared after it.
		m_debouncer.reset();
		// The views must not keep pointers to renderers about to go.
		for (GUI::View* view : std::set<GUI::View*>(m_views))
			removeView(view);
		// Renderers go before the meshes and point clouds they point to.
		m_glPointClouds.clear();
		m_glMeshes.clear();
		m_renderedPointClouds.clear();
		m_renderedMeshes.clear();
		m_views.clear();
	}

	void PolyDataStreamDisplayHandler::ViewAndGlObjects::addView(GUI::View* view)
	{
		if (!view)
			return;
		if (GlView* glView = view->glView())
		{
			// Covers only the renderers made so far, possibly none before the first packet. Later
			// ones reach the view from the transfer, which goes through `m_views`.
			for (const auto& glMesh : m_glMeshes)
				glView->addObject(glMesh.get());
			for (const auto& glCloud : m_glPointClouds)
				glView->addObject(glCloud.get());
		}
		m_views.insert(view);
	}

	void PolyDataStreamDisplayHandler::ViewAndGlObjects::removeView(GUI::View* view)
	{
		if (!view)
			return;
		if (GlView* glView = view->glView())
		{
			for (const auto& glMesh : m_glMeshes)
				glView->removeObject(glMesh.get());
			for (const auto& glCloud : m_glPointClouds)
				glView->removeObject(glCloud.get());
		}
		m_views.erase(view);
	}

	std::vector<std::string> PolyDataStreamDisplayHandler::ViewAndGlObjects::meshFileNames() const
	{
		std::vector<std::string> names;
		names.reserve(m_renderedMeshes.size());
		// A null entry still yields a name, so positions match the mesh indices.
		for (const auto& mesh : m_renderedMeshes)
			names.push_back(mesh ? mesh->name() : std::string());
		return names;
	}

	std::vector<std::string> PolyDataStreamDisplayHandler::ViewAndGlObjects::cloudFileNames() const
	{
		std::vector<std::string> names;
		names.reserve(m_renderedPointClouds.size());
		for (const auto& cloud : m_renderedPointClouds)
			names.push_back(cloud ? cloud->name() : std::string());
		return names;
	}

	void PolyDataStreamDisplayHandler::ViewAndGlObjects::onNewData(const std::shared_ptr<const StreamData>& data)
	{
		// A poly-data stream emits nothing else; anything else is left alone.
		const auto* packet = dynamic_cast<const PolyDataStreamData*>(data.get());
		if (!packet)
			return;
		{
			// Each packet replaces the one still waiting: if three arrive between two transfers,
			// only the third is drawn.
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			m_cachedMeshes = packet->meshes();
			m_cachedPointClouds = packet->pointClouds();
			m_cacheFilled = true;
		}
		// Asked for outside the lock, because the transfer takes the same non-recursive mutex.
		m_debouncer->run(false);
	}

	void PolyDataStreamDisplayHandler::ViewAndGlObjects::moveCacheToRenderedPolyData()
	{
		// Counted before the cache is checked, so runs that find no packet count too.
		++m_transferCount;
		auto& options = m_stream->components().getOrCreate<PolyDataStreamDisplayOptions>();
		{
			// Held only while the lists change hands, so the producing thread never waits for the
			// renderer work below.
			std::lock_guard<std::mutex> lock(m_cacheMutex);
			// A transfer that finds no new packet (the packet that asked for it was taken by the
			// transfer running at the time) changes nothing: the option lists and the renderers
			// stay as the last packet left them. A packet without meshes and point clouds is a
			// packet, and hides every renderer below.
			if (!m_cacheFilled)
				return;
			m_cacheFilled = false;
			// This drops the previous packet's meshes while renderers still hold raw pointers to
			// them. Every renderer is therefore given new data or null below, before any redraw is
			// requested.
			m_renderedMeshes = std::move(m_cachedMeshes);
			m_renderedPointClouds = std::move(m_cachedPointClouds);
			m_cachedMeshes.clear();
			m_cachedPointClouds.clear();
		}
		// Options stay with their index, not with a particular mesh. Going from 3 meshes to 1 and
		// back to 3 keeps entry 0, while entries 1 and 2 return with default values.
		options.meshOptions.resize(m_renderedMeshes.size());
		options.pointCloudOptions.resize(m_renderedPointClouds.size());

		// New renderers join every view; the others are there already.
		while (m_glMeshes.size() < m_renderedMeshes.size())
		{
			// With 2 renderers and 5 meshes, three are added; if the next packet has 1 mesh,
			// renderers 1 to 4 stay in the views, hidden and empty.
			m_glMeshes.push_back(std::make_unique<GlMesh>());
			for (GUI::View* view : m_views)
				if (GlView* glView = view->glView())
					glView->addObject(m_glMeshes.back().get());
		}
		while (m_glPointClouds.size() < m_renderedPointClouds.size())
		{
			m_glPointClouds.push_back(std::make_unique<GlPointCloud>(nullptr, false));
			for (GUI::View* view : m_views)
				if (GlView* glView = view->glView())
					glView->addObject(m_glPointClouds.back().get());
		}

		// Hidden renderers hold no data: what they drew may be released now.
		for (std::size_t j = 0; j < m_glMeshes.size(); ++j)
		{
			// All start hidden, and only those with data and a set visible option are shown again
			// below. A mesh switched off by its option is still handed to its renderer.
			m_glMeshes[j]->setVisible(false);
			if (j >= m_renderedMeshes.size() || !m_renderedMeshes[j])
				m_glMeshes[j]->setMesh(nullptr);
		}
		for (std::size_t j = 0; j < m_glPointClouds.size(); ++j)
		{
			m_glPointClouds[j]->setVisible(false);
			if (j >= m_renderedPointClouds.size() || !m_renderedPointClouds[j])
				m_glPointClouds[j]->setPointCloud(nullptr);
		}

		for (std::size_t j = 0; j < m_renderedMeshes.size(); ++j)
		{
			if (!m_renderedMeshes[j])
				continue;
			const PolyDataStreamMeshDisplayOptions& o = options.meshOptions[j];
			GlMesh& glMesh = *m_glMeshes[j];
			if (o.visible.value())
				glMesh.setVisible(true);
			glMesh.setMesh(m_renderedMeshes[j].get());
			glMesh.setLighting(o.applyLighting.value(), false);
			glMesh.setRenderMode(o.renderMode.value());
			const Eigen::Vector3d color = o.color.value();
			// Scales each component down by 255, so 51 becomes 0.2.
			glMesh.setColor(color / 255.0);
			glMesh.setCustomWireframeColor(false);
			glMesh.setWireframeColor(Eigen::Vector4f(static_cast<float>(color.x()), static_cast<float>(color.y()), static_cast<float>(color.z()), 1.0f));
		}
		for (std::size_t j = 0; j < m_renderedPointClouds.size(); ++j)
		{
			if (!m_renderedPointClouds[j])
				continue;
			const PolyDataStreamPointCloudDisplayOptions& o = options.pointCloudOptions[j];
			GlPointCloud& glCloud = *m_glPointClouds[j];
			if (o.visible.value())
				glCloud.setVisible(true);
			glCloud.setMaterialMode(0);
			glCloud.setColor(o.color.value() / 255.0);
			glCloud.setPointCloud(m_renderedPointClouds[j].get());
			glCloud.setPointSize(static_cast<float>(o.pointSize.value()));
		}

		for (GUI::View* view : m_views)
			view->requestUpdate();
	}

	// ---- handler ----

	PolyDataStreamDisplayHandler::PolyDataStreamDisplayHandler() = default;

	PolyDataStreamDisplayHandler::~PolyDataStreamDisplayHandler()
	{
		// Comes first so that no deletion signal can reach `m_records` while it is being emptied.
		disconnectAll();
		// Each record's destructor calls into its remaining views, so a view destroyed earlier
		// must have been reported through `onViewDeleted`.
		m_records.clear();
	}

	bool PolyDataStreamDisplayHandler::handlesType(const Data* data) const { return dynamic_cast<const PolyDataStream*>(data) != nullptr; }

	bool PolyDataStreamDisplayHandler::canBeShownInView(const Data* data, const GUI::View& view) const
	{
		// A null stream or a view without a GL view fails the casts and gives false.
		return handlesType(data) && dynamic_cast<const GlVolumeView*>(view.glView()) != nullptr;
	}

	void PolyDataStreamDisplayHandler::show(Data* data, GUI::View& view)
	{
		auto* stream = dynamic_cast<PolyDataStream*>(data);
		if (!stream || !canBeShownInView(data, view))
			return;
		auto it = m_records.find(stream);
		if (it == m_records.end())
		{
			// Built in place because a record cannot be copied and its callbacks capture its
			// address. The map keeps elements where they are when it rehashes.
			it = m_records.emplace(std::piecewise_construct, std::forward_as_tuple(stream), std::forward_as_tuple(stream)).first;
			// Connected once per record: hiding keeps the record, so showing the stream again does
			// not connect a second time.
			stream->signalDeleted.connect(this, [this](const Data* deleted) { onDataDeleted(deleted); });
		}
		if (it->second.views().count(&view) == 0)
			it->second.addView(&view);
	}

	void PolyDataStreamDisplayHandler::hide(Data* data, GUI::View& view)
	{
		// Data of another type casts to null, which is never a key because `show` rejects it.
		const auto it = m_records.find(dynamic_cast<const PolyDataStream*>(data));
		if (it != m_records.end() && it->second.views().count(&view) != 0)
			it->second.removeView(&view);
	}

	void PolyDataStreamDisplayHandler::onViewDeleted(GUI::View& view)
	{
		// Visits every record, whether or not it shows the view. The view must still be intact,
		// since `removeView` asks it for its GL view.
		for (auto& entry : m_records)
			entry.second.removeView(&view);
	}

	void PolyDataStreamDisplayHandler::onDataDeleted(const Data* data)
	{
		// Compared by address: the object is being destroyed, its dynamic type is no longer known.
		for (auto it = m_records.begin(); it != m_records.end(); ++it)
		{
			if (static_cast<const Data*>(it->first) == data)
			{
				// Erasing runs the record's destructor, which takes the renderers out of the
				// views. It also invalidates the iterator, so the loop ends here; a stream has at
				// most one record.
				m_records.erase(it);
				return;
			}
		}
	}

	std::unique_ptr<QWidget> PolyDataStreamDisplayHandler::createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const
	{
		auto* stream = dynamic_cast<PolyDataStream*>(data);
		// A stream that was never shown has no record and gets no editor; a hidden one still does.
		if (!stream || m_records.count(stream) == 0)
			return nullptr;
		return std::make_unique<PolyDataStreamDisplayOptionsWidget>(stream, m_records, &display, &view);
	}
}
