#pragma once

namespace Quellmar
{
	class Stream;

	namespace Threading
	{
		class CallbackGate;
	}

	/// For the destructor of a video stream, before the stream's own `closeForDestruction`: closes
	/// `stream` even while another transition is under way (a stop that the stream's own thread
	/// asked for, or one that a caller did not wait for), during which a close request is refused:
	/// the close is asked again at each state change, for 30 s at most. Nothing is waited for inside
	/// a callback (the transition under way may be waiting for it to return) nor on the stream's
	/// worker (the transition runs further up that very thread): `streamGate` is the stream's
	/// callback gate, which owns its worker. An exception of a request is logged.
	void closeVideoStreamForDestruction(Stream& stream, const Threading::CallbackGate& streamGate);
}
