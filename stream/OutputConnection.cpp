/*
 * Gives both send methods empty bodies, so a connection overrides only what it sends.
 */
#include "stream/OutputConnection.h"

namespace Quellmar
{
	void OutputConnection::sendData(const Data&) {}

	void OutputConnection::sendStreamData(const StreamData&) {}

	OutputConnection::~OutputConnection() = default;
}
