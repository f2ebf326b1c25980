#pragma once

namespace Quellmar::Network
{
	/// Root of every message connection (TCP, UDP, WebSocket; client or server).
	/// Holds nothing; it only lets owners keep connections of any kind polymorphically.
	class ConnectionBase
	{
	public:
		virtual ~ConnectionBase() = default;
	};
}
