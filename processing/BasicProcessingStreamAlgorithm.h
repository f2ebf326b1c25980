#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/SignalReceiver.h"

#include <mutex>

namespace Quellmar
{
	class BasicProcessingStream;
	class ImageStream;

	/// Makes a `BasicProcessingStream` for one 2D image stream ("Streaming;Basic Stream
	/// Processing"). `compute` only checks that the input still exists; the user opens and starts
	/// the processed stream with the stream controls once it is in the data model. The
	/// configuration (the key "rotationDegrees") is the processed stream's.
	///
	/// The algorithm watches its input's deletion (then `compute` reports the missing input) and
	/// the handed-out stream's deletion (then it forgets the stream).
	class BasicProcessingStreamAlgorithm : public Algorithm, public SignalReceiver
	{
	public:
		explicit BasicProcessingStreamAlgorithm(ImageStream* input);
		~BasicProcessingStreamAlgorithm() override;

		/// True for a list of exactly one item that is an image stream of kind 5 (not a volume
		/// stream); with a non-null `a` it creates the algorithm there.
		static bool createCompatible(const DataList& data, Algorithm** a);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// Status 0 with an input; else the error "Input stream is not available" and status 3.
		void compute() override;
		/// The processed stream, once; an empty list afterwards.
		OwningDataList takeOutput() override;

		/// The processed stream; null once a handed-out stream was deleted.
		BasicProcessingStream* outputStream() const;
		/// The input; null once it was deleted.
		ImageStream* inputStream() const;

	private:
		mutable std::mutex m_mutex;   // guards the input pointer, which the input's deleting thread clears
		ImageStream* m_inputStream = nullptr;
		BasicProcessingStream* m_outputStream = nullptr;
		bool m_outputTaken = false;
	};
}
