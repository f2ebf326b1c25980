/*
 * Hands out a simulated image and tracking stream group through the base template and lets callers
 * change its substreams. The four add and remove operations fetch the held group through group()
 * at each call. Without a group they do nothing, and they return 0 either way, so the result does
 * not tell whether a substream changed.
 */
#include "simulated/FakeImageTrackingStreamGroupAlgorithm.h"

namespace Quellmar
{
	// Pairs with the extern declaration in the header: the template's members are generated here
	// once, and files including the header link to them.
	template class CreateStreamIoAlgorithm<FakeImageTrackingStreamGroup, true, true>;

	FakeImageTrackingStreamGroupAlgorithm::FakeImageTrackingStreamGroupAlgorithm() = default;

	FakeImageTrackingStreamGroupAlgorithm::~FakeImageTrackingStreamGroupAlgorithm() = default;

	bool FakeImageTrackingStreamGroupAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new FakeImageTrackingStreamGroupAlgorithm();
		return true;
	}

	FakeImageTrackingStreamGroup* FakeImageTrackingStreamGroupAlgorithm::group() { return dynamic_cast<FakeImageTrackingStreamGroup*>(stream()); }

	int FakeImageTrackingStreamGroupAlgorithm::addSubImageStream()
	{
		if (FakeImageTrackingStreamGroup* g = group())
			g->addFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Image);
		return 0;
	}

	int FakeImageTrackingStreamGroupAlgorithm::addSubTrackingStream()
	{
		if (FakeImageTrackingStreamGroup* g = group())
			g->addFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Tracking);
		return 0;
	}

	int FakeImageTrackingStreamGroupAlgorithm::removeSubImageStream()
	{
		if (FakeImageTrackingStreamGroup* g = group())
			g->removeFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Image);
		return 0;
	}

	int FakeImageTrackingStreamGroupAlgorithm::removeSubTrackingStream()
	{
		if (FakeImageTrackingStreamGroup* g = group())
			g->removeFakeSubstream(FakeImageTrackingStreamGroup::SubstreamType::Tracking);
		return 0;
	}
}
