#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/Data.h"
#include "host/core/SignalReceiver.h"

#include <vector>

namespace Quellmar
{
	class ImageStream;
	class Properties;

	/// Writes a chosen modality into image streams ("Streaming;Set Image Stream Modality").
	///
	/// Offered only for a list of image streams none of which has a modality. `compute` writes
	/// the configured modality into every stream of its list (status 0; 2 for an empty list);
	/// nothing is logged or emitted. The streams belong to the data model: the algorithm drops a
	/// stream from its list when it is deleted. Runs on the GUI thread.
	///
	/// Configuration: "modality", an enumeration of None (0), X-Ray (1), Ultrasound (4), Video
	/// (5), OCT (7) and LABEL (8); a value that is no modality (outside 0 to 9) is refused with a
	/// warning and the old one kept.
	class SetImageStreamModalityAlgorithm
		: public Algorithm
		, public SignalReceiver
	{
	public:
		explicit SetImageStreamModalityAlgorithm(const std::vector<ImageStream*>& streams);
		explicit SetImageStreamModalityAlgorithm(ImageStream* stream);
		~SetImageStreamModalityAlgorithm() override;

		/// True for a non-empty list of image streams none of which has a modality; with a
		/// non-null `out` it creates the algorithm for them there, owned by the caller.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void setModality(Data::Modality modality);
		Data::Modality modality() const { return m_modality; }
		/// The streams still alive, in the order given.
		const std::vector<ImageStream*>& streams() const { return m_streams; }

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void compute() override;

	private:
		std::vector<ImageStream*> m_streams;
		Data::Modality m_modality = Data::Modality::NA;
	};

	/// Takes the modality of image streams away ("Streaming;Remove Image Stream Modality").
	///
	/// Offered only for a non-empty list of image streams at least one of which has a modality.
	/// `compute` writes "no modality" into every stream of its list (status 0; 2 for an empty
	/// list). The algorithm drops a stream from its list when it is deleted. GUI thread.
	class RemoveImageStreamModalityAlgorithm
		: public Algorithm
		, public SignalReceiver
	{
	public:
		explicit RemoveImageStreamModalityAlgorithm(const std::vector<ImageStream*>& streams);
		explicit RemoveImageStreamModalityAlgorithm(ImageStream* stream);
		~RemoveImageStreamModalityAlgorithm() override;

		static bool createCompatible(const DataList& data, Algorithm** out);

		const std::vector<ImageStream*>& streams() const { return m_streams; }

		void compute() override;

	private:
		std::vector<ImageStream*> m_streams;
	};
}
