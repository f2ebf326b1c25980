#pragma once

#include "igtl/Device.h"
#include "stream/ImageStream.h"

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class MemImage;
}

namespace Quellmar::IGTL
{
	class Connection;
	struct ParsedMessage;

	/// An image stream fed by the IMAGE messages that arrive on a connection under its device name
	/// (the part of the received name before the first ":", compared exactly). Each accepted
	/// message becomes one frame of one image, emitted on the connection's link thread while
	/// the stream is `Running`; earlier ones are dropped. The message's matrix and name never
	/// reach the frame; its time stamp becomes the frame's device time stamp (milliseconds,
	/// truncated), the local time at which the body had arrived its arrival time stamp.
	///
	/// Opening adds the receive callback to the binding; it fails without a bound connection, and
	/// on a connection that is plainly closed (stream `Closed` and link down). Closing removes it.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): a slot of its frames, on the link thread, may stop or close the stream, wait for
	/// that, or destroy it, with or without its connection; the frames pass the stream's gate and
	/// the receive callback the device's (`Device`). The close removes the callback without
	/// waiting for that slot (`DeviceImpl::removeCallback`). Nothing is refused.
	class IgtlImageStream
		: public ImageStream
		, public Device
	{
	public:
		IgtlImageStream(Connection& connection, const std::string& deviceName);
		/// Closes the stream (waiting for it), then releases the binding.
		~IgtlImageStream() override;

		/// {"IMAGE"}.
		static std::vector<std::string> supportedIgtlTypes();

		/// The receive callback: true when the message became a frame.
		bool receive(const ParsedMessage& message);

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		/// Frames come from the callback only: asks for no further calls.
		WorkResult doWork() override;

	private:
		/// The last received image, reused in place while consecutive images are compatible.
		/// Touched on the link thread only (and by the destructor, after the close).
		std::unique_ptr<MemImage> m_lastImage;
	};
}
