#pragma once

#include "igtl/IgtlCompat.h"

#include <igtlTransformMessage.h>

namespace Quellmar::IGTL
{
	/// The plug-in's own OpenIGTLink message "TRACKING_QLM": a TRANSFORM message that also
	/// carries the pose quality of one tracked instrument.
	///
	/// Body (52 bytes): the 48 bytes of a TRANSFORM body (rows 0 to 2 of the matrix, column by
	/// column, big-endian floats), then `quality` as a float in the sender's own byte order
	/// (little-endian here), not converted. Row 3 of the matrix is not sent; a received message
	/// has row 3 = (0, 0, 0, 1). Header, framing, CRC and sockets are the library's.
	class TrackingMessage : public Compat::MessageHooks<igtl::TransformMessage>
	{
	public:
		typedef TrackingMessage Self;
		typedef Compat::MessageHooks<igtl::TransformMessage> Superclass;
		typedef igtl::SmartPointer<Self> Pointer;
		typedef igtl::SmartPointer<const Self> ConstPointer;

		/// New() (through the library's object factory, else a new instance) and CreateAnother().
		igtlNewMacro(TrackingMessage);
		/// "TrackingMessage".
		igtlTypeMacro(TrackingMessage, igtl::TransformMessage);

		/// Content size in bytes.
		static constexpr int m_messageSize = 52;

		/// Pose quality; a quiet NaN until a sender sets it.
		float quality;

	protected:
		/// Quality NaN, buffer allocated for the 52-byte content, type "TRACKING_QLM".
		TrackingMessage();
		~TrackingMessage() override;

		/// 52.
		int CalculateContentBufferSize() override;
		/// Writes the matrix (network byte order) and the quality (as it stands); 1.
		int PackContent() override;
		/// Reads a 52-byte body into the matrix and the quality; 1. A body of any other size is
		/// refused: 0, nothing read, nothing changed.
		int UnpackContent() override;
	};
}
