/*
 * Implements the C capture API on top of device entries and their sessions. A call turns its
 * handle into a shared pointer through a global map, then finds a device by index or a stream by
 * id inside that context. Three kinds of mutex are involved: one for the context map, one per
 * context for its streams, one per stream for its session. The lookups drop the map locks before
 * device work starts, so a slow capture holds up only its own stream.
 */
#include "host/capture/Capture.h"

#include "host/capture/CaptureDevices.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

namespace
{
	using Quellmar::CaptureDetail::DeviceEntry;
	using Quellmar::CaptureDetail::Session;

	struct OpenStream
	{
		std::mutex mutex;   ///< one capture call at a time
		std::unique_ptr<Session> session;
		// Bytes of one RGB frame, the least a caller's buffer must hold: 640 x 480 x 3 = 921600.
		std::uint64_t frameBytes = 0;
	};

	struct Context
	{
		// Filled before the context is published and not changed afterwards, which is why it is
		// read without the mutex.
		std::vector<DeviceEntry> devices;
		std::mutex mutex;   ///< guards `streams` and `nextStream`
		std::map<CapStream, std::shared_ptr<OpenStream>> streams;
		CapStream nextStream = 0;
	};

	/// The live contexts by handle: a handle that is not here (released, or never made) is refused.
	std::mutex g_contextsMutex;
	// The map is allocated once and not deleted, so it is not torn down with the static objects at
	// exit. Hold `g_contextsMutex` while using it.
	std::unordered_map<const void*, std::shared_ptr<Context>>& contexts()
	{
		static auto* map = new std::unordered_map<const void*, std::shared_ptr<Context>>();
		return *map;
	}

	// The returned shared pointer keeps the context alive for the rest of the call, even if
	// another thread releases the handle meanwhile.
	std::shared_ptr<Context> findContext(CapContext ctx)
	{
		std::lock_guard<std::mutex> lock(g_contextsMutex);
		const auto it = contexts().find(ctx);
		return it == contexts().end() ? nullptr : it->second;
	}

	const DeviceEntry* findDevice(const Context& context, CapDeviceID index)
	{
		return index < context.devices.size() ? &context.devices[index] : nullptr;
	}

	std::shared_ptr<OpenStream> findStream(Context& context, CapStream stream)
	{
		std::lock_guard<std::mutex> lock(context.mutex);
		const auto it = context.streams.find(stream);
		return it == context.streams.end() ? nullptr : it->second;
	}
}

extern "C"
{
	CapContext Cap_createContext(void)
	{
		try
		{
			auto context = std::make_shared<Context>();
			context->devices = Quellmar::CaptureDetail::enumerateV4l2Devices();
			for (DeviceEntry& fake : Quellmar::CaptureDetail::enumerateFakeDevices())
				context->devices.push_back(std::move(fake));
			// Taken before the move below, which empties `context`.
			void* handle = context.get();
			std::lock_guard<std::mutex> lock(g_contextsMutex);
			contexts().emplace(handle, std::move(context));
			return handle;
		}
		catch (const std::bad_alloc&)
		{
			return nullptr;
		}
	}

	CapResult Cap_releaseContext(CapContext ctx)
	{
		std::shared_ptr<Context> context;
		{
			std::lock_guard<std::mutex> lock(g_contextsMutex);
			const auto it = contexts().find(ctx);
			if (it == contexts().end())
				return CAPRESULT_ERR;
			// Unlisting comes first: new calls with this handle fail from here on, while calls
			// already under way keep their own reference.
			context = std::move(it->second);
			contexts().erase(it);
		}
		std::map<CapStream, std::shared_ptr<OpenStream>> streams;
		{
			std::lock_guard<std::mutex> lock(context->mutex);
			// Swapped out so that the wait for running captures below happens without the
			// context's mutex.
			streams.swap(context->streams);
		}
		for (auto& entry : streams)
		{
			// Waits for a capture in progress on another thread.
			std::lock_guard<std::mutex> lock(entry.second->mutex);
			// A call that found the stream earlier but gets its mutex only now sees a null session
			// and fails.
			entry.second->session.reset();
		}
		return CAPRESULT_OK;
	}

	uint32_t Cap_getDeviceCount(CapContext ctx)
	{
		const auto context = findContext(ctx);
		return context ? static_cast<uint32_t>(context->devices.size()) : 0u;
	}

	const char* Cap_getDeviceName(CapContext ctx, CapDeviceID index)
	{
		const auto context = findContext(ctx);
		const DeviceEntry* device = context ? findDevice(*context, index) : nullptr;
		// The text outlives the local `context` pointer because the global map still holds the
		// context until its release.
		return device ? device->name.c_str() : nullptr;
	}

	const char* Cap_getDeviceUniqueID(CapContext ctx, CapDeviceID index)
	{
		const auto context = findContext(ctx);
		const DeviceEntry* device = context ? findDevice(*context, index) : nullptr;
		return device ? device->uniqueId.c_str() : nullptr;
	}

	int32_t Cap_getNumFormats(CapContext ctx, CapDeviceID index)
	{
		const auto context = findContext(ctx);
		const DeviceEntry* device = context ? findDevice(*context, index) : nullptr;
		return device ? static_cast<int32_t>(device->formats.size()) : -1;
	}

	CapResult Cap_getFormatInfo(CapContext ctx, CapDeviceID index, CapFormatID id, CapFormatInfo* info)
	{
		const auto context = findContext(ctx);
		const DeviceEntry* device = context ? findDevice(*context, index) : nullptr;
		if (!device)
			return CAPRESULT_DEVICENOTFOUND;
		if (id >= device->formats.size())
			return CAPRESULT_FORMATNOTSUPPORTED;
		if (!info)
			return CAPRESULT_ERR;
		*info = device->formats[id];
		return CAPRESULT_OK;
	}

	CapStream Cap_openStream(CapContext ctx, CapDeviceID index, CapFormatID formatID)
	{
		const auto context = findContext(ctx);
		const DeviceEntry* device = context ? findDevice(*context, index) : nullptr;
		if (!device || formatID >= device->formats.size() || !device->open)
			return -1;
		const CapFormatInfo& format = device->formats[formatID];
		try
		{
			auto stream = std::make_shared<OpenStream>();
			stream->session = device->open(formatID);
			if (!stream->session)
				return -1;
			// Widening the first factor keeps the product from wrapping at 32 bits.
			stream->frameBytes = static_cast<std::uint64_t>(format.width) * format.height * 3;
			std::lock_guard<std::mutex> lock(context->mutex);
			if (context->nextStream < 0)
				return -1;
			// Ids count up from 0 within a context and are not handed out again after a close, so
			// a stale id does not reach a newer stream.
			const CapStream id = context->nextStream++;
			context->streams.emplace(id, std::move(stream));
			return id;
		}
		catch (const std::exception&)
		{
			return -1;
		}
	}

	CapResult Cap_closeStream(CapContext ctx, CapStream stream)
	{
		const auto context = findContext(ctx);
		if (!context)
			return CAPRESULT_ERR;
		std::shared_ptr<OpenStream> open;
		{
			std::lock_guard<std::mutex> lock(context->mutex);
			const auto it = context->streams.find(stream);
			if (it == context->streams.end())
				return CAPRESULT_ERR;
			// Same order as in the release of a context: unlist under the context's mutex, then
			// end the session under the stream's own mutex, once a running capture is done.
			open = std::move(it->second);
			context->streams.erase(it);
		}
		std::lock_guard<std::mutex> lock(open->mutex);
		open->session.reset();
		return CAPRESULT_OK;
	}

	uint32_t Cap_hasNewFrame(CapContext ctx, CapStream stream)
	{
		const auto context = findContext(ctx);
		const auto open = context ? findStream(*context, stream) : nullptr;
		if (!open)
			return 0;
		std::lock_guard<std::mutex> lock(open->mutex);
		try
		{
			// The session is null when the stream was closed between the lookup and the lock.
			// Exceptions are turned into 0 because they must not cross the C interface.
			return open->session && open->session->hasNewFrame() ? 1u : 0u;
		}
		catch (const std::exception&)
		{
			return 0;
		}
	}

	CapResult Cap_captureFrame(CapContext ctx, CapStream stream, void* buffer, uint32_t bufferBytes)
	{
		const auto context = findContext(ctx);
		const auto open = context ? findStream(*context, stream) : nullptr;
		if (!open || !buffer)
			return CAPRESULT_ERR;
		std::lock_guard<std::mutex> lock(open->mutex);
		// The size is checked here because `captureFrame` of a session gets no buffer length.
		if (!open->session || bufferBytes < open->frameBytes)
			return CAPRESULT_ERR;
		try
		{
			return open->session->captureFrame(static_cast<unsigned char*>(buffer)) ? CAPRESULT_OK : CAPRESULT_ERR;
		}
		catch (const std::exception&)
		{
			return CAPRESULT_ERR;
		}
	}
}
