#pragma once

#include "video/VideoCameraStream.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quellmar
{
	/// The process-wide registry of camera backends: per name, a function that lists the devices
	/// the backend reaches and one that opens a device as a camera stream.
	///
	/// Backends are registered during start-up on the GUI thread, before anyone lists them; the
	/// registry has no lock. Nothing is cached: every listing asks the backend afresh.
	class VideoCameraIoFactory
	{
	public:
		struct Backend
		{
			std::function<std::vector<VideoCameraStream::VideoCameraDeviceInfo>()> enumerate;
			std::function<std::unique_ptr<VideoCameraStream>(const std::string& devicePath)> open;
		};

		static VideoCameraIoFactory& get();

		/// False (the existing entry kept) when a backend of that name is registered already.
		bool registerBackend(const std::string& name, const std::function<std::vector<VideoCameraStream::VideoCameraDeviceInfo>()>& enumerate,
							 std::function<std::unique_ptr<VideoCameraStream>(const std::string&)> open);
		/// The registered names; with `onlyWithDevices`, only those that list at least one device now.
		std::vector<std::string> backends(bool onlyWithDevices) const;
		/// The devices the backend lists now; empty for an unknown name.
		std::vector<VideoCameraStream::VideoCameraDeviceInfo> devices(const std::string& backend) const;
		/// A new stream of the device, owned by the caller; null for an unknown name.
		std::unique_ptr<VideoCameraStream> openDevice(const std::string& backend, const std::string& devicePath) const;

	private:
		VideoCameraIoFactory() = default;
		std::unordered_map<std::string, Backend> m_backends;
	};
}
