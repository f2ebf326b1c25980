#pragma once

#include <cstddef>
#include <optional>
#include <string>

/// Checks of received OpenIGTLink message bodies, made before the library unpacks them.
///
/// The library trusts the counts and sizes a body declares: it reads and allocates by them
/// without comparing them with the bytes that arrived. Every registered message type therefore
/// has a check that reads the raw body (as it came off the wire, before any unpacking) and
/// tells whether the library may unpack it, and if not, why. A body the check refuses must not
/// be unpacked; a body it accepts is read strictly inside its bounds.
namespace Quellmar::IGTL
{
	/// Why a body must not be unpacked; empty when it may.
	using BodyRefusal = std::optional<std::string>;
	/// A body check: the raw body and its size in bytes.
	using BodyCheck = BodyRefusal (*)(const unsigned char* body, std::size_t size);

	/// SENSOR: a 10-byte header and exactly 8 bytes per value it declares (LARRAY).
	BodyRefusal checkSensorBody(const unsigned char* body, std::size_t size);
	/// IMAGE: the 72-byte header of version 1 with a known scalar type (2 to 7, 10, 11), an endian
	/// code of 1 or 2, at least one component, every dimension at least 1, a sub-volume equal to
	/// the whole volume, and exactly the pixel bytes the header declares after it.
	BodyRefusal checkImageBody(const unsigned char* body, std::size_t size);
	/// TRANSFORM: exactly 48 bytes.
	BodyRefusal checkTransformBody(const unsigned char* body, std::size_t size);
	/// TRACKING_QLM: exactly 52 bytes.
	BodyRefusal checkTrackingQualityBody(const unsigned char* body, std::size_t size);
	/// TDATA: whole 70-byte elements.
	BodyRefusal checkTrackingDataBody(const unsigned char* body, std::size_t size);
	/// POLYDATA, walked completely: the 40-byte header, the points, each cell array made of
	/// exactly its declared number of (N, i1 ... iN) runs filling exactly its declared size, the
	/// attribute headers of known types (scalars with 1 to 127 components), the attribute names
	/// (each NUL-terminated, at most 255 characters, padded to an even total), and the attribute
	/// data (components by type: scalar as declared, vector and normal 3, tensor 9, RGBA 4);
	/// the total equal to the body.
	BodyRefusal checkPolyDataBody(const unsigned char* body, std::size_t size);

	/// Floats of one POLYDATA attribute element for an attribute type (point types 0x00 to 0x04,
	/// cell types 0x10 to 0x14) and its declared component count (used by scalars only, 1 to 127);
	/// 0 for a type or scalar count that does not exist.
	unsigned polyDataAttributeComponents(unsigned type, unsigned declaredComponents);
}
