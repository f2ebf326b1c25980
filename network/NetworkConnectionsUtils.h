#pragma once

#include <string>

namespace Quellmar::Network
{
	/// Holds the host text of the TCP client and server.
	///
	/// "localhost" is turned into its IPv4 address; a text that is not a dotted IPv4
	/// address is logged as invalid but kept (it may still be a resolvable host name).
	class IPAddress
	{
	public:
		explicit IPAddress(const std::string& address);

		void set(const std::string& address);
		const std::string& get() const { return m_text; }

		/// Four groups of one to three decimal digits separated by dots (group values are not examined).
		static bool isValid(const std::string& address);
		/// First IPv4 address of the host as dotted text; the host unchanged when it cannot be resolved.
		static std::string resolveHostname(const std::string& host);

	private:
		std::string m_text;
	};
}
