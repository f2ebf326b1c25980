#pragma once

#include "host/core/OwningDataList.h"
#include "host/core/SignalReceiver.h"

namespace Quellmar
{
	class DataGroup;
	class Stream;

	/// Base of the algorithms that produce a live stream. Such an algorithm hands its stream to the
	/// host's data model exactly once (`takeOutput`); from then on the data model owns the stream
	/// and may delete it at any time, which the algorithm learns through the stream's deletion signal
	/// (it then calls `resetStream`).
	class StreamAlgorithmBase : public SignalReceiver
	{
	public:
		StreamAlgorithmBase();
		~StreamAlgorithmBase() override;

		/// The algorithm's current output stream, or null.
		virtual Stream* stream() = 0;

		/// The data group that holds the output, for algorithms that produce one; null here.
		virtual DataGroup* dataGroup();

		/// Hands the output stream out, once: an empty list when the output was taken before or there
		/// is no stream; otherwise a list holding the stream, whose ownership passes to the caller.
		/// From then on, deleting that stream calls `resetStream` when the algorithm still holds it.
		virtual OwningDataList takeOutput();

		/// The output stream is gone or is being replaced. Afterwards `stream()` no longer returns the
		/// stream that went away; a stream that was handed out is never deleted here.
		virtual void resetStream() = 0;

		/// True once `takeOutput` ran (until a derived class clears it in `resetStream`).
		bool isOutputTaken() const { return m_outputTaken; }

	protected:
		/// Set by `takeOutput`, cleared by derived classes when they drop their stream.
		bool m_outputTaken = false;
	};
}
