#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/SignalReceiver.h"

namespace Quellmar
{
	class ImageStream;
	class Properties;
	class SpacingAttachedImageStream;

	/// Puts a `SpacingAttachedImageStream` behind one 2D image stream ("Streaming;Attach Spacing
	/// Information"): the derived stream re-emits the input's frames with a pixel spacing of the
	/// user's choice, optionally mirrored.
	///
	/// The output stream is created with the attacher and handed out once by `takeOutput`; from
	/// then on the data model owns it and the attacher forgets it when it is deleted. An output
	/// stream never taken is deleted by the attacher's destructor (with a warning). The attacher
	/// also watches its input's deletion: `compute` then reports the missing input.
	///
	/// `configure` and `configuration` are those of the output stream (ignored once it is gone).
	/// Everything runs on the GUI thread.
	class ImageStreamSpacingAttacher
		: public Algorithm
		, public SignalReceiver
	{
	public:
		/// An attacher for `input` (not owned, may be null), with its output stream.
		explicit ImageStreamSpacingAttacher(ImageStream* input);
		~ImageStreamSpacingAttacher() override;

		/// True for a list of exactly one 2D image stream (kind 5); with a non-null `out` it
		/// creates an attacher for it there, owned by the caller.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		/// Status 0 with an input; without one (or once it was deleted) the error "Input stream is
		/// not available" and status 3. Opens and starts nothing.
		void compute() override;
		/// The output stream once, as an owning list; empty afterwards and once it was deleted.
		OwningDataList takeOutput() override;

		ImageStream* inputStream() const { return m_input; }
		/// The output stream; null once it was deleted.
		SpacingAttachedImageStream* outputStream() const { return m_output; }
		bool isOutputTaken() const { return m_outputTaken; }

	private:
		ImageStream* m_input = nullptr;
		SpacingAttachedImageStream* m_output = nullptr;
		bool m_outputTaken = false;
	};
}
