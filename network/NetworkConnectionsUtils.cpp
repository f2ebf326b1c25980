/*
 * Turns a host text into the form the connections keep: `set` looks up the single name
 * "localhost", checks for the dotted IPv4 shape and stores the text whether or not it passes.
 * Lookup and format failures are logged rather than thrown, and a failed lookup gives back the
 * name it was asked for.
 */
#include "network/NetworkConnectionsUtils.h"

#include "host/core/Log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace Quellmar::Network
{
	IPAddress::IPAddress(const std::string& address)
	{
		set(address);
	}

	void IPAddress::set(const std::string& address)
	{
		std::string candidate = address;
		if (address == "localhost")
			candidate = resolveHostname(address);
		// A failed lookup of "localhost" ends here too: the name itself came back, fails this
		// check and causes a second log entry.
		if (!isValid(candidate))
			QLM_LOG_ERROR("", "Invalid IP address");
		m_text = candidate;
	}

	bool IPAddress::isValid(const std::string& address)
	{
		// The whole text must be (\d{1,3}\.){3}\d{1,3}.
		int groups = 0;
		std::size_t i = 0;
		while (true)
		{
			std::size_t digits = 0;
			while (i < address.size() && address[i] >= '0' && address[i] <= '9' && digits < 4)
			{
				++i;
				++digits;
			}
			if (digits < 1 || digits > 3)
				return false;
			++groups;
			if (groups == 4)
				return i == address.size();
			if (i >= address.size() || address[i] != '.')
				return false;
			++i;
		}
	}

	std::string IPAddress::resolveHostname(const std::string& host)
	{
		addrinfo hints;
		std::memset(&hints, 0, sizeof(hints));
		hints.ai_family = AF_INET;
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_flags = 0;

		addrinfo* results = nullptr;
		const int status = getaddrinfo(host.c_str(), nullptr, &hints, &results);
		if (status != 0)
		{
			QLM_LOG_ERROR("", std::string("getaddrinfo error: ") + gai_strerror(status));
			return host;
		}

		std::string resolved = host;
		if (results && results->ai_family == AF_INET && results->ai_addr)
		{
			char text[INET_ADDRSTRLEN] = {};
			const auto* address = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
			if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)))
				resolved = text;
			else
				QLM_LOG_ERROR("", "Error converting address to string");
		}
		else
			QLM_LOG_ERROR("", "Invalid address info received");

		// The list belongs to this function; `resolved` holds its own copy of the text.
		freeaddrinfo(results);
		return resolved;
	}
}
