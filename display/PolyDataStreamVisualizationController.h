#pragma once

#include "host/gui/AlgorithmController.h"
#include "host/gui/InteractiveObject.h"

#include <QMetaType>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class Ui_PolyDataStreamVisualization;

namespace Quellmar
{
	class GlMesh;
	class GlPointCloud;
	class PolyDataStreamData;
	class PolyDataStreamVisualizationAlgorithm;

	/// Shows the newest meshes and point clouds of the algorithm's stream as interactive objects
	/// of the display's first 3D view, drawn with the renderer's own look. The panel is empty.
	///
	/// Each announced packet is copied (deeply) on the producing thread and handed to the GUI
	/// thread by a queued call. At most one hand-over is pending: packets announced meanwhile
	/// are not copied, and once the pending update has run, the newest of them is copied and
	/// handed over in turn, so a fast stream costs one copy and one update per GUI turn and its
	/// last packet is always drawn. The objects are made as needed and reused: one per mesh and
	/// per point-cloud index ever shown; those beyond the current packet's counts are hidden and
	/// given no data.
	class PolyDataStreamVisualizationController
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT

	public:
		using InteractiveMesh = Interactive<GlMesh, GUI::Manipulator>;
		using InteractivePointCloud = Interactive<GlPointCloud, GUI::Manipulator>;

	protected:
		explicit PolyDataStreamVisualizationController(PolyDataStreamVisualizationAlgorithm* algorithm);

	public:
		/// Takes every object out of the 3D view and destroys it.
		~PolyDataStreamVisualizationController() override;

		/// Shows the display's 3D view and makes the packet type known to queued calls.
		void init() override;
		/// Hands the newest packet to the GUI thread (producing thread); see the class description.
		void onAlgorithmOutputChanged() override;

		const std::vector<std::unique_ptr<InteractiveMesh>>& interactiveMeshes() const { return m_interactiveMeshes; }
		const std::vector<std::unique_ptr<InteractivePointCloud>>& interactivePointClouds() const { return m_interactivePointClouds; }
		/// The packet the objects draw now, or null.
		const std::shared_ptr<PolyDataStreamData>& shownData() const { return m_shownData; }
		Ui_PolyDataStreamVisualization* form() const { return m_form.get(); }

		/// Updates run and packets copied so far (diagnostics, tests and benchmarks).
		long long updateCount() const { return m_updateCount.load(); }
		long long copyCount() const { return m_copyCount.load(); }
		/// Whether a hand-over waits for the GUI thread.
		bool isUpdatePending() const;

	public slots:
		/// Shows the packet's meshes and point clouds (GUI thread); null does nothing.
		void updatePolyDataVisualization(const std::shared_ptr<PolyDataStreamData>& data);

	private:
		void showPacket(const std::shared_ptr<PolyDataStreamData>& data);
		/// The queued call has run: hand over again when newer packets came meanwhile.
		void onUpdateDone();

		std::unique_ptr<Ui_PolyDataStreamVisualization> m_form;
		PolyDataStreamVisualizationAlgorithm* m_visualization = nullptr;
		std::vector<std::unique_ptr<InteractiveMesh>> m_interactiveMeshes;
		std::vector<std::unique_ptr<InteractivePointCloud>> m_interactivePointClouds;
		std::shared_ptr<PolyDataStreamData> m_shownData;

		mutable std::mutex m_handOverMutex;
		bool m_updatePending = false;   ///< a queued update is on its way (guarded)
		bool m_newerData = false;       ///< packets came while it was (guarded)
		std::atomic<long long> m_updateCount{0};
		std::atomic<long long> m_copyCount{0};
	};
}

Q_DECLARE_METATYPE(std::shared_ptr<Quellmar::PolyDataStreamData>)
