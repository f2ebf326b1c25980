#pragma once

#include "host/algorithm/DataDisplayHandler.h"
#include "host/core/NotCopyable.h"
#include "host/core/SignalReceiver.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quellmar
{
	class Data;
	class Debouncer;
	class GlMesh;
	class GlPointCloud;
	class Mesh;
	class PointCloud;
	class PolyDataStream;
	class StreamData;
	namespace GUI
	{
		class View;
	}

	/// Shows the meshes and point clouds of poly-data streams in the host's 3D views.
	///
	/// Per shown stream a record keeps the newest packet's meshes and point clouds (taken on the
	/// producing thread under a mutex: only the two lists of shared pointers are copied), one
	/// `GlMesh` per mesh and one `GlPointCloud` per point cloud, and the views showing the
	/// stream. A debouncer moves the newest packet into the renderers on the GUI thread at most
	/// 15 times per second, applying the stream's `PolyDataStreamDisplayOptions` (one entry per
	/// mesh and per point cloud, by index; the lists follow the packet's counts). Renderers are
	/// reused and only grow; surplus ones are hidden and hold no data.
	///
	/// The host calls the handler operations on the GUI thread.
	class PolyDataStreamDisplayHandler
		: public DataDisplayHandler
		, public SignalReceiver
	{
	public:
		/// What the handler keeps per shown stream.
		class ViewAndGlObjects
			: public SignalReceiver
			, public Utils::NotCopyable
		{
		public:
			/// Starts taking the stream's packets.
			explicit ViewAndGlObjects(PolyDataStream* stream);
			/// Stops taking packets, takes the renderers out of every view, then releases them.
			virtual ~ViewAndGlObjects();

			/// Adds every renderer to the view's GL view, and the view to `views`.
			void addView(GUI::View* view);
			/// Takes every renderer out of the view's GL view, and the view out of `views`.
			void removeView(GUI::View* view);
			const std::set<GUI::View*>& views() const { return m_views; }

			/// Names of the meshes and point clouds drawn now, in order ("" for an empty entry).
			std::vector<std::string> meshFileNames() const;
			std::vector<std::string> cloudFileNames() const;

			PolyDataStream* stream() const { return m_stream; }
			const std::vector<std::unique_ptr<GlMesh>>& glMeshes() const { return m_glMeshes; }
			const std::vector<std::unique_ptr<GlPointCloud>>& glPointClouds() const { return m_glPointClouds; }
			const std::vector<std::shared_ptr<const Mesh>>& renderedMeshes() const { return m_renderedMeshes; }
			const std::vector<std::shared_ptr<const PointCloud>>& renderedPointClouds() const { return m_renderedPointClouds; }
			/// Number of transfers so far (diagnostics).
			int transferCount() const { return m_transferCount; }

		private:
			void onNewData(const std::shared_ptr<const StreamData>& data);
			/// Moves the newest packet into the renderers (GUI thread, from the debouncer); does
			/// nothing when no packet came since the last transfer.
			void moveCacheToRenderedPolyData();

			PolyDataStream* m_stream;
			std::set<GUI::View*> m_views;
			std::vector<std::shared_ptr<const Mesh>> m_renderedMeshes;
			std::vector<std::shared_ptr<const PointCloud>> m_renderedPointClouds;
			std::vector<std::unique_ptr<GlMesh>> m_glMeshes;
			std::vector<std::unique_ptr<GlPointCloud>> m_glPointClouds;
			std::unique_ptr<Debouncer> m_debouncer;
			std::mutex m_cacheMutex;
			std::vector<std::shared_ptr<const Mesh>> m_cachedMeshes;
			std::vector<std::shared_ptr<const PointCloud>> m_cachedPointClouds;
			/// A packet came since the last transfer took the cache (guarded by `m_cacheMutex`).
			bool m_cacheFilled = false;
			int m_transferCount = 0;
		};

		using Records = std::unordered_map<const PolyDataStream*, ViewAndGlObjects>;

		PolyDataStreamDisplayHandler();
		~PolyDataStreamDisplayHandler() override;

		/// Poly-data streams.
		bool handlesType(const Data* data) const override;
		/// Poly-data streams in views whose GL view is a volume view (3D views).
		bool canBeShownInView(const Data* data, const GUI::View& view) const override;
		void show(Data* data, GUI::View& view) override;
		/// The stream leaves the view; its record stays and keeps taking packets.
		void hide(Data* data, GUI::View& view) override;
		void onViewDeleted(GUI::View& view) override;
		/// The options editor of a stream that has a record; null for any other.
		std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) const override;

		const Records& records() const { return m_records; }

	private:
		void onDataDeleted(const Data* data);

		Records m_records;
	};
}
