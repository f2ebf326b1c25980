/*
 * Keeps one registry of connection protocols per message type. The first instance call constructs
 * it, and the constructor registers the five built-in blueprints; lookups then find a blueprint by
 * exact name and run its stored function. The hash map has no dependable order, so the names are
 * also kept in a vector, from which supportedConnections takes those that are not built in.
 */
#include "network/ConnectionFactory.h"

#include "host/core/Log.h"
#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/UDPSocket.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"

#include <algorithm>
#include <iterator>

namespace Quellmar::Network
{
	template<typename T>
	ConnectionFactory<T>& ConnectionFactory<T>::instance()
	{
		static ConnectionFactory<T> factory;
		return factory;
	}

	template<typename T>
	ConnectionFactory<T>::ConnectionFactory()
	{
		registerBlueprint(WebsocketClient<T>::blueprint());
		registerBlueprint(WebsocketServer<T>::blueprint());
		registerBlueprint(TCPSocketClient<T>::blueprint());
		registerBlueprint(TCPSocketServer<T>::blueprint());
		registerBlueprint(UDPSocket<T>::blueprint());
	}

	template<typename T>
	bool ConnectionFactory<T>::registerBlueprint(ConnectionBlueprint<T>&& blueprint)
	{
		auto it = m_blueprints.find(blueprint.name);
		if (it != m_blueprints.end())
			QLM_LOG_WARN("", "The connection protocol was already registered, overwriting the previous entry");
		else
			m_names.push_back(blueprint.name);
		// The name is moved out only after this lookup, which still needs it as the key.
		ConnectionBlueprint<T>& entry = m_blueprints[blueprint.name];
		entry.name = std::move(blueprint.name);
		entry.connectionProperties = std::move(blueprint.connectionProperties);
		entry.createConnection = std::move(blueprint.createConnection);
		return true;
	}

	template<typename T>
	std::optional<Properties> ConnectionFactory<T>::connectionProperties(const std::string& name) const
	{
		auto it = m_blueprints.find(name);
		// An entry may hold an empty function, whose call would throw std::bad_function_call; it
		// is answered like an unknown name.
		if (it == m_blueprints.end() || !it->second.connectionProperties)
			return std::nullopt;
		return it->second.connectionProperties();
	}

	template<typename T>
	std::unique_ptr<TypedConnectionBase<T>> ConnectionFactory<T>::createConnection(const std::string& name, const Properties& properties) const
	{
		auto it = m_blueprints.find(name);
		if (it == m_blueprints.end() || !it->second.createConnection)
			return nullptr;
		return it->second.createConnection(properties);
	}

	template<typename T>
	std::vector<std::string> ConnectionFactory<T>::supportedConnections() const
	{
		// The built-in protocols first, in a fixed order (the first one is the latency test's
		// default protocol), then the others in registration order.
		static const char* const builtIn[] = {"TCP Socket Server", "TCP Socket Client", "Websocket Server", "UDP Socket", "Websocket Client"};
		std::vector<std::string> names;
		names.reserve(m_names.size());
		for (const char* name : builtIn)
			if (m_blueprints.count(name))
				names.emplace_back(name);
		// std::string compares by content with the const char* entries, so no built-in name is
		// listed twice. With one extra protocol "X" registered, the result is the five built-in
		// names, then "X".
		for (const std::string& name : m_names)
			if (std::find(std::begin(builtIn), std::end(builtIn), name) == std::end(builtIn))
				names.push_back(name);
		return names;
	}

	// The member bodies are defined only in this source, so a further message type needs its own
	// instantiation here to link.
	template struct ConnectionBlueprint<std::string>;
	template struct ConnectionBlueprint<ByteBuffer>;
	template class ConnectionFactory<std::string>;
	template class ConnectionFactory<ByteBuffer>;
}
