#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/image/SharedImage.h"
#include "stream/CompoundStreamData.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/StreamGroup.h"
#include "stream/Substream.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"
#include "stream/TrackingSubstream.h"
#include "StreamTestStream.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::Test
{
	/// Gives the test a QCoreApplication (the GUI thread is the test's thread) unless one exists.
	class GroupAppGuard
	{
	public:
		GroupAppGuard()
		{
			if (!QCoreApplication::instance())
				m_app = std::make_unique<QCoreApplication>(m_argc, m_argv);
		}

	private:
		int m_argc = 1;
		char m_name[16] = "test_stream";
		char* m_argv[2] = {m_name, nullptr};
		std::unique_ptr<QCoreApplication> m_app;
	};

	/// Thread-safe list of texts, for the order of events across threads.
	class EventLog
	{
	public:
		void add(const std::string& text)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_events.push_back(text);
		}
		std::vector<std::string> events() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_events;
		}
		size_t count(const std::string& text) const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			size_t n = 0;
			for (const auto& e : m_events)
				n += e == text ? 1 : 0;
			return n;
		}
		void clear()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_events.clear();
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<std::string> m_events;
	};

	/// A test stream that is also a stream group; its hooks succeed (or as the test says).
	class TestGroup
		: public TestStream
		, public StreamGroup<TestGroup>
	{
	public:
		explicit TestGroup(const std::string& name = "Test group")
			: TestStream(name)
		{
		}
		~TestGroup() override { endForDestruction(); }

		bool supportsPausing() const override { return pausing; }

		bool pausing = true;
	};

	/// A test stream whose pausing support the test chooses (and which may throw when asked).
	class PausingStream : public TestStream
	{
	public:
		explicit PausingStream(const std::string& name = "Wrapped stream", bool canPause = true)
			: TestStream(name)
			, pausing(canPause)
		{
		}
		~PausingStream() override { endForDestruction(); }
		bool supportsPausing() const override
		{
			if (throwOnPausingQuery)
				throw std::runtime_error("pausing query broke");
			return pausing;
		}

		std::atomic<bool> pausing;
		std::atomic<bool> throwOnPausingQuery{false};
	};

	/// A native member that notes its destruction in an event log.
	class NotingMember : public Substream<TestStream>
	{
	public:
		NotingMember(StreamGroupBase* parent, const std::string& name, std::shared_ptr<EventLog> log)
			: Substream<TestStream>(parent, name)
			, m_log(std::move(log))
		{
		}
		~NotingMember() override
		{
			closeForDestruction();
			if (m_log)
				m_log->add("destroyed " + name());
		}

	private:
		std::shared_ptr<EventLog> m_log;
	};

	/// The simulated image-plus-tracking group in small: a tracking stream as proxy whose worker
	/// announces a compound frame every few milliseconds, with one record for the proxy and one
	/// per member (a tracking record for a tracking substream, an image record for an image
	/// substream). The member list is taken afresh for every frame.
	class TrackingImageTestGroup
		: public TrackingStream
		, public StreamGroup<TrackingImageTestGroup>
	{
	public:
		explicit TrackingImageTestGroup(const std::string& name = "Group")
			: TrackingStream(name)
		{
			// The instrument the proxy reports and hands to its tracking members.
			Flags<InstrumentModification> flags = instrumentStore().create(TrackerID("tool", "m1", "Tool"), true);
			(void)flags;
		}
		~TrackingImageTestGroup() override { closeForDestruction(); }

		/// Adds an image and a tracking member, named after the group with " (child)" appended.
		void addDefaultMembers()
		{
			addSubstream(std::make_unique<Substream<ImageStream>>(this, name() + " (child)"));
			addSubstream(std::make_unique<TrackingSubstream>(this, name() + " (child)"));
		}

		/// Builds the frame of the current members.
		std::shared_ptr<const CompoundStreamData> makeFrame()
		{
			const int number = ++frameNumber;
			auto proxyRecord = std::shared_ptr<const StreamData>(createTrackingStreamData());
			std::vector<std::shared_ptr<const StreamData>> records;
			for (Stream* member : substreams())
			{
				if (dynamic_cast<TrackingSubstream*>(member))
				{
					TrackingInstrument instrument(TrackerID("tool", "m1", "Tool"), Eigen::Matrix4d::Identity(), 1.0, static_cast<std::uint64_t>(number));
					auto record = std::make_shared<TrackingStreamData>(member, std::vector<TrackingInstrument>{instrument});
					record->setTimestampDevice(number);
					records.push_back(std::move(record));
				}
				else if (dynamic_cast<ImageStream*>(member))
				{
					auto image = std::make_unique<SharedImage>(ImageDescriptor(5121, 4, 4));
					auto record = std::make_shared<ImageStreamData>(member, std::move(image));
					record->setTimestampDevice(number);
					records.push_back(std::move(record));
				}
			}
			return std::make_shared<CompoundStreamData>(std::move(proxyRecord), std::move(records));
		}

		std::atomic<int> frameNumber{0};
		std::atomic<int> framesAnnounced{0};

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }

		WorkResult doWork() override
		{
			emitMainAndSubSignals(makeFrame(), true);
			// A slot destroyed the group: nothing of it is touched any more.
			if (Threading::CallbackGate::threadEnded())
				return WorkResult();
			++framesAnnounced;
			WorkResult result;
			result.keepWorking = true;
			result.nextCall = std::chrono::system_clock::now() + std::chrono::milliseconds(2);
			return result;
		}
	};
}
