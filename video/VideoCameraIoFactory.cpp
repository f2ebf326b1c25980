/*
 * Looks up a backend by name and calls its stored functions on demand. An unknown name and an
 * entry whose function is empty give the same result, an empty list or null, so a caller cannot
 * tell them apart.
 */
#include "video/VideoCameraIoFactory.h"

namespace Quellmar
{
	VideoCameraIoFactory& VideoCameraIoFactory::get()
	{
		// Constructed on the first call, so the registry exists whenever a registration asks for
		// it.
		static VideoCameraIoFactory registry;
		return registry;
	}

	bool VideoCameraIoFactory::registerBackend(const std::string& name,
											   const std::function<std::vector<VideoCameraStream::VideoCameraDeviceInfo>()>& enumerate,
											   std::function<std::unique_ptr<VideoCameraStream>(const std::string&)> open)
	{
		if (m_backends.count(name) > 0)
			return false;
		m_backends.emplace(name, Backend{enumerate, std::move(open)});
		return true;
	}

	std::vector<std::string> VideoCameraIoFactory::backends(bool onlyWithDevices) const
	{
		std::vector<std::string> names;
		// The map is unordered: a position is valid only in the list returned, not across calls.
		for (const auto& entry : m_backends)
		{
			// The filter runs a full device enumeration for each backend that has such a function.
			if (onlyWithDevices && (!entry.second.enumerate || entry.second.enumerate().empty()))
				continue;
			names.push_back(entry.first);
		}
		return names;
	}

	std::vector<VideoCameraStream::VideoCameraDeviceInfo> VideoCameraIoFactory::devices(const std::string& backend) const
	{
		const auto it = m_backends.find(backend);
		if (it == m_backends.end() || !it->second.enumerate)
			return {};
		return it->second.enumerate();
	}

	std::unique_ptr<VideoCameraStream> VideoCameraIoFactory::openDevice(const std::string& backend, const std::string& devicePath) const
	{
		const auto it = m_backends.find(backend);
		if (it == m_backends.end() || !it->second.open)
			return nullptr;
		return it->second.open(devicePath);
	}
}
