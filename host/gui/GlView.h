#pragma once

#include "host/core/SignalReceiver.h"

#include <utility>
#include <vector>

namespace Quellmar
{
	class Data;
	class DisplayOptions2d;
	class DisplayOptions3d;
	class SharedImageSet;
	namespace GUI
	{
		class View;
		class ViewObject;
	}

	/// The drawing side of a view, as display handlers see it: the objects drawn besides the
	/// view's visible data, and (in the subclasses) the lists of image sets drawn with given
	/// display options. Owned by its view; used on the GUI thread.
	class GlView
	{
	public:
		explicit GlView(GUI::View& view);
		virtual ~GlView();
		GlView(const GlView&) = delete;
		GlView& operator=(const GlView&) = delete;

		/// 0: a slice view (2D), 1: another 3D view, 2: a volume view (`GlVolumeView`).
		virtual int type() const = 0;

		/// Adds an object to the view's object list; adding it twice changes nothing.
		void addObject(GUI::ViewObject* object);
		/// Removes it; false when it was not added.
		bool removeObject(GUI::ViewObject* object);

		GUI::View& view() const { return m_view; }

	private:
		GUI::View& m_view;
	};

	/// A list of (data object, options) pairs that a view draws. A listed data object that is
	/// deleted leaves the list by itself, and so does every pair whose options belong to a data
	/// object being deleted.
	template <typename D, typename O>
	class GlDataList : public SignalReceiver
	{
	public:
		using Entry = std::pair<const D*, const O*>;

		explicit GlDataList(GUI::View& view);
		~GlDataList() override;

		/// The list in drawing order.
		const std::vector<Entry>& data() const { return m_data; }
		/// Replaces the whole list and asks the view to redraw.
		virtual void setData(const std::vector<Entry>& data);
		/// Number of `setData` calls so far (diagnostics and tests).
		int setDataCount() const { return m_setCount; }

	private:
		void onDeleted(const Data* data);
		void rewatch();

		GUI::View& m_view;
		std::vector<Entry> m_data;
		std::vector<Data*> m_watched;
		int m_setCount = 0;
	};

	/// The image sets of a slice view with their 2D display options.
	class GlSlice : public GlDataList<Data, DisplayOptions2d>
	{
	public:
		using GlDataList::GlDataList;
	};

	/// The image sets of a volume view with their 3D display options.
	class GlVolumeRenderer : public GlDataList<SharedImageSet, DisplayOptions3d>
	{
	public:
		using GlDataList::GlDataList;
	};

	/// The GL view of a 2D view: one slice.
	class GlSliceView : public GlView
	{
	public:
		explicit GlSliceView(GUI::View& view);
		~GlSliceView() override;
		int type() const override { return 0; }
		GlSlice* slice() { return &m_slice; }
		const GlSlice* slice() const { return &m_slice; }

	private:
		GlSlice m_slice;
	};

	/// The GL view of a 3D view: one volume renderer.
	class GlVolumeView : public GlView
	{
	public:
		explicit GlVolumeView(GUI::View& view);
		~GlVolumeView() override;
		int type() const override { return 2; }
		GlVolumeRenderer* vr() { return &m_vr; }
		const GlVolumeRenderer* vr() const { return &m_vr; }

	private:
		GlVolumeRenderer m_vr;
	};
}
