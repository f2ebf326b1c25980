#pragma once

#include "host/algorithm/IoAlgorithm.h"
#include "host/core/Parameter.h"

#include <memory>
#include <string>

namespace Quellmar::IGTL
{
	class Connection;

	/// The IO algorithm "IO;Streaming;IGTLink Connection": opens an OpenIGTLink connection with
	/// nothing selected. It holds the six connection settings, creates, opens and starts one
	/// `Connection` in `compute` and hands it to the data model once through `takeOutput`.
	///
	/// Keys (stored configurations rely on their spelling): "Connection Name" ("IGTLink
	/// Connection"), "Host Name" ("localhost"), "Port" (18944), "Is Server" (true), "Crc Check"
	/// (true), "reconnect" (true).
	///
	/// `compute`, `takeOutput` and the destructor run on the caller's thread; `compute` blocks it
	/// until the connection has opened and started, which for a client includes its connect
	/// attempt. A connect that fails still gives status 0: the connection's log says why and
	/// `isConnected()` is false.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): a slot of the held connection's signals, on its link thread, may compute again
	/// (which destroys the connection that called it and opens a new one, waiting for it there) or
	/// destroy the algorithm; the connection's gate makes that safe (see `Connection`). Nothing is
	/// refused.
	class ConnectionIoAlgorithm : public IoAlgorithm
	{
	public:
		ConnectionIoAlgorithm();
		/// A connection not taken is destroyed, which closes it.
		~ConnectionIoAlgorithm() override;

		/// True for an empty selection; then stores a new algorithm in `algorithm` when given
		/// (owned by the caller).
		static bool createCompatible(const DataList& data, Algorithm** algorithm);

		/// Creates the connection from the parameters (replacing, and so closing, one not taken),
		/// opens and starts it, waiting for each; status 0. An exception of the open or start
		/// reaches the caller, the status then unchanged.
		void compute() override;
		/// The connection, the first time after a `compute`; an empty list otherwise.
		OwningDataList takeOutput() override;

		/// The connection made by the last `compute` and not taken yet; null otherwise.
		Connection* connection() const { return m_connection.get(); }

		Parameter<std::string> connectionName{"Connection Name", "IGTLink Connection", this};
		Parameter<std::string> hostName{"Host Name", "localhost", this};
		Parameter<int> port{"Port", 18944, this};
		Parameter<bool> isServer{"Is Server", true, this};
		Parameter<bool> crcCheck{"Crc Check", true, this};
		Parameter<bool> reconnect{"reconnect", true, this};

	private:
		std::unique_ptr<Connection> m_connection;
	};
}
