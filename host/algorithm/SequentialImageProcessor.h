#pragma once

#include "host/core/DataComponentList.h"

#include <memory>
#include <utility>

namespace Quellmar
{
	class SharedImage;

	/// Interface of image algorithms that can be run frame by frame: one input image in, at most
	/// one result image out. Callers that feed live frames (the streaming plug-in's executor, for
	/// instance) create the algorithm from the first frame, switch it to sequential mode and then
	/// call `processImage` for every image of every frame.
	///
	/// `processImage` may be called on any thread, but never on two threads at once for one
	/// algorithm; an implementation must keep its parameters readable while the GUI thread
	/// changes them (the algorithm's panel configures it on the GUI thread).
	class SequentialImageProcessor
	{
	public:
		/// The result of one image: the result image (empty when there is none, e.g. for an image
		/// the algorithm cannot process) and the result image's component list.
		using Result = std::pair<std::shared_ptr<SharedImage>, DataComponentList>;

		virtual ~SequentialImageProcessor() = default;

		/// Processes one image; `components` is that image's component list. The image is not
		/// owned and is only read.
		virtual Result processImage(SharedImage* image, const DataComponentList& components) = 0;

		/// Tells the algorithm that it is run frame by frame (true) or as a whole (false).
		virtual void setSequentialMode(bool sequential) = 0;
	};
}
