#pragma once

#include "stream/OutputConnection.h"

namespace Quellmar::Test
{
	/// A connection, always connected, that takes every kind of record and sends it nowhere.
	class NullConnection : public OutputConnection
	{
	public:
		void openConnection() override {}
		void closeConnection() override {}
		bool isConnected() const override { return true; }
		bool isCompatible(Data::Kind) const override { return true; }
		void sendStreamData(const StreamData&) override {}
	};
}
