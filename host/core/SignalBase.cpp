#include "host/core/SignalBase.h"

namespace Quellmar
{
	SignalBase::~SignalBase() = default;

	SignalBase::EmissionFrame*& SignalBase::innermostEmission()
	{
		thread_local EmissionFrame* innermost = nullptr;
		return innermost;
	}

	SignalBase::EmissionFrame::EmissionFrame(const SignalBase* signal)
		: signal(signal)
		, outer(innermostEmission())
	{
		innermostEmission() = this;
	}

	SignalBase::EmissionFrame::~EmissionFrame()
	{
		innermostEmission() = outer;
	}

	int SignalBase::detachFromEmissions(const std::shared_ptr<void>& releasedSlots) const
	{
		int count = 0;
		for (EmissionFrame* frame = innermostEmission(); frame; frame = frame->outer)
		{
			if (frame->signal != this)
				continue;
			frame->destroyed = true;
			frame->releasedSlots = releasedSlots;
			++count;
		}
		return count;
	}
}
