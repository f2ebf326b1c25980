#include "igtl/ConnectionIoAlgorithm.h"

#include "igtl/Connection.h"

#include "host/core/Log.h"

namespace Quellmar::IGTL
{
	ConnectionIoAlgorithm::ConnectionIoAlgorithm()
		: IoAlgorithm(IoAlgorithm::Input, IoAlgorithm::LocationNetwork)
	{
	}

	ConnectionIoAlgorithm::~ConnectionIoAlgorithm() = default;

	bool ConnectionIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() != 0)
			return false;
		if (algorithm)
			*algorithm = new ConnectionIoAlgorithm();
		return true;
	}

	void ConnectionIoAlgorithm::compute()
	{
		// Snapshots: a slot of the held connection may compute again on its link thread while a
		// form edits the settings on the GUI thread.
		const std::string name = connectionName.snapshot();
		auto connection = std::make_unique<Connection>(name, hostName.snapshot(), port.snapshot(), isServer.snapshot(), crcCheck.snapshot(),
													   reconnect.snapshot());
		// The previous connection, if not taken, is closed and destroyed here.
		m_connection = std::move(connection);
		m_connection->setName(name);
		// A new connection opens and starts at once (it connects on its own thread); were either
		// refused, the algorithm says so rather than hand out a connection that does not run.
		const bool opened = m_connection->openAsync().get();
		const bool started = opened && m_connection->startAsync().get();
		if (!started)
		{
			QLM_LOG_ERROR("IGTL.Connection", "The connection '" + name + "' did not " + (opened ? "start" : "open") + "; it is " +
													   Stream::stateToString(m_connection->currentState()));
			setStatus(StatusError);
			return;
		}
		setStatus(StatusSuccess);
	}

	OwningDataList ConnectionIoAlgorithm::takeOutput()
	{
		if (!m_connection)
			return OwningDataList();
		return OwningDataList(std::unique_ptr<Data>(std::move(m_connection)));
	}
}
