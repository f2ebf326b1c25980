#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/SequentialImageProcessor.h"
#include "host/core/Data.h"
#include "host/core/Parameter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class SharedImage;
	class SharedImageSet;

	/// Base of the host's image operations that work on one image at a time ("Basic Processing",
	/// "Image Resampling", "Common Filters", "Morphological Operations", "Operations Sequence",
	/// "Threshold"; see `HostAlgorithmFactory`). Each is created for one image set.
	///
	/// Run as a whole, `compute` applies the operation to every image of the input set and makes
	/// a new set of the results (named after the input with the operation's suffix, with the
	/// input's time stamps, matrices and per-image components, of `outputModality`), which `takeOutput`
	/// hands out; an image the operation cannot process fails the computation (logged). Run frame
	/// by frame (`SequentialImageProcessor`), `processImage` applies it to one image; an image it
	/// cannot process gives no result and a warning (the first and then every thousandth).
	///
	/// Parameters are changed on the GUI thread while `processImage` may run on a processing
	/// thread: a subclass keeps a copy of its settings under its own lock, refreshed by
	/// `refreshSettings` whenever a parameter changed, and processes with that copy only.
	///
	/// `configure` refuses numbers outside the limits a subclass set with `limit` (a warning
	/// naming the parameter, the refused value and the value kept); the other keys are applied.
	class ImageOperationAlgorithm
		: public Algorithm
		, public SequentialImageProcessor
	{
	public:
		~ImageOperationAlgorithm() override;

		void compute() override;
		OwningDataList takeOutput() override;
		void configure(const Properties* properties) override;

		Result processImage(SharedImage* image, const DataComponentList& components) override;
		void setSequentialMode(bool sequential) override;
		bool isSequentialMode() const { return m_sequential.load(); }

		/// Applies the operation with the current settings to one image: the result, or null with
		/// the reason in `error`. Safe on any thread while the GUI thread changes parameters.
		virtual std::shared_ptr<SharedImage> process(const SharedImage& image, std::string& error) const = 0;

		/// True for exactly one image set.
		static bool acceptsData(const DataList& data);
		/// The image set of a list that `acceptsData`, else null.
		static SharedImageSet* imageSetOf(const DataList& data);

		/// The operation's name in messages ("Common Filters").
		const std::string& displayName() const { return m_displayName; }

	protected:
		/// `input` is the set `compute` works on (not owned; null for frame-by-frame use).
		/// `logCategory` (a string literal) is the category of its log messages, `displayName` the name they give
		/// the operation ("Common Filters"), `outputSuffix` is appended to the input's name for
		/// the set `compute` makes ("Input (filtered)").
		ImageOperationAlgorithm(SharedImageSet* input, const char* logCategory, std::string displayName, std::string outputSuffix);

		/// Copies the parameters into the subclass's settings under its lock. Runs after every
		/// parameter change; a subclass calls it once more at the end of its constructor.
		virtual void refreshSettings() = 0;

		/// The modality of the set `compute` makes: by default the input's.
		virtual Data::Modality outputModality(const SharedImageSet& input) const;

		/// Sets the parameter's "min" and "max" attributes and makes `configure` refuse values
		/// outside them (and even values when `oddOnly`).
		template <typename T>
		void limit(Parameter<T>& parameter, T minimum, T maximum, bool oddOnly = false)
		{
			parameter.setAttribute("min", numberText(static_cast<double>(minimum)));
			parameter.setAttribute("max", numberText(static_cast<double>(maximum)));
			m_limits.push_back(Limit{parameter.name(), parameter.label(), static_cast<double>(minimum), static_cast<double>(maximum), oddOnly,
				[&parameter]() { return numberText(static_cast<double>(parameter.value())); }});
		}

		/// An enumeration parameter: its names as the "values" attribute (shown as a choice) and
		/// `configure` refusing numbers outside 0 to the last name.
		void enumeration(Parameter<int>& parameter, const std::vector<std::string>& names);

		/// Creates a `T` for `data` when it is one image set.
		template <typename T>
		static bool createFor(const DataList& data, Algorithm** out);

		const char* logCategory() const { return m_logCategory; }

	private:
		struct Limit
		{
			std::string key;
			std::string label;
			double minimum = 0;
			double maximum = 0;
			bool oddOnly = false;
			std::function<std::string()> current;
		};

		static std::string numberText(double value);

		SharedImageSet* m_input = nullptr;
		std::unique_ptr<SharedImageSet> m_output;
		const char* m_logCategory = "";
		std::string m_displayName;
		std::string m_outputSuffix;
		std::vector<Limit> m_limits;
		std::atomic<bool> m_sequential{false};
		std::atomic<std::uint64_t> m_refusedImages{0};
	};

	template <typename T>
	bool ImageOperationAlgorithm::createFor(const DataList& data, Algorithm** out)
	{
		if (!acceptsData(data))
			return false;
		if (out)
			*out = new T(imageSetOf(data));
		return true;
	}
}
