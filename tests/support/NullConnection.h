#pragma once

#include "stream/OutputConnection.h"

namespace Quellmar::Test
{
	/// A connection that takes every kind of record and sends it nowhere; connected always, or
	/// never (`connected` false).
	class NullConnection : public OutputConnection
	{
	public:
		explicit NullConnection(bool connected = true)
			: m_connected(connected)
		{
		}
		void openConnection() override {}
		void closeConnection() override {}
		bool isConnected() const override { return m_connected; }
		bool isCompatible(Data::Kind) const override { return true; }
		void sendStreamData(const StreamData&) override {}

	private:
		const bool m_connected;
	};
}
