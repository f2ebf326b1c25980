// The plug-in's own TRACKING_QLM message: golden bytes, unpacking, refusal of wrong sizes.

#include "IgtlTestSupport.h"
#include "igtl/Conversions.h"
#include "igtl/TrackingMessage.h"

#include <gtest/gtest.h>
#include <igtlTransformMessage.h>

#include <cmath>

using namespace Quellmar;
using namespace Quellmar::IGTL;
using namespace Quellmar::Test::Igtl;

namespace TrackingMessageTests
{
	// Values are read row by row, so the translation sits at positions 3, 7 and 11. The iterator
	// moves sixteen times without looking for the end: a list with fewer than 16 values would be
	// read past its end.
	void setMatrix(igtl::TransformMessage& message, std::initializer_list<float> rowMajor)
	{
		igtl::Matrix4x4 matrix;
		auto value = rowMajor.begin();
		for (int i = 0; i < 4; ++i)
			for (int j = 0; j < 4; ++j)
				matrix[i][j] = *value++;
		message.SetMatrix(matrix);
	}

	// The message must be at least IGTL_HEADER_SIZE bytes long, or the range would start behind
	// its end.
	Bytes bodyOf(const Bytes& packedMessage) { return Bytes(packedMessage.begin() + IGTL_HEADER_SIZE, packedMessage.end()); }
}

using namespace TrackingMessageTests;

TEST(IgtlTrackingMessage, IdentityWithHalfQualityPacksTheGoldenBytes)
{
	TrackingMessage::Pointer message = TrackingMessage::New();
	message->SetDeviceName("Tool");
	setMatrix(*message, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
	message->quality = 0.5f;
	const Bytes bytes = packed(*message);

	// 52 is twelve 4-byte floats of the matrix (48) plus the 4-byte quality. Stops the test on a
	// mismatch, since fixed offsets are read below.
	ASSERT_EQ(bytes.size(), std::size_t(IGTL_HEADER_SIZE + 52));
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 2, 12), "TRACKING_QLM");
	// The body size follows version (2), type (12), device name (20) and timestamp (8): 2 + 12 +
	// 20 + 8 = 42.
	EXPECT_EQ(be64(bytes.data() + 42), 52u);
	const Bytes body = bodyOf(bytes);
	for (int offset = 0; offset < 48; offset += 4)
	{
		// The matrix travels column by column with three rows each, so element (row, column)
		// starts at 4 * (3 * column + row). The diagonal is at 0, 16 and 32, and bytes 36 to 47
		// are the translation.
		const bool diagonal = offset == 0 || offset == 16 || offset == 32;
		const Bytes expected = diagonal ? Bytes{0x3F, 0x80, 0x00, 0x00} : Bytes{0, 0, 0, 0};
		EXPECT_EQ(Bytes(body.begin() + offset, body.begin() + offset + 4), expected) << "offset " << offset;
	}
	// 0.5f is 0x3F000000. Its low byte comes first here, while the matrix floats above are
	// big-endian.
	EXPECT_EQ(Bytes(body.begin() + 48, body.end()), (Bytes{0x00, 0x00, 0x00, 0x3F}));
}

TEST(IgtlTrackingMessage, UnsetQualityTravelsAsQuietNaN)
{
	TrackingMessage::Pointer message = TrackingMessage::New();
	EXPECT_TRUE(std::isnan(message->quality));
	const Bytes body = bodyOf(packed(*message));
	ASSERT_EQ(body.size(), 52u);
	// The quiet NaN 0x7FC00000, low byte first. Comparing bytes pins the exact pattern, which
	// isnan alone would not.
	EXPECT_EQ(Bytes(body.begin() + 48, body.end()), (Bytes{0x00, 0x00, 0xC0, 0x7F}));

	igtl::MessageBase::Pointer received = transmit(*message);
	ASSERT_TRUE(received.IsNotNull());
	auto* tracking = dynamic_cast<TrackingMessage*>(received.GetPointer());
	ASSERT_NE(tracking, nullptr);
	EXPECT_TRUE(std::isnan(tracking->quality));
}

TEST(IgtlTrackingMessage, UnpackingRestoresMatrixAndQualityWithRowThreeReset)
{
	TrackingMessage::Pointer message = TrackingMessage::New();
	message->SetDeviceName("Tool:Tip");
	// The last row is deliberately not 0 0 0 1: the body carries three rows only, so 7 8 9 10 must
	// be lost on the way.
	setMatrix(*message, {0, -1, 0, 10.5f, 1, 0, 0, -20, 0, 0, 1, 30.25f, 7, 8, 9, 10});
	message->quality = 0.75f;

	igtl::MessageBase::Pointer received = transmit(*message);
	ASSERT_TRUE(received.IsNotNull());
	auto* tracking = dynamic_cast<TrackingMessage*>(received.GetPointer());
	ASSERT_NE(tracking, nullptr);
	EXPECT_FLOAT_EQ(tracking->quality, 0.75f);
	EXPECT_STREQ(tracking->GetDeviceName(), "Tool:Tip");
	Eigen::Matrix4d expected;
	expected << 0, -1, 0, 10.5, 1, 0, 0, -20, 0, 0, 1, 30.25, 0, 0, 0, 1;
	// Exact comparison works because the values, such as 10.5 and 30.25, have exact float forms.
	EXPECT_EQ(IGTL::igtlToMatrix(*tracking), expected);
}

TEST(IgtlTrackingMessage, MatrixSectionIsATransformBody)
{
	igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
	// Different scales and translations make a swapped row or column visible.
	setMatrix(*transform, {0.5f, 0, 0, 1, 0, 2, 0, 2, 0, 0, 4, 3, 0, 0, 0, 1});
	const Bytes transformBody = bodyOf(packed(*transform));
	ASSERT_EQ(transformBody.size(), 48u);

	// The TRANSFORM body plus a quality, given to a TRACKING_QLM receiver, gives the same matrix.
	Bytes body = transformBody;
	const float quality = 1.0f;
	const auto* q = reinterpret_cast<const unsigned char*>(&quality);
	// Appends the float as it lies in memory, which is the low-byte-first order of the wire only
	// on a little-endian host. The last check of this test pins that order.
	body.insert(body.end(), q, q + 4);
	igtl::MessageBase::Pointer message = received("TRACKING_QLM", body);
	ASSERT_TRUE(TypeFactory::getInstance().unpackChecked("TRACKING_QLM", *message, false).unpacked);
	auto* tracking = dynamic_cast<TrackingMessage*>(message.GetPointer());
	ASSERT_NE(tracking, nullptr);
	EXPECT_EQ(IGTL::igtlToMatrix(*tracking), IGTL::igtlToMatrix(*transform));
	EXPECT_EQ(tracking->quality, 1.0f);
	EXPECT_EQ(Bytes(body.begin() + 48, body.end()), (Bytes{0x00, 0x00, 0x80, 0x3F}));
}

TEST(IgtlTrackingMessage, UnpackRefusesBodiesThatAreNot52Bytes)
{
	// Even when the library is asked directly (no body check in front), nothing is read.
	for (std::size_t size : {20u, 51u, 53u, 100u})
	{
		TrackingMessage::Pointer message = TrackingMessage::New();
		// A quality set by hand, because the default NaN equals nothing, not even itself.
		message->quality = 0.25f;
		// Four bytes of 0x41 make a float of about 12.08 in either byte order, so even a partial
		// read would change the quality or the matrix.
		Bytes body(size, 0x41);
		// The header announces the same size as the body has, so the two agree and only the
		// difference from 52 is left to refuse.
		fillReceived(*message, rawHeader("TRACKING_QLM", "Tool", size), body.data(), body.size());
		message->Unpack(0);
		EXPECT_EQ(message->quality, 0.25f) << size;
		EXPECT_EQ(IGTL::igtlToMatrix(*message), Eigen::Matrix4d::Identity()) << size;
	}
}

TEST(IgtlTrackingMessage, RepackingAReceivedMessageKeepsItsSize)
{
	TrackingMessage::Pointer message = TrackingMessage::New();
	message->quality = 0.5f;
	igtl::MessageBase::Pointer received = transmit(*message);
	ASSERT_TRUE(received.IsNotNull());
	// A quality dropped on repacking would give a body of 48 bytes, one appended twice 56.
	const Bytes again = packed(*received);
	EXPECT_EQ(again.size(), std::size_t(IGTL_HEADER_SIZE + 52));
	EXPECT_EQ(be64(again.data() + 42), 52u);
}
