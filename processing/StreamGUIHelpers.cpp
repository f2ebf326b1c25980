/*
 * Fills a combo box with instruments and keeps the chosen ID in step with the entry shown. Both
 * sources, stream and list, end in `updateComboBox`, which rebuilds the entries with signals
 * blocked and then settles the choice through `selectInstrument`. Index changes by user or code
 * arrive in `setInstrumentIdFromIndex`, the one place that writes `m_selectedId` and announces it.
 * Stream signals from other threads only touch atomics and post to the GUI thread.
 */
#include "processing/StreamGUIHelpers.h"

#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "stream/TrackingStream.h"

#include <QSignalBlocker>
#include <QThread>

#include <algorithm>
#include <utility>

namespace Quellmar
{
	namespace
	{
		const char* const kNoInstrumentText = "<no instrument>";

		bool containsId(const std::vector<TrackerID>& ids, const std::string& id)
		{
			return std::any_of(ids.begin(), ids.end(), [&id](const TrackerID& entry) { return entry.ID() == id; });
		}
	}

	TrackingInstrumentComboBox::TrackingInstrumentComboBox(QWidget* parent, bool allowPreselection)
		: QComboBox(parent)
		, m_allowPreselection(allowPreselection)
	{
		connect(this, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &TrackingInstrumentComboBox::setInstrumentIdFromIndex);
	}

	TrackingInstrumentComboBox::~TrackingInstrumentComboBox()
	{
		// The stream's functions use the members below: end the connections first, and the box's
		// own index signal no longer reaches them while the base classes go.
		disconnectAll();
		disconnect(this, nullptr, this, nullptr);
	}

	void TrackingInstrumentComboBox::disconnectStream()
	{
		for (const std::shared_ptr<SignalConnection>& connection : m_streamConnections)
			if (connection)
				connection->disconnect();
		m_streamConnections.clear();
		m_stream.store(nullptr);
	}

	void TrackingInstrumentComboBox::initFromTrackingStream(TrackingStream* stream, Flags<FormattingOptions> format, bool addNoInstrumentEntry)
	{
		// A second call with the stream already followed keeps its connections and only takes the
		// new options before refilling.
		if (stream != m_stream.load() || !stream)
			disconnectStream();
		m_format = format;
		m_hasNoInstrumentEntry = addNoInstrumentEntry;
		if (!stream)
			return;
		if (m_streamConnections.empty())
		{
			m_stream.store(stream);
			m_streamConnections.push_back(stream->signalInstrumentsChanged.connect(this, [this]() { requestRefill(); }));
			m_streamConnections.push_back(stream->signalDeleted.connect(this, [this](const Data* data) { onStreamDeleted(data); }));
		}
		updateComboBox();
	}

	void TrackingInstrumentComboBox::initFromInstruments(const std::vector<TrackerID>& ids, Flags<FormattingOptions> format, bool addNoInstrumentEntry)
	{
		disconnectStream();
		if (&ids != &m_instrumentIds)
			m_instrumentIds = ids;
		m_format = format;
		m_hasNoInstrumentEntry = addNoInstrumentEntry;
		updateComboBox();
	}

	void TrackingInstrumentComboBox::requestRefill()
	{
		// Of three announcements made on another thread before the GUI thread gets to run, the
		// first finds the flag false and posts; the other two find it true and rely on that
		// refill.
		if (QThread::currentThread() == thread())
			updateComboBox();
		else if (!m_refillPending.exchange(true))
			QtHelpers::postTo(this, [this]() { updateComboBox(); });
	}

	void TrackingInstrumentComboBox::onStreamDeleted(const Data* data)
	{
		TrackingStream* stream = m_stream.load();
		if (!stream || data != static_cast<const Data*>(stream))
			return;
		// Cleared on the deleting thread rather than in the posted call, so that a refill starting
		// in between no longer picks up the stream.
		m_stream.store(nullptr);
		if (QThread::currentThread() == thread())
			onStreamGone();
		else
			QtHelpers::postTo(this, [this]() { onStreamGone(); });
	}

	void TrackingInstrumentComboBox::onStreamGone()
	{
		if (m_stream.load())
			return;   // following another stream by now
		// The connections ended with the stream's signals; forget their handles.
		m_streamConnections.clear();
		// Without a stream the refill reuses the stored IDs, so they go first; a chosen ID is then
		// cleared and announced.
		m_instrumentIds.clear();
		updateComboBox();
	}

	QString TrackingInstrumentComboBox::entryText(const TrackerID& id) const
	{
		std::string text;
		bool first = true;
		auto append = [&](FormattingOptions option, const std::string& part) {
			if (!m_format.test(option))
				return;
			// The flag, not the text, decides on the separator: with the default one, ID "3" and
			// name "Probe" give "3|Probe", and an empty ID gives "|Probe".
			if (!first)
				text += m_separator;
			text += part;
			first = false;
		};
		append(FormattingOptions::ShowId, id.ID());
		append(FormattingOptions::ShowModelNumber, id.modelNumber());
		append(FormattingOptions::ShowName, id.name());
		return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
	}

	void TrackingInstrumentComboBox::updateComboBox()
	{
		// Cleared before the stream is read: a change announced from now on queues a new refill.
		m_refillPending.store(false);

		if (TrackingStream* stream = m_stream.load())
		{
			m_instrumentIds.clear();
			for (const TrackingInstrument& instrument : stream->instruments())
				m_instrumentIds.push_back(instrument.id);
		}

		{
			const QSignalBlocker blocker(this);
			clear();
			if (m_hasNoInstrumentEntry)
				addItem(QString::fromUtf8(kNoInstrumentText));
			for (const TrackerID& id : m_instrumentIds)
				addItem(entryText(id));
		}

		const bool empty = m_instrumentIds.empty();
		const std::string firstId = empty ? std::string() : m_instrumentIds.front().ID();
		if (!m_selectedId.empty())
		{
			// Passed as a copy: `selectInstrument` changes `m_selectedId`, and with a reference to
			// it the final comparison there would compare the member with itself.
			if (containsId(m_instrumentIds, m_selectedId))
				selectInstrument(std::string(m_selectedId));
			else if (m_hasNoInstrumentEntry || empty)
				selectInstrument(std::string());
			else
				selectInstrument(firstId);
			return;
		}
		if (m_hasNoInstrumentEntry)
		{
			// Nothing is chosen and entry 0 already says so, so only a remembered choice needs
			// work; it is kept while the box has no instruments.
			if (!m_preselection || empty)
				return;
		}
		else
		{
			if (empty)
				return;
			if (!m_preselection)
			{
				selectInstrument(firstId);
				return;
			}
		}

		const std::string preselection = *m_preselection;
		if (!selectInstrument(preselection))
		{
			QLM_LOG_ERROR("TrackingInstrumentComboBox", "Failed to set pre-selected instrument " + preselection + (m_hasNoInstrumentEntry ? "" : ". Select first instrument instead."));
			if (!m_hasNoInstrumentEntry)
				selectInstrument(firstId);
		}
		// Dropped whether or not it was found, so a remembered ID gets one attempt.
		m_preselection.reset();
	}

	bool TrackingInstrumentComboBox::selectInstrument(const std::string& id)
	{
		const int current = currentIndex();
		const int offset = m_hasNoInstrumentEntry ? 1 : 0;
		if (id.empty() && m_hasNoInstrumentEntry)
		{
			int target = 0;
			// An instrument whose own ID is empty takes precedence over entry 0.
			for (size_t i = 0; i < m_instrumentIds.size(); ++i)
				if (m_instrumentIds[i].ID().empty())
				{
					target = static_cast<int>(i) + offset;
					break;
				}
			if (target == current)
				setInstrumentIdFromIndex(current);
			else
				setCurrentIndex(target);
		}
		else if (m_instrumentIds.empty())
			setInstrumentIdFromIndex(current);
		else
		{
			// An unknown ID leaves the target at the current entry, so the entry shown stays and
			// the call ends in the warning.
			int target = current;
			for (size_t i = 0; i < m_instrumentIds.size(); ++i)
				if (m_instrumentIds[i].ID() == id)
				{
					target = static_cast<int>(i) + offset;
					break;
				}
			// `setCurrentIndex` emits nothing for an unchanged index, as after a refill that
			// already made the first entry current, so the ID is derived directly.
			if (target == current)
				setInstrumentIdFromIndex(current);
			else
				setCurrentIndex(target);
		}
		// Also when the box's own signals are blocked by its user, the chosen ID follows the entry;
		// without a change this emits nothing.
		setInstrumentIdFromIndex(currentIndex());

		if (m_selectedId == id)
			return true;
		if (m_instrumentIds.empty() && m_allowPreselection)
		{
			m_preselection = id;
			return false;
		}
		QLM_LOG_WARN("TrackingInstrumentComboBox", "Instrument with ID " + id + " could not be selected");
		return false;
	}

	std::string TrackingInstrumentComboBox::selectedInstrument() const
	{
		return m_selectedId;
	}

	void TrackingInstrumentComboBox::setSeparator(const std::string& separator)
	{
		m_separator = separator;
	}

	void TrackingInstrumentComboBox::setInstrumentIdFromIndex(int index)
	{
		const std::string previous = m_selectedId;
		if (index < 0)
			m_selectedId.clear();
		else
		{
			int position = index;
			if (m_hasNoInstrumentEntry)
			{
				if (index == 0)
					m_selectedId.clear();
				// With the extra entry, index 2 is instrument 1; index 0 becomes -1, fails the
				// range test below and leaves the ID cleared.
				position = index - 1;
			}
			if (position >= 0 && static_cast<size_t>(position) < m_instrumentIds.size())
				m_selectedId = m_instrumentIds[static_cast<size_t>(position)].ID();
		}
		if (m_selectedId != previous)
		{
			// Receivers get a reference to this copy, so one that selects another instrument does
			// not change the value under later receivers.
			const std::string selected = m_selectedId;
			signalSelectedInstrumentChanged.emitSignal(selected);
		}
	}
}
