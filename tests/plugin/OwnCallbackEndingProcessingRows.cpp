// Rows of EndedInItsOwnCallbackNet for the streams that emit inside another stream's emission, on
// a thread they do not own: the processing stream, the spacing-attached stream and the blocking
// executor's output stream over a simulated image stream (the input's worker), and the proxy and
// a member of the simulated stream group (the group's worker); and for the background queue's
// consumer (its processing thread). The streams are ended by a stop or a close, waited for or
// not, or destroyed.

#include "OwnCallbackEndingStreamRow.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/SequentialImageProcessor.h"
#include "host/image/SharedImage.h"
#include "processing/AlgorithmExecutorStream.h"
#include "processing/BackgroundThreadQueue.h"
#include "processing/BasicProcessingStream.h"
#include "processing/SpacingAttachedImageStream.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakeImageTrackingStreamGroup.h"
#include "stream/Stream.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace own_callback_processing_rows
{
	using namespace std::chrono_literals;
	using namespace Quellmar;
	using namespace Quellmar::Test;

	/// A stream of type `S` whose records come from elsewhere (an input, a group), called back by
	/// its `signalNewData`, started as a whole and ended by a stop or a close request. The thread
	/// that calls back is not the stream's: the row's `destroy` destroys the stream and then what
	/// owns that thread (`destroySource`), which a slot there may do too.
	template <typename S>
	class ForeignThreadStreamRow : public StreamEndingRow
	{
	public:
		explicit ForeignThreadStreamRow(StreamEnd end)
			: StreamEndingRow(end)
		{
		}

		void destroy() override
		{
			m_owned.reset();
			destroySource();
		}

	protected:
		/// Takes the stream over and connects the callback.
		void own(std::unique_ptr<S> stream)
		{
			m_owned = std::move(stream);
			follow(m_owned.get());
		}
		/// Follows a stream owned elsewhere and connects the callback.
		void follow(S* stream)
		{
			setStream(stream);
			stream->signalNewData.connect([this](std::shared_ptr<const StreamData>) { callback(); });
		}
		/// Destroys what produces the records.
		virtual void destroySource() = 0;

	private:
		std::unique_ptr<S> m_owned;
	};

	/// Fed by a simulated image stream, which the stream's requests start and stop: the callback
	/// comes on the input's worker.
	template <typename S>
	class FedStreamRow : public ForeignThreadStreamRow<S>
	{
	public:
		explicit FedStreamRow(StreamEnd end)
			: ForeignThreadStreamRow<S>(end)
			, m_input(std::make_unique<FakeImageStream>(32, 32, 1, 1))
		{
			m_input->fps.setValue(200.0);
		}
		~FedStreamRow() override { this->destroy(); }

	protected:
		ImageStream* input() const { return m_input.get(); }
		void destroySource() override { m_input.reset(); }

	private:
		std::unique_ptr<FakeImageStream> m_input;
	};

	/// The processing stream (its frames turned by 90 degrees).
	class ProcessingRow : public FedStreamRow<BasicProcessingStream>
	{
	public:
		explicit ProcessingRow(StreamEnd end)
			: FedStreamRow(end)
		{
			auto stream = std::make_unique<BasicProcessingStream>(input());
			stream->setRotationDegrees(90);
			own(std::move(stream));
		}
	};

	/// The spacing-attached stream.
	class SpacingAttachedRow : public FedStreamRow<SpacingAttachedImageStream>
	{
	public:
		explicit SpacingAttachedRow(StreamEnd end)
			: FedStreamRow(end)
		{
			auto stream = std::make_unique<SpacingAttachedImageStream>(input());
			own(std::move(stream));
		}
	};

	/// A per-frame algorithm that passes each image on.
	class PassOn
		: public Algorithm
		, public SequentialImageProcessor
	{
	public:
		void compute() override { setStatus(StatusSuccess); }
		Result processImage(SharedImage* image, const DataComponentList& components) override
		{
			if (!image)
				return {};
			return {std::shared_ptr<SharedImage>(image->clone()), DataComponentList(components)};
		}
		void setSequentialMode(bool) override {}
	};

	/// The output stream of a blocking executor, handed out to the row: its frames are made inside
	/// the input's emission. The executor outlives the row's destruction of its output and input.
	class ExecutorRow : public FedStreamRow<AlgorithmExecutorStream>
	{
	public:
		explicit ExecutorRow(StreamEnd end)
			: FedStreamRow(end)
			, m_executor(std::make_unique<StreamAlgorithmExecutor>(input(), std::make_unique<PassOn>()))
		{
			m_executor->forceBlocking = true;
			OwningDataList list = m_executor->takeOutput();
			std::vector<std::unique_ptr<AlgorithmExecutorStream>> items = list.extractAll<AlgorithmExecutorStream>();
			if (items.size() == 1)
				own(std::move(items.front()));
		}
		~ExecutorRow() override { destroy(); }

	private:
		std::unique_ptr<StreamAlgorithmExecutor> m_executor;
	};

	/// The simulated group (its worker holds an OpenGL context): the proxy itself, or its first
	/// image member, whose requests are passed on to the proxy.
	class GroupRow : public ForeignThreadStreamRow<Stream>
	{
	public:
		/// `throughProxy`: the member is started by starting the group's proxy, so that it has no
		/// worker of its own (its stop and close run on the thread that asks).
		GroupRow(StreamEnd end, bool member, bool throughProxy = false)
			: ForeignThreadStreamRow(end)
			, m_group(std::make_unique<FakeImageTrackingStreamGroup>())
			, m_throughProxy(throughProxy)
		{
			Stream* stream = m_group.get();
			if (member)
			{
				const std::vector<Stream*> members = m_group->substreams();
				stream = members.empty() ? nullptr : members.front();
			}
			follow(stream);
		}
		~GroupRow() override { destroy(); }

		bool endRunsOnTheCallingThread() const override { return m_throughProxy; }

		bool start() override
		{
			if (!m_throughProxy)
				return ForeignThreadStreamRow::start();
			std::lock_guard<std::mutex> lock(m_groupMutex);
			return m_group && m_group->startAsync().get();
		}

	protected:
		void destroySource() override
		{
			std::lock_guard<std::mutex> lock(m_groupMutex);
			m_group.reset();
		}

	private:
		std::mutex m_groupMutex;
		std::unique_ptr<FakeImageTrackingStreamGroup> m_group;
		const bool m_throughProxy;
	};

	/// The background queue whose consumer is the row: fed every 2 ms from a thread of the row's,
	/// stopped (complete when it returns) or destroyed.
	class QueueRow
		: public CallbackOwner
		, public BackgroundThreadConsumer<int>
	{
	public:
		QueueRow()
			: m_queue(std::make_unique<BackgroundThreadQueue<int>>(this, 4))
			, m_feed([this] { feed(); }, 2ms)
		{
		}
		~QueueRow() override { destroy(); }

		bool start() override
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (!m_queue)
				return false;
			m_queue->start(false);
			return true;
		}
		void end() override
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (m_queue)
				m_queue->stop();
		}
		void destroy() override
		{
			std::unique_ptr<BackgroundThreadQueue<int>> queue;
			{
				std::lock_guard<std::mutex> lock(m_queueMutex);
				queue = std::move(m_queue);
			}
			queue.reset();
		}
		void process(TimestampedPayload<int>) override { callback(); }

	private:
		void feed()
		{
			TimestampedPayload<int> payload;
			payload.payload = std::make_shared<int>(1);
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (m_queue)
				m_queue->push(std::move(payload));
		}

		std::mutex m_queueMutex;
		std::unique_ptr<BackgroundThreadQueue<int>> m_queue;
		Pacer m_feed;
	};

	std::vector<CallbackOwnerCase> processingRows()
	{
		std::vector<CallbackOwnerCase> rows;
		addStreamEndingRows(rows, "BasicProcessingStreamData", [](StreamEnd end) { return new ProcessingRow(end); });
		addStreamEndingRows(rows, "SpacingAttachedImageStreamData", [](StreamEnd end) { return new SpacingAttachedRow(end); });
		addStreamEndingRows(rows, "BlockingAlgorithmExecutorStreamData", [](StreamEnd end) { return new ExecutorRow(end); });
		addStreamEndingRows(rows, "FakeStreamGroupProxyData", [](StreamEnd end) { return new GroupRow(end, false); });
		addStreamEndingRows(rows, "FakeStreamGroupMemberData", [](StreamEnd end) { return new GroupRow(end, true); });
		// A member started through the group's proxy has no worker: only the ends and destructions
		// in its callback, the starts again from outside being the proxy's rows'.
		for (const StreamEnd end : {StreamEnd::Stop, StreamEnd::Close})
			rows.push_back({std::string("FakeStreamGroupMemberViaProxyData") + (end == StreamEnd::Stop ? "Stop" : "Close"),
							[end] { return std::unique_ptr<CallbackOwner>(new GroupRow(end, true, true)); },
							(end == StreamEnd::Stop ? EndsThere | EndsAndWaitsThere | DestroyedThere : EndsThere | EndsAndWaitsThere) |
								DestroyedThereWhileEndedFromOutside});
		rows.push_back({"BackgroundThreadQueueConsumer", [] { return std::unique_ptr<CallbackOwner>(new QueueRow()); }, EndsThere | DestroyedThere | StartedAgainWhileItsCallbackRuns | DestroyedThereAfterStartedAgain});
		return rows;
	}

	/// What the start while the ending callback is held open does, per row.
	/// The streams' ends run right there, on the input's or the group's worker, complete when the
	/// slot's request returns; the queue's stop is complete when it returns.
	const std::vector<StatedOutcome> kOutcomes = {
		{"BasicProcessingStreamDataStop", RestartOutcome::Started, "", ""},
		{"BasicProcessingStreamDataClose", RestartOutcome::Started, "", ""},
		{"SpacingAttachedImageStreamDataStop", RestartOutcome::Started, "", ""},
		{"SpacingAttachedImageStreamDataClose", RestartOutcome::Started, "", ""},
		{"BlockingAlgorithmExecutorStreamDataStop", RestartOutcome::Started, "", ""},
		{"BlockingAlgorithmExecutorStreamDataClose", RestartOutcome::Started, "", ""},
		{"FakeStreamGroupProxyDataStop", RestartOutcome::Started, "", ""},
		{"FakeStreamGroupProxyDataClose", RestartOutcome::Started, "", ""},
		{"FakeStreamGroupMemberDataStop", RestartOutcome::Started, "", ""},
		{"FakeStreamGroupMemberDataClose", RestartOutcome::Started, "", ""},
		{"BackgroundThreadQueueConsumer", RestartOutcome::Started, "", ""},
	};

}

namespace Quellmar::Test
{
	INSTANTIATE_TEST_SUITE_P(ProcessingAndGroups, EndedInItsOwnCallbackNet, ::testing::ValuesIn(tableRows(own_callback_processing_rows::processingRows(), own_callback_processing_rows::kOutcomes)),
		callbackOwnerCaseName);
}
