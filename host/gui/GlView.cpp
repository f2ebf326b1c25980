/*
 * Passes object handling through to the view and keeps lists of data and options pairs for
 * drawing. Setting a list stores it, subscribes to the deletion signals of the objects it depends
 * on and requests a redraw. When one of them is deleted, its pairs drop out and the view redraws
 * again.
 */
#include "host/gui/GlView.h"

#include "host/core/Data.h"
#include "host/gui/View.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/DisplayOptions3d.h"
#include "host/image/SharedImageSet.h"

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		template <typename O>
		Data* ownerOf(const O* options)
		{
			return options ? options->parentData() : nullptr;
		}
	}

	GlView::GlView(GUI::View& view)
		: m_view(view)
	{
	}

	GlView::~GlView() = default;

	void GlView::addObject(GUI::ViewObject* object) { m_view.addObject(object); }

	bool GlView::removeObject(GUI::ViewObject* object) { return m_view.removeObject(object); }

	template <typename D, typename O>
	GlDataList<D, O>::GlDataList(GUI::View& view)
		: m_view(view)
	{
	}

	template <typename D, typename O>
	GlDataList<D, O>::~GlDataList()
	{
		// The connected lambdas capture this, so they must be gone before the list is.
		disconnectAll();
	}

	template <typename D, typename O>
	void GlDataList<D, O>::setData(const std::vector<Entry>& data)
	{
		m_data = data;
		++m_setCount;
		rewatch();
		m_view.requestUpdate();
	}

	template <typename D, typename O>
	void GlDataList<D, O>::rewatch()
	{
		// Collects each data object and each owner of options once, however many pairs name it, so
		// that one connection per object is enough.
		std::vector<Data*> wanted;
		for (const Entry& entry : m_data)
			for (Data* d : {const_cast<Data*>(static_cast<const Data*>(entry.first)), ownerOf(entry.second)})
				if (d && std::find(wanted.begin(), wanted.end(), d) == wanted.end())
					wanted.push_back(d);
		for (Data* d : m_watched)
			if (std::find(wanted.begin(), wanted.end(), d) == wanted.end())
				d->signalDeleted.disconnect(this);
		// Objects already watched keep their connection; connecting again would run the handler
		// twice.
		for (Data* d : wanted)
			if (std::find(m_watched.begin(), m_watched.end(), d) == m_watched.end())
				d->signalDeleted.connect(this, [this](const Data* deleted) { onDeleted(deleted); });
		m_watched = std::move(wanted);
	}

	template <typename D, typename O>
	void GlDataList<D, O>::onDeleted(const Data* data)
	{
		// Forgotten first, so that a later rewatch does not disconnect from a dead object.
		m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), data), m_watched.end());
		const auto gone = [data](const Entry& entry) { return static_cast<const Data*>(entry.first) == data || ownerOf(entry.second) == data; };
		const auto it = std::remove_if(m_data.begin(), m_data.end(), gone);
		if (it == m_data.end())
			return;
		m_data.erase(it, m_data.end());
		m_view.requestUpdate();
	}

	// The template bodies live in this file, so another pair of types needs its own line here to
	// link.
	template class GlDataList<Data, DisplayOptions2d>;
	template class GlDataList<SharedImageSet, DisplayOptions3d>;

	GlSliceView::GlSliceView(GUI::View& view)
		: GlView(view)
		, m_slice(view)
	{
	}

	GlSliceView::~GlSliceView() = default;

	GlVolumeView::GlVolumeView(GUI::View& view)
		: GlView(view)
		, m_vr(view)
	{
	}

	GlVolumeView::~GlVolumeView() = default;
}
