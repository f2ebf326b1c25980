#pragma once

#include "host/algorithm/ImageOperationAlgorithm.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	/// "Operations Sequence": the host's other image operations applied one after the other, each
	/// to the result of the one before. Registered by the host's algorithm factory as
	/// "Host.OperationsSequence" with the menu path "Filters;Operations Sequence", for one image
	/// set; the stream executor runs it frame by frame.
	///
	/// Configuration: the block "Operations" holds one block per step, in order, named after the
	/// operation ("Basic Processing", "Image Resampling", "Common Filters" or "Morphological
	/// Operations") and holding that operation's own configuration, e.g.
	///
	///     {"name": "", "blocks": [{"name": "Operations", "blocks": [
	///       {"name": "Common Filters", "params": [{"key": "filter", "type": "int", "value": 1}]},
	///       {"name": "Basic Processing", "params": [{"key": "invert", "type": "bool", "value": true}]}]}]}
	///
	/// Without configuration the sequence is a Gaussian filter ("Common Filters" with its
	/// defaults) followed by an inversion ("Basic Processing" with "invert" set). A block of
	/// another name refuses the whole new sequence (a warning) and the previous one stays; an
	/// empty "Operations" block makes a sequence that copies the image. An image a step cannot
	/// process gives no result, and the reason names the step.
	class OperationsSequenceAlgorithm : public ImageOperationAlgorithm
	{
	public:
		explicit OperationsSequenceAlgorithm(SharedImageSet* input = nullptr);
		~OperationsSequenceAlgorithm() override;

		static bool createCompatible(const DataList& data, Algorithm** out) { return createFor<OperationsSequenceAlgorithm>(data, out); }

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		std::shared_ptr<SharedImage> process(const SharedImage& image, std::string& error) const override;
		void setSequentialMode(bool sequential) override;

		/// The display names of the steps, in order.
		std::vector<std::string> stepNames() const;

		/// A new operation of that display name (not "Operations Sequence"), or null.
		static std::unique_ptr<ImageOperationAlgorithm> createOperation(const std::string& name);

	protected:
		void refreshSettings() override {}

	private:
		/// The steps are replaced whole: processing keeps the list it started with.
		using Steps = std::vector<std::shared_ptr<ImageOperationAlgorithm>>;

		std::shared_ptr<const Steps> steps() const;

		mutable std::mutex m_stepsMutex;
		std::shared_ptr<const Steps> m_steps;
	};
}
