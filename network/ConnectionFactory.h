#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/Properties.h"
#include "network/TypedConnectionBase.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quellmar::Network
{
	/// One protocol of the connection registry: its name, its default properties and a
	/// creator that builds, configures and starts a connection from a properties block.
	template<typename T>
	struct ConnectionBlueprint
	{
		std::string name;
		std::function<Properties()> connectionProperties;
		std::function<std::unique_ptr<TypedConnectionBase<T>>(const Properties&)> createConnection;
	};

	/// Process-wide registry of connection protocols for messages of type T, filled with
	/// "Websocket Client", "Websocket Server", "TCP Socket Client", "TCP Socket Server" and
	/// "UDP Socket" on first use. Names are compared exactly.
	///
	/// `registerBlueprint` must not run concurrently with any other call on the same
	/// registry; the reading calls may run concurrently with each other.
	template<typename T>
	class ConnectionFactory
	{
	public:
		static ConnectionFactory& instance();

		ConnectionFactory(const ConnectionFactory&) = delete;
		ConnectionFactory& operator=(const ConnectionFactory&) = delete;

		/// Adds the blueprint or replaces the one of the same name (with a warning); always true.
		bool registerBlueprint(ConnectionBlueprint<T>&& blueprint);

		/// A new block of the protocol's default properties; empty for an unknown name.
		std::optional<Properties> connectionProperties(const std::string& name) const;

		/// The connection made and started by the protocol's creator; null for an unknown name.
		/// Exceptions of the connection's constructor pass through.
		std::unique_ptr<TypedConnectionBase<T>> createConnection(const std::string& name, const Properties& properties) const;

		/// Names of all registered protocols, each once: "TCP Socket Server", "TCP Socket Client",
		/// "Websocket Server", "UDP Socket", "Websocket Client", then any other name in the order
		/// of its first registration.
		std::vector<std::string> supportedConnections() const;

	private:
		ConnectionFactory();

		std::unordered_map<std::string, ConnectionBlueprint<T>> m_blueprints;
		std::vector<std::string> m_names;
	};

	namespace Detail
	{
		/// The registry entry of a server class: keys "hostIp", "hostPort" and "threads";
		/// the creator constructs the server and runs it when it is ready to run.
		template<typename Server, typename T>
		ConnectionBlueprint<T> serverBlueprint(const char* name)
		{
			ConnectionBlueprint<T> result;
			result.name = name;
			result.connectionProperties = [] {
				Properties properties;
				properties.setParam("hostIp", std::string());
				properties.setParam("hostPort", 0);
				properties.setParam("threads", 1);
				return properties;
			};
			result.createConnection = [](const Properties& properties) -> std::unique_ptr<TypedConnectionBase<T>> {
				std::string host;
				int port = 0;
				int threads = 1;
				properties.param("hostIp", host);
				properties.param("hostPort", port);
				properties.param("threads", threads);
				auto server = std::make_unique<Server>(host, port, threads);
				if (server->isReadyToRun())
					server->run();
				return server;
			};
			return result;
		}
	}

	extern template class ConnectionFactory<std::string>;
	extern template class ConnectionFactory<ByteBuffer>;
	extern template struct ConnectionBlueprint<std::string>;
	extern template struct ConnectionBlueprint<ByteBuffer>;
}
