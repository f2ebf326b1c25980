/*
 * Mirrors window and level among several objects by listening to each one's options and writing
 * the sender's values to the rest. Deletion signals shrink the list, and the destructor cuts the
 * connections because their lambdas hold `this`.
 */
#include "host/image/LinkWindowing.h"

#include "host/core/Data.h"
#include "host/image/DisplayOptions2d.h"

#include <algorithm>

namespace Quellmar
{
	LinkWindowing::LinkWindowing(const std::vector<Data*>& data)
	{
		for (Data* d : data)
		{
			// A repeated object would be connected twice, so duplicates are skipped.
			if (!d || std::find(m_data.begin(), m_data.end(), d) != m_data.end())
				continue;
			m_data.push_back(d);
			DisplayOptions2d& options = d->components().getOrCreate<DisplayOptions2d>();
			options.signalChanged.connect(this, [this](DisplayOptions2d* o) { onChanged(o); });
			d->signalDeleted.connect(this, [this](const Data* deleted) { onDeleted(deleted); });
		}
	}

	LinkWindowing::~LinkWindowing() { disconnectAll(); }

	void LinkWindowing::onChanged(DisplayOptions2d* source)
	{
		// Writing to the other options can signal back into this method; the flag stops that
		// recursion.
		if (m_propagating || !source)
			return;
		m_propagating = true;
		for (Data* d : m_data)
		{
			DisplayOptions2d* options = d->components().get<DisplayOptions2d>();
			if (!options || options == source)
				continue;
			options->window.setValue(source->window.value());
			options->level.setValue(source->level.value());
		}
		m_propagating = false;
	}

	void LinkWindowing::onDeleted(const Data* data)
	{
		m_data.erase(std::remove(m_data.begin(), m_data.end(), data), m_data.end());
	}
}
