/*
 * Tests GPU fences as the means of passing a texture from one thread to another, each with its own
 * context. The writer uploads, creates a fence and hands both over; the reader waits on the fence
 * before it downloads. The remaining cases cover fences that are empty, waited on without a
 * context, or moved.
 */
#include "host/gl/ContextManager.h"
#include "host/gl/SyncObject.h"
#include "host/image/GlImage.h"
#include "host/image/TypedImage.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace
{
	/// One-slot hand-over between two threads.
	template <typename T>
	class Handover
	{
	public:
		// Replaces a value that was not taken yet; there is no queue.
		void put(T value)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_value = std::move(value);
			m_cv.notify_all();
		}
		// The predicate is checked before sleeping as well as after each wake-up, so a value put
		// earlier is not missed and a spurious wake-up does no harm. After the timeout the result
		// is empty, so a failed partner cannot hang the test.
		std::optional<T> take(std::chrono::seconds timeout = std::chrono::seconds(10))
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			if (!m_cv.wait_for(lock, timeout, [this] { return m_value.has_value(); }))
				return std::nullopt;
			return std::exchange(m_value, std::nullopt);
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_cv;
		std::optional<T> m_value;
	};

	// Shared ownership keeps the image and the fence alive until both threads have let go of them.
	struct Frame
	{
		std::shared_ptr<GlImage> image;
		std::shared_ptr<GL::SyncObject> fence;
	};
}

TEST(SyncObjectGl, TextureWrittenOnOneThreadIsReadOnAnotherAfterTheFence)
{
	const ImageDescriptor desc(PixelTypes::UByte, 64, 48, 1, 3);
	Handover<Frame> toReader;
	Handover<bool> readerDone;
	std::vector<std::uint8_t> expected(desc.byteSize());
	// Neighbouring bytes differ (3, 10, 17, ...), so shifted or missing data would not compare
	// equal.
	for (std::size_t i = 0; i < expected.size(); ++i)
		expected[i] = static_cast<std::uint8_t>(i * 7 + 3);

	std::vector<std::uint8_t> readBack(desc.byteSize(), 0);
	bool readerHadContext = false;
	bool waited = false;

	std::thread writer([&] {
		auto context = GL::ContextManager::get().createContext();
		ASSERT_TRUE(context);
		// made and filled on this thread
		auto image = std::make_shared<GlImage>(desc);
		ASSERT_TRUE(image->isValid());
		ASSERT_TRUE(image->upload(expected.data()));
		// The fence has to come after the upload, as it covers only commands issued before it.
		Frame frame{image, std::make_shared<GL::SyncObject>()};
		EXPECT_TRUE(frame.fence->isValid());
		toReader.put(frame);
		// keep the context alive until the reader is through
		readerDone.take();
	});
	std::thread reader([&] {
		auto context = GL::ContextManager::get().createContext();
		readerHadContext = static_cast<bool>(context);
		auto frame = toReader.take();
		// On failure only this lambda returns; the writer then leaves its own wait by timeout.
		ASSERT_TRUE(frame);
		waited = frame->fence->wait();
		frame->image->download(readBack.data());
		readerDone.put(true);
	});
	writer.join();
	reader.join();
	EXPECT_TRUE(readerHadContext);
	EXPECT_TRUE(waited);
	EXPECT_EQ(readBack, expected);
}

TEST(SyncObjectGl, FenceWithoutContextIsEmptyAndWaitsAtOnce)
{
	std::thread([] {
		GL::SyncObject fence;
		EXPECT_FALSE(fence.isValid());
		// With nothing to wait for, the wait succeeds immediately.
		EXPECT_TRUE(fence.wait());
	}).join();
}

TEST(SyncObjectGl, WaitOnAThreadWithoutContextBorrowsOne)
{
	std::shared_ptr<GL::SyncObject> fence;
	// The context ends with this thread while the fence lives on, so the later wait needs another
	// context.
	std::thread([&] {
		auto context = GL::ContextManager::get().createContext();
		fence = std::make_shared<GL::SyncObject>();
	}).join();
	ASSERT_TRUE(fence->isValid());
	std::thread([&] {
		Quellmar::Test::LogCapture log;
		EXPECT_TRUE(fence->wait());
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
	}).join();
}

TEST(SyncObjectGl, MovedFenceKeepsItsSync)
{
	std::thread([] {
		// Declared first and so destroyed last, after the fences that need it.
		auto context = GL::ContextManager::get().createContext();
		GL::SyncObject a;
		ASSERT_TRUE(a.isValid());
		GL::SyncObject b(std::move(a));
		EXPECT_FALSE(a.isValid());
		EXPECT_TRUE(b.isValid());
		std::vector<GL::SyncObject> list;
		// Growth of the vector may move its elements, so the sync must survive that as well.
		list.push_back(std::move(b));
		list.emplace_back();
		for (const auto& f : list)
			EXPECT_TRUE(f.wait());
		GL::SyncObject c;
		c = std::move(list.front());
		EXPECT_TRUE(c.wait());
	}).join();
}
