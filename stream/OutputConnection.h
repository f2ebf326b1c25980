#pragma once

#include "host/core/Data.h"

namespace Quellmar
{
	class StreamData;

	/// A connection that sends data to a remote peer and tells which data kinds it supports.
	/// Out-streams send through it; the connection's owner opens and closes it.
	///
	/// `sendData` and `sendStreamData` may be called from any producing thread, also while the
	/// connection's own threads run, and from several threads at once.
	class OutputConnection
	{
	public:
		virtual void openConnection() = 0;
		virtual void closeConnection() = 0;
		virtual bool isConnected() const = 0;
		/// Sends a whole data object; does nothing unless the connection implements it.
		virtual void sendData(const Data& data);
		/// Sends one stream-data record; does nothing unless the connection implements it.
		virtual void sendStreamData(const StreamData& data);
		/// Whether records of streams of this kind can be sent.
		virtual bool isCompatible(Data::Kind kind) const = 0;
		virtual ~OutputConnection();
	};
}
