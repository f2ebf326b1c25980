/*
 * Turns packets announced on a producing thread into meshes and point clouds drawn in a 3D view on
 * the GUI thread. An announcement copies the newest packet and queues one update; while that
 * waits, further announcements only set a flag. After drawing, the update clears the pending mark
 * and, if the flag was set, starts the hand-over again. One mutex guards both marks, and the drawn
 * packet is kept until the next has replaced it.
 */
#include "display/PolyDataStreamVisualizationController.h"

#include "display/PolyDataStreamVisualizationAlgorithm.h"
#include "host/core/QtHelpers.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlMesh.h"
#include "host/gui/GlPointCloud.h"
#include "host/gui/ImageView3D.h"
#include "stream/PolyDataStreamData.h"

#include "ui_PolyDataStreamVisualizationController.h"

#include <QMetaObject>

namespace Quellmar
{
	PolyDataStreamVisualizationController::PolyDataStreamVisualizationController(PolyDataStreamVisualizationAlgorithm* algorithm)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_form(std::make_unique<Ui_PolyDataStreamVisualization>())
		, m_visualization(algorithm)
	{
		m_form->setupUi(this);
		// Packets may be announced before `init`.
		qRegisterMetaType<std::shared_ptr<PolyDataStreamData>>("std::shared_ptr<PolyDataStreamData>");
	}

	PolyDataStreamVisualizationController::~PolyDataStreamVisualizationController()
	{
		// No hand-over starts any more.
		disconnectAll();
		// The view is given raw pointers to the objects, so each one is taken out before it is
		// destroyed.
		ImageView3D* view = displayWidget() ? displayWidget()->view3D(0) : nullptr;
		for (auto& object : m_interactiveMeshes)
		{
			if (view)
				view->removeInteractiveObject(object.get());
			object.reset();
		}
		for (auto& object : m_interactivePointClouds)
		{
			if (view)
				view->removeInteractiveObject(object.get());
			object.reset();
		}
		m_interactiveMeshes.clear();
		m_interactivePointClouds.clear();
	}

	void PolyDataStreamVisualizationController::init()
	{
		if (DisplayWidgetMulti* display = displayWidget())
			display->show3DView(true);
		qRegisterMetaType<std::shared_ptr<PolyDataStreamData>>("std::shared_ptr<PolyDataStreamData>");
		onAlgorithmParametersChanged();
	}

	bool PolyDataStreamVisualizationController::isUpdatePending() const
	{
		std::lock_guard<std::mutex> lock(m_handOverMutex);
		return m_updatePending;
	}

	void PolyDataStreamVisualizationController::onAlgorithmOutputChanged()
	{
		if (!m_visualization)
			return;
		// Held through the copy as well, so a second announcement waits and then finds the pending
		// mark set instead of copying too.
		std::lock_guard<std::mutex> lock(m_handOverMutex);
		if (m_updatePending)
		{
			// The pending update fetches the newest packet once it has run.
			m_newerData = true;
			return;
		}
		std::unique_ptr<PolyDataStreamData> copy = m_visualization->polyDataStreamData();
		if (!copy)
			return;
		++m_copyCount;
		m_updatePending = true;
		m_newerData = false;
		std::shared_ptr<PolyDataStreamData> data(std::move(copy));
		// The lambda shares ownership of the copy until the queued call has run. If posting fails,
		// no update will come to clear the mark, so it is taken back here; otherwise every later
		// packet would be held up.
		if (!QtHelpers::postTo(this, [this, data]() { updatePolyDataVisualization(data); }))
			m_updatePending = false;
	}

	void PolyDataStreamVisualizationController::onUpdateDone()
	{
		bool newer = false;
		{
			// The lock ends with this block because `onAlgorithmOutputChanged` takes the same
			// mutex again.
			std::lock_guard<std::mutex> lock(m_handOverMutex);
			m_updatePending = false;
			newer = m_newerData;
			m_newerData = false;
		}
		if (newer)
			onAlgorithmOutputChanged();
	}

	void PolyDataStreamVisualizationController::updatePolyDataVisualization(const std::shared_ptr<PolyDataStreamData>& data)
	{
		// A null packet returns early inside `showPacket`, so `onUpdateDone` still runs and the
		// pending mark is cleared.
		showPacket(data);
		onUpdateDone();
	}

	void PolyDataStreamVisualizationController::showPacket(const std::shared_ptr<PolyDataStreamData>& data)
	{
		if (!data)
			return;
		++m_updateCount;
		const std::vector<std::shared_ptr<const Mesh>> meshes = data->meshes();
		const std::vector<std::shared_ptr<const PointCloud>> clouds = data->pointClouds();
		DisplayWidgetMulti* display = displayWidget();
		ImageView3D* view = display ? display->view3D(0) : nullptr;

		// The vectors grow but do not shrink: three meshes followed by a packet with one leave
		// three objects, two of them hidden.
		while (m_interactiveMeshes.size() < meshes.size())
		{
			m_interactiveMeshes.push_back(std::make_unique<InteractiveMesh>(new GlMesh(), nullptr, true));
			if (view)
				view->addInteractiveObject(m_interactiveMeshes.back().get());
		}
		while (m_interactivePointClouds.size() < clouds.size())
		{
			m_interactivePointClouds.push_back(std::make_unique<InteractivePointCloud>(new GlPointCloud(nullptr, false), nullptr, true));
			if (view)
				view->addInteractiveObject(m_interactivePointClouds.back().get());
		}

		// Hidden objects keep nothing of an earlier packet.
		for (auto& object : m_interactiveMeshes)
		{
			object->typedGlObject()->setVisible(false);
			object->typedGlObject()->setMesh(nullptr);
		}
		for (auto& object : m_interactivePointClouds)
		{
			object->typedGlObject()->setVisible(false);
			object->typedGlObject()->setPointCloud(nullptr);
		}
		for (std::size_t j = 0; j < meshes.size(); ++j)
		{
			GlMesh* mesh = m_interactiveMeshes[j]->typedGlObject();
			mesh->setMesh(meshes[j].get());
			mesh->setVisible(true);
		}
		for (std::size_t j = 0; j < clouds.size(); ++j)
		{
			GlPointCloud* cloud = m_interactivePointClouds[j]->typedGlObject();
			cloud->setPointCloud(clouds[j].get());
			cloud->setVisible(true);
		}
		// The objects were given raw pointers into this packet, so it is kept here. The former
		// packet is released only now, after every object has let go of its data.
		m_shownData = data;
		if (display)
			display->update();
	}
}
