#pragma once

#include "processing/CreateStreamIoAlgorithm.h"
#include "simulated/FakeImageTrackingStreamGroup.h"

namespace Quellmar
{
	/// The IO algorithm that creates, opens and starts a simulated image-plus-tracking stream
	/// group and hands it out once, with four operations that add or remove substreams of the
	/// group it holds. Registered nowhere: the host or other plug-ins create it themselves.
	class FakeImageTrackingStreamGroupAlgorithm : public CreateStreamIoAlgorithm<FakeImageTrackingStreamGroup, true, true>
	{
	public:
		FakeImageTrackingStreamGroupAlgorithm();
		~FakeImageTrackingStreamGroupAlgorithm() override;

		/// True exactly for an empty data list; `*out` (when given) receives a new algorithm.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Each adds or removes a substream of the held group (nothing without one) and returns 0.
		int addSubImageStream();
		int addSubTrackingStream();
		int removeSubImageStream();
		int removeSubTrackingStream();

	private:
		FakeImageTrackingStreamGroup* group();
	};

	extern template class CreateStreamIoAlgorithm<FakeImageTrackingStreamGroup, true, true>;
}
