/*
 * Lists the V4L2 capture devices of the machine and streams frames from them. Enumeration probes
 * each video node, collects its discrete formats and stores an `open` function that reopens the
 * node by path later. A session sets the format, maps the driver's buffers, queues them and starts
 * streaming. Each capture then takes a filled buffer from the driver, converts it to RGB and
 * queues it again. A device failure sets a flag that stays set, so such a stream has to be
 * reopened.
 */
#include "host/capture/CaptureDevices.h"
#include "host/capture/FrameConversion.h"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Quellmar::CaptureDetail
{
	namespace
	{
		/// ioctl, resumed after interruptions by signals.
		int xioctl(int fd, unsigned long request, void* arg)
		{
			int result;
			do
				result = ::ioctl(fd, request, arg);
			while (result == -1 && errno == EINTR);
			return result;
		}

		/// Closes a file descriptor when it goes.
		struct Fd
		{
			int fd = -1;
			explicit Fd(int f)
				: fd(f)
			{
			}
			~Fd()
			{
				if (fd >= 0)
					::close(fd);
			}
			// A copy would close the same descriptor a second time.
			Fd(const Fd&) = delete;
			Fd& operator=(const Fd&) = delete;
		};

		bool supportedPixelFormat(std::uint32_t format)
		{
			return format == V4L2_PIX_FMT_YUYV || format == V4L2_PIX_FMT_MJPEG || format == V4L2_PIX_FMT_RGB24;
		}

		std::uint32_t bitsPerPixel(std::uint32_t format)
		{
			switch (format)
			{
			case V4L2_PIX_FMT_YUYV:
				return 16;
			case V4L2_PIX_FMT_RGB24:
				return 24;
			default:
				return 0;   // compressed
			}
		}

		/// The discrete rates of one size, in whole frames per second (0 when the device tells none).
		std::vector<std::uint32_t> frameRates(int fd, std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height)
		{
			std::vector<std::uint32_t> rates;
			v4l2_frmivalenum interval{};
			interval.pixel_format = pixelFormat;
			interval.width = width;
			interval.height = height;
			// The driver is asked for index 0, 1, 2 and so on until the call fails, which marks
			// the end of the list.
			for (interval.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index)
			{
				// Stepwise and continuous intervals name no single rate, so they end up as the
				// rate 0 below.
				if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE)
					break;
				if (interval.discrete.numerator == 0)
					continue;
				// The driver gives seconds per frame, so the rate is the inverse: 1001/30000 is
				// 29.97 and rounds to 30. A 1/30 interval then gives the same number and is not
				// listed twice.
				const auto fps = static_cast<std::uint32_t>(std::lround(double(interval.discrete.denominator) / interval.discrete.numerator));
				if (std::find(rates.begin(), rates.end(), fps) == rates.end())
					rates.push_back(fps);
			}
			// One entry is needed for the size to be listed at all; with rate 0 the session leaves
			// the device's rate alone.
			if (rates.empty())
				rates.push_back(0);
			return rates;
		}

		/// One streaming capture over mmap buffers.
		class V4l2Session : public Session
		{
		public:
			// Any failed step returns early with `m_streaming` still false, which `ok()` reports.
			// The object is constructed all the same, so its destructor releases what was acquired
			// up to then.
			V4l2Session(const std::string& node, const CapFormatInfo& format)
				: m_format(format)
			{
				// Non-blocking mode makes a dequeue without a waiting frame return EAGAIN, on
				// which `captureFrame` relies.
				m_fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
				if (m_fd < 0)
					return;
				v4l2_format fmt{};
				fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
				fmt.fmt.pix.width = format.width;
				fmt.fmt.pix.height = format.height;
				fmt.fmt.pix.pixelformat = format.fourcc;
				fmt.fmt.pix.field = V4L2_FIELD_ANY;
				// The driver may succeed with adjusted values, so they are compared: the caller's
				// buffer is sized for exactly the requested width and height.
				if (xioctl(m_fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.width != format.width || fmt.fmt.pix.height != format.height ||
					fmt.fmt.pix.pixelformat != format.fourcc)
					return;
				// Read after the format is set, because the driver fills it in; rows may be padded
				// beyond the pixels.
				m_bytesPerLine = fmt.fmt.pix.bytesperline;
				if (format.fps > 0)
				{
					v4l2_streamparm parm{};
					parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
					parm.parm.capture.timeperframe.numerator = 1;
					parm.parm.capture.timeperframe.denominator = format.fps;
					xioctl(m_fd, VIDIOC_S_PARM, &parm);   // a device that keeps its own rate is still usable
				}
				v4l2_requestbuffers request{};
				request.count = 4;
				request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
				request.memory = V4L2_MEMORY_MMAP;
				// The driver may grant another number of buffers than the 4 asked for and writes
				// it back, so the loop uses `request.count`.
				if (xioctl(m_fd, VIDIOC_REQBUFS, &request) != 0 || request.count == 0)
					return;
				for (std::uint32_t i = 0; i < request.count; ++i)
				{
					v4l2_buffer buffer{};
					buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
					buffer.memory = V4L2_MEMORY_MMAP;
					buffer.index = i;
					if (xioctl(m_fd, VIDIOC_QUERYBUF, &buffer) != 0)
						return;
					void* memory = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buffer.m.offset);
					if (memory == MAP_FAILED)
						return;
					// Stored before the buffer is queued, so that the destructor unmaps it if
					// queueing fails. The position in the vector equals the driver's buffer index,
					// which `captureFrame` uses for its lookup.
					m_buffers.push_back({memory, buffer.length});
					if (xioctl(m_fd, VIDIOC_QBUF, &buffer) != 0)
						return;
				}
				v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
				if (xioctl(m_fd, VIDIOC_STREAMON, &type) != 0)
					return;
				m_streaming = true;
			}

			~V4l2Session() override
			{
				// Streaming stops before the memory is unmapped, and the descriptor is closed last
				// because stopping needs it.
				if (m_streaming)
				{
					v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
					xioctl(m_fd, VIDIOC_STREAMOFF, &type);
				}
				for (const auto& buffer : m_buffers)
					::munmap(buffer.first, buffer.second);
				if (m_fd >= 0)
					::close(m_fd);
			}

			bool ok() const { return m_streaming; }

			bool hasNewFrame() override
			{
				if (m_failed)
					return true;   // the next capture reports the failure
				pollfd p{m_fd, POLLIN, 0};
				// A timeout of 0 only asks and does not wait.
				const int ready = ::poll(&p, 1, 0);
				// The result is still true on an error, so that the caller goes on to capture and
				// learns of the failure there.
				if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
					m_failed = true;
				return ready > 0;
			}

			bool captureFrame(unsigned char* rgb) override
			{
				if (m_failed)
					return false;
				v4l2_buffer buffer{};
				buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
				buffer.memory = V4L2_MEMORY_MMAP;
				int result = xioctl(m_fd, VIDIOC_DQBUF, &buffer);
				if (result != 0 && errno == EAGAIN)
				{
					// Asked without a waiting frame: wait for one, at most a second.
					pollfd p{m_fd, POLLIN, 0};
					// When the wait runs out, `result` keeps its error and the stream is marked as
					// failed below.
					if (::poll(&p, 1, 1000) > 0)
						result = xioctl(m_fd, VIDIOC_DQBUF, &buffer);
				}
				if (result != 0 || buffer.index >= m_buffers.size())
				{
					// ENODEV: the camera was unplugged; every later capture fails as well.
					m_failed = true;
					return false;
				}
				// The length is capped at the mapped size so that the conversion is not told of
				// bytes beyond the mapping.
				const bool converted = convertFrameToRgb(
					m_format.fourcc, m_format.width, m_format.height, m_bytesPerLine,
					static_cast<const unsigned char*>(m_buffers[buffer.index].first),
					std::min<std::size_t>(buffer.bytesused, m_buffers[buffer.index].second), rgb);
				// Queued again only after the conversion, since the driver may then overwrite the
				// buffer. This also happens when the conversion failed, or the driver would run
				// out of buffers; such a frame fails only its own call.
				if (xioctl(m_fd, VIDIOC_QBUF, &buffer) != 0)
					m_failed = true;
				return converted;
			}

		private:
			CapFormatInfo m_format;
			int m_fd = -1;
			std::uint32_t m_bytesPerLine = 0;
			std::vector<std::pair<void*, std::size_t>> m_buffers;
			bool m_streaming = false;
			bool m_failed = false;
		};

		/// The numbers N of the /dev/videoN nodes, ascending.
		std::vector<int> videoNodes()
		{
			std::vector<int> numbers;
			if (DIR* dir = ::opendir("/dev"))
			{
				while (const dirent* entry = ::readdir(dir))
				{
					const char* name = entry->d_name;
					if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0')
						continue;
					char* end = nullptr;
					const long n = std::strtol(name + 5, &end, 10);
					// The whole rest of the name must be a number: "video10" gives 10, "video1a"
					// is skipped.
					if (end && *end == '\0' && n >= 0 && n < 4096)
						numbers.push_back(static_cast<int>(n));
				}
				::closedir(dir);
			}
			// Directory order is arbitrary; sorting by number keeps device indices repeatable and
			// puts 2 before 10.
			std::sort(numbers.begin(), numbers.end());
			return numbers;
		}
	}

	std::vector<DeviceEntry> enumerateV4l2Devices()
	{
		std::vector<DeviceEntry> devices;
		std::set<std::string> ids;
		for (const int number : videoNodes())
		{
			const std::string node = "/dev/video" + std::to_string(number);
			// Closed at the end of each round, also on `continue`, so probing keeps no device
			// open.
			Fd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
			if (fd.fd < 0)
				continue;
			v4l2_capability caps{};
			if (xioctl(fd.fd, VIDIOC_QUERYCAP, &caps) != 0)
				continue;
			// `capabilities` describes the whole device, `device_caps` just this node. Without the
			// distinction, a camera's metadata node could pass as a capture node.
			const std::uint32_t deviceCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
			if (!(deviceCaps & V4L2_CAP_VIDEO_CAPTURE) || !(deviceCaps & V4L2_CAP_STREAMING))
				continue;

			DeviceEntry entry;
			// Bounded by the array size, in case the driver's text fills it without a terminator.
			entry.name.assign(reinterpret_cast<const char*>(caps.card), strnlen(reinterpret_cast<const char*>(caps.card), sizeof(caps.card)));
			std::string bus(reinterpret_cast<const char*>(caps.bus_info), strnlen(reinterpret_cast<const char*>(caps.bus_info), sizeof(caps.bus_info)));
			entry.uniqueId = bus.empty() ? node : bus;
			// Two capture nodes on one bus (rare): the later ones get their node added.
			if (!ids.insert(entry.uniqueId).second)
			{
				entry.uniqueId += "#" + node;
				ids.insert(entry.uniqueId);
			}

			v4l2_fmtdesc description{};
			description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
			for (description.index = 0; xioctl(fd.fd, VIDIOC_ENUM_FMT, &description) == 0; ++description.index)
			{
				const std::uint32_t pixelFormat = description.pixelformat;
				if (!supportedPixelFormat(pixelFormat))
					continue;
				v4l2_frmsizeenum size{};
				size.pixel_format = pixelFormat;
				for (size.index = 0; xioctl(fd.fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index)
				{
					// Sizes given as a range are not listed; the break ends only this pixel
					// format.
					if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
						break;
					// Each rate becomes a format of its own: YUYV at 640 x 480 with 30 and 15
					// frames per second takes two format numbers.
					for (const std::uint32_t fps : frameRates(fd.fd, pixelFormat, size.discrete.width, size.discrete.height))
						entry.formats.push_back(CapFormatInfo{size.discrete.width, size.discrete.height, pixelFormat, fps, bitsPerPixel(pixelFormat)});
				}
			}
			std::vector<CapFormatInfo> formats = entry.formats;
			// The function owns copies of the path and the formats, because it outlives this loop
			// and `entry` is moved away below.
			entry.open = [node, formats](std::uint32_t format) -> std::unique_ptr<Session> {
				if (format >= formats.size())
					return nullptr;
				auto session = std::make_unique<V4l2Session>(node, formats[format]);
				// Dropping the session here runs its destructor, which undoes a partial setup.
				if (!session->ok())
					return nullptr;
				return session;
			};
			devices.push_back(std::move(entry));
		}
		return devices;
	}
}
