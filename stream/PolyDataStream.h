#pragma once

#include "stream/Stream.h"

#include <string>

namespace Quellmar
{
	/// Base of the streams that deliver surface meshes and point clouds. Each packet it emits
	/// on `signalNewData` is a `PolyDataStreamData`. The life-cycle hooks and `doWork` stay
	/// for the concrete streams.
	class PolyDataStream : public Stream
	{
	public:
		explicit PolyDataStream(const std::string& name);

		/// `Data::Kind::PolyDataStream` (13).
		Data::Kind kind() const override;
	};
}
