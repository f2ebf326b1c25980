/*
 * Packs a 4x4 pose and a quality value into a fixed body of 13 floats and reads them back,
 * flattening the matrix to 12 floats and converting their byte order on the way.
 */
#include "igtl/TrackingMessage.h"

#include "igtl/Common.h"

#include <igtl_transform.h>

#include <cstring>
#include <limits>

namespace Quellmar::IGTL
{
	namespace
	{
		// The 12 matrix values of a TRANSFORM body: rows 0 to 2, column by column.
		void matrixToContent(const igtl::Matrix4x4& matrix, igtl_float32* content)
		{
			// Element (row, column) lands at column * 3 + row, so the translation in column 3
			// fills content[9] to content[11].
			for (int column = 0; column < 4; ++column)
				for (int row = 0; row < 3; ++row)
					content[column * 3 + row] = matrix[row][column];
		}

		void contentToMatrix(const igtl_float32* content, igtl::Matrix4x4& matrix)
		{
			for (int column = 0; column < 4; ++column)
				for (int row = 0; row < 3; ++row)
					matrix[row][column] = content[column * 3 + row];
			matrix[3][0] = 0.0f;
			matrix[3][1] = 0.0f;
			matrix[3][2] = 0.0f;
			matrix[3][3] = 1.0f;
		}
	}

	TrackingMessage::TrackingMessage()
		: quality(std::numeric_limits<float>::quiet_NaN())
	{
		this->AllocatePack(m_messageSize);
		setSendMessageType(SupportedTypes::TRACKING_QLM);
	}

	TrackingMessage::~TrackingMessage() = default;

	int TrackingMessage::CalculateContentBufferSize()
	{
		return m_messageSize;
	}

	int TrackingMessage::PackContent()
	{
		igtl_float32 content[13];
		matrixToContent(this->matrix, content);
		// Converts the 12 matrix floats only, so content[12] stays as stored.
		igtl_transform_convert_byte_order(content);
		content[12] = quality;
		std::memcpy(Compat::GetBufferBodyPointer(*this), content, m_messageSize);
		return 1;
	}

	int TrackingMessage::UnpackContent()
	{
		if (Compat::GetBufferBodySize(*this) != m_messageSize)
			return 0;
		m_Transform = static_cast<unsigned char*>(Compat::GetBufferBodyPointer(*this));
		igtl_float32 content[13];
		// Works on a copy, so the byte-order conversion leaves the received body buffer, which
		// m_Transform points into, unchanged.
		std::memcpy(content, m_Transform, m_messageSize);
		igtl_transform_convert_byte_order(content);
		contentToMatrix(content, this->matrix);
		quality = content[12];
		return 1;
	}
}
