/*
 * Runs a subclass's process over a whole image set or over single frames, and filters
 * configuration values before they reach the parameters. A parameter change triggers
 * refreshSettings, which hands the new values to the copy that process reads, possibly on another
 * thread. The whole-set path builds its result aside and publishes it only when every image
 * succeeded, after which takeOutput passes ownership on. The per-frame path keeps no output and
 * shares only an atomic count of refused images between calls.
 */
#include "host/algorithm/ImageOperationAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

namespace Quellmar
{
	// The connection only covers later changes. The subclass part does not exist yet here, so each
	// subclass has to call refreshSettings itself at the end of its own constructor.
	ImageOperationAlgorithm::ImageOperationAlgorithm(SharedImageSet* input, const char* logCategory, std::string displayName, std::string outputSuffix)
		: m_input(input)
		, m_logCategory(logCategory)
		, m_displayName(std::move(displayName))
		, m_outputSuffix(std::move(outputSuffix))
	{
		// Parameters change on the GUI thread; the copy the processing threads read follows.
		signalParametersChanged.connect([this]() { refreshSettings(); });
	}

	ImageOperationAlgorithm::~ImageOperationAlgorithm() = default;

	bool ImageOperationAlgorithm::acceptsData(const DataList& data) { return imageSetOf(data) != nullptr; }

	SharedImageSet* ImageOperationAlgorithm::imageSetOf(const DataList& data)
	{
		// A single null entry also gives null, because dynamic_cast passes a null pointer through.
		return data.size() == 1 ? dynamic_cast<SharedImageSet*>(data[0]) : nullptr;
	}

	std::string ImageOperationAlgorithm::numberText(double value)
	{
		// Default stream formatting keeps six significant digits and drops trailing zeros, so 16.0
		// becomes "16" and 0.01 stays "0.01".
		std::ostringstream text;
		text << value;
		return text.str();
	}

	void ImageOperationAlgorithm::enumeration(Parameter<int>& parameter, const std::vector<std::string>& names)
	{
		std::string values;
		for (const std::string& name : names)
			values += (values.empty() ? "" : ", ") + name;
		parameter.setAttribute("values", values);
		// Four names give the range 0 to 3. The call also records the limit that configure checks,
		// and that record stays when the attributes are removed below.
		limit(parameter, 0, static_cast<int>(names.size()) - 1);
		// The form shows the names; the range is for `configure` only.
		parameter.removeAttribute("min");
		parameter.removeAttribute("max");
	}

	// Checks every limited key first and applies afterwards, so one bad value does not hold back
	// the others. With a factor of 20 against the limits 0.01 to 16, the factor keeps its current
	// value while a valid interpolation in the same block is still applied. Keys without a limit
	// pass unchecked.
	void ImageOperationAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		std::vector<std::string> refused;
		for (const Limit& limit : m_limits)
		{
			double value = 0;
			if (!properties->hasParam(limit.key))
				continue;
			// A value that cannot be read as a number, or is infinite or NaN, counts as refused.
			const bool number = properties->param(limit.key, value) && std::isfinite(value);
			const bool inside = number && value >= limit.minimum && value <= limit.maximum;
			// The absolute value is needed because fmod keeps the sign: -3 would give -1. A
			// fraction such as 2.5 leaves 0.5 and is refused too.
			const bool odd = !limit.oddOnly || (number && std::fmod(std::fabs(value), 2.0) == 1.0);
			if (inside && odd)
				continue;
			std::string given;
			if (!properties->param(limit.key, given))
				given = number ? numberText(value) : "a value of another type";
			const std::string name = limit.label.empty() ? limit.key : limit.label;
			QLM_LOG_WARN(m_logCategory, name + " must be " + (limit.oddOnly ? "an odd number " : "") + "between " + numberText(limit.minimum) +
				" and " + numberText(limit.maximum) + ", not " + given + "; it stays " + limit.current());
			refused.push_back(limit.key);
		}
		if (refused.empty())
		{
			Algorithm::configure(properties);
			return;
		}
		// Only the accepted keys are copied. The base is called by its qualified name, since a
		// plain call would enter this override again.
		Properties rest;
		rest.copyFrom(*properties, Properties::CopyNone,
			[&refused](const std::string& key) { return std::find(refused.begin(), refused.end(), key) == refused.end(); });
		Algorithm::configure(&rest);
	}

	SequentialImageProcessor::Result ImageOperationAlgorithm::processImage(SharedImage* image, const DataComponentList& components)
	{
		if (!image)
			return {};
		std::string error;
		std::shared_ptr<SharedImage> result = process(*image, error);
		if (!result)
		{
			// Per frame: the first refusal and then every thousandth.
			const std::uint64_t refused = ++m_refusedImages;
			if (refused == 1 || refused % 1000 == 0)
				QLM_LOG_WARN(m_logCategory, m_displayName + " gave no result: " + error + " (" + std::to_string(refused) + " image(s) so far)");
			return {};
		}
		return {std::move(result), DataComponentList(components)};
	}

	Data::Modality ImageOperationAlgorithm::outputModality(const SharedImageSet& input) const { return input.modality(); }

	void ImageOperationAlgorithm::setSequentialMode(bool sequential) { m_sequential.store(sequential); }

	void ImageOperationAlgorithm::compute()
	{
		// The previous result goes first, so after a failure or missing input takeOutput returns
		// an empty list rather than stale data.
		m_output.reset();
		if (!m_input || m_input->empty())
		{
			setStatus(StatusMissingInput);
			return;
		}
		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < m_input->size(); ++i)
		{
			SharedImage* image = m_input->get(i);
			// This text is reported only for a null image; otherwise process supplies the reason.
			std::string error = "the image is missing";
			std::shared_ptr<SharedImage> result = image ? process(*image, error) : nullptr;
			if (!result)
			{
				QLM_LOG_ERROR(m_logCategory, m_displayName + " failed on image " + std::to_string(i) + " of " + m_input->name() + ": " + error);
				setStatus(StatusFailed);
				return;
			}
			// The image is added before its time stamp, matrix and components, which are addressed
			// by its index.
			output->add(result);
			output->setTimestamp(m_input->timestamp(i), i);
			output->setMatrix(m_input->matrix(i), i);
			output->components(i) = static_cast<const SharedImageSet*>(m_input)->components(i);
		}
		output->setName(m_input->name() + " (" + m_outputSuffix + ")");
		output->setModality(outputModality(*m_input));
		// Output and status are both in place before the signal, so a listener can call takeOutput
		// at once.
		m_output = std::move(output);
		setStatus(StatusSuccess);
		signalOutputChanged.emitSignal();
	}

	OwningDataList ImageOperationAlgorithm::takeOutput()
	{
		OwningDataList list;
		// Ownership moves to the list, so a second call without another compute returns an empty
		// one.
		if (m_output)
			list.add(std::unique_ptr<Data>(m_output.release()));
		return list;
	}
}
