/*
 * Chains image operations, feeding the result of one into the next. The step list sits behind a
 * mutex as a shared pointer to a constant vector: configure builds a new list and swaps the
 * pointer, while process holds on to the list it fetched at its start. Only the list is constant;
 * the operations in it can still be changed, as setSequentialMode does.
 */
#include "host/algorithm/OperationsSequenceAlgorithm.h"

#include "host/algorithm/BasicImageProcessingAlgorithm.h"
#include "host/algorithm/CommonFiltersAlgorithm.h"
#include "host/algorithm/ImageResamplingAlgorithm.h"
#include "host/algorithm/MorphologicalOperationsAlgorithm.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/SharedImage.h"

#include <utility>

namespace Quellmar
{
	namespace
	{
		const char* const kOperationsSequenceCategory = "OperationsSequenceAlgorithm";
		const char* const kOperationsBlock = "Operations";
	}

	OperationsSequenceAlgorithm::OperationsSequenceAlgorithm(SharedImageSet* input)
		: ImageOperationAlgorithm(input, kOperationsSequenceCategory, "Operations Sequence", "sequence")
	{
		auto steps = std::make_shared<Steps>();
		steps->push_back(createOperation("Common Filters"));
		auto invert = createOperation("Basic Processing");
		// The cast holds because createOperation returns exactly this type for "Basic Processing";
		// the two have to change together.
		static_cast<BasicImageProcessingAlgorithm&>(*invert).invert = true;
		steps->push_back(std::move(invert));
		m_steps = std::move(steps);
	}

	OperationsSequenceAlgorithm::~OperationsSequenceAlgorithm() = default;

	// Names must match exactly. A new operation needs a branch here and a mention in the warning
	// of configure.
	std::unique_ptr<ImageOperationAlgorithm> OperationsSequenceAlgorithm::createOperation(const std::string& name)
	{
		if (name == "Basic Processing")
			return std::make_unique<BasicImageProcessingAlgorithm>();
		if (name == "Image Resampling")
			return std::make_unique<ImageResamplingAlgorithm>();
		if (name == "Common Filters")
			return std::make_unique<CommonFiltersAlgorithm>();
		if (name == "Morphological Operations")
			return std::make_unique<MorphologicalOperationsAlgorithm>();
		return nullptr;
	}

	std::shared_ptr<const OperationsSequenceAlgorithm::Steps> OperationsSequenceAlgorithm::steps() const
	{
		std::lock_guard<std::mutex> lock(m_stepsMutex);
		return m_steps;
	}

	std::vector<std::string> OperationsSequenceAlgorithm::stepNames() const
	{
		std::vector<std::string> names;
		for (const auto& step : *steps())
			names.push_back(step->displayName());
		return names;
	}

	void OperationsSequenceAlgorithm::configure(const Properties* properties)
	{
		ImageOperationAlgorithm::configure(properties);
		const Properties* block = properties ? properties->subProperties(kOperationsBlock) : nullptr;
		if (!block)
			return;
		// The new list is built aside and swapped in only when complete, so a bad name in the
		// third block discards the first two steps and leaves m_steps untouched.
		auto steps = std::make_shared<Steps>();
		for (const Properties* stepBlock : block->subProperties())
		{
			std::shared_ptr<ImageOperationAlgorithm> step = createOperation(stepBlock->name());
			if (!step)
			{
				QLM_LOG_WARN(kOperationsSequenceCategory, "\"" + stepBlock->name() +
					"\" is not an operation of the sequence (Basic Processing, Image Resampling, Common Filters, Morphological Operations); "
					"the sequence stays as it was");
				return;
			}
			step->configure(stepBlock);
			// A step created here has not seen earlier setSequentialMode calls, so it takes over
			// the current mode.
			step->setSequentialMode(isSequentialMode());
			steps->push_back(std::move(step));
		}
		{
			std::lock_guard<std::mutex> lock(m_stepsMutex);
			m_steps = std::move(steps);
		}
		// Emitted after the lock is released: a listener calling stepNames would otherwise block
		// on the non-recursive mutex.
		signalParametersChanged.emitSignal();
	}

	void OperationsSequenceAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		ImageOperationAlgorithm::configuration(properties);
		Properties* block = properties->addSubProperties(kOperationsBlock);
		// configure passes these names to createOperation when reading them back, so a step's
		// display name has to be one it accepts.
		for (const auto& step : *steps())
			step->configuration(block->addSubProperties(step->displayName()));
	}

	void OperationsSequenceAlgorithm::setSequentialMode(bool sequential)
	{
		ImageOperationAlgorithm::setSequentialMode(sequential);
		for (const auto& step : *steps())
			step->setSequentialMode(sequential);
	}

	std::shared_ptr<SharedImage> OperationsSequenceAlgorithm::process(const SharedImage& image, std::string& error) const
	{
		const std::shared_ptr<const Steps> current = steps();
		// No step will look at the image here, so missing data has to be caught before cloning.
		if (current->empty())
		{
			if (image.isEmpty() || !image.mem())
			{
				error = "the image is empty";
				return nullptr;
			}
			return std::shared_ptr<SharedImage>(image.clone(SharedImage::MemoryOnly));
		}
		std::shared_ptr<SharedImage> result;
		const SharedImage* next = &image;
		for (std::size_t i = 0; i < current->size(); ++i)
		{
			std::string stepError;
			// From the second step on, next points at the image held by result. The assignment
			// releases that image only after process has returned, so the step's input stays alive
			// while it is read.
			result = (*current)[i]->process(*next, stepError);
			if (!result)
			{
				error = "step " + std::to_string(i + 1) + " (" + (*current)[i]->displayName() + "): " + stepError;
				return nullptr;
			}
			next = result.get();
		}
		return result;
	}
}
