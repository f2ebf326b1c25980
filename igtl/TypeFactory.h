#pragma once

#include "igtl/MessageBodyChecks.h"

#include <igtlMessageBase.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quellmar::IGTL
{
	/// The process-wide registry of the OpenIGTLink message types the plug-in receives: for each
	/// type name a creator of an empty message of the matching class, and beside it the check of a
	/// received body of that type (see MessageBodyChecks.h).
	///
	/// Filled by its constructor on first use and read-only afterwards, so the link threads of
	/// all connections use it at the same time without a lock.
	class TypeFactory
	{
	public:
		using Creator = std::function<igtl::MessageBase::Pointer()>;

		/// The outcome of `unpackChecked`.
		struct UnpackResult
		{
			bool unpacked = false;
			std::string reason;   ///< why the body was not unpacked
		};

		/// The instance; the first call builds it (safe against concurrent first calls).
		static TypeFactory& getInstance();

		TypeFactory(const TypeFactory&) = delete;
		TypeFactory& operator=(const TypeFactory&) = delete;

		/// Registers `MessageClass` (made through its library factory, `MessageClass::New()`) with
		/// its body check under `typeName`.
		///
		/// With `refuseDuplicate` (every registration of the plug-in), a name registered before
		/// is refused with the error "The selected IGTLINK type was already registered" and the
		/// first registration stays. Without it, a second registration replaces the creator and
		/// the check of the first and keeps its place in the order.
		///
		/// Instantiated for the six registered classes only.
		template <typename MessageClass, bool refuseDuplicate>
		void registerIgtlType(const std::string& typeName);

		/// The registered type names in registration order (a copy): "SENSOR", "IMAGE",
		/// "TRACKING_QLM", "TRANSFORM", "TDATA", "POLYDATA".
		std::vector<std::string> supportedIgtlTypes() const;

		/// True when a creator is registered under the type name.
		bool hasType(const std::string& typeName) const;
		/// The creator registered under the type name; null when there is none.
		const Creator* creator(const std::string& typeName) const;
		/// A new empty message of the type; empty when the type is not registered.
		igtl::MessageBase::Pointer create(const std::string& typeName) const;
		/// The body check registered beside the creator; null when the type is not registered.
		BodyCheck bodyCheck(const std::string& typeName) const;

		/// Unpacks a received message only when the check of its type accepts its raw body.
		///
		/// `message` holds a received header (`SetMessageHeader`) and the body bytes in its
		/// allocated buffer, not yet unpacked. Refused: an unregistered type, a body the check
		/// refuses (the library never sees it), a CRC mismatch when `crcCheck` is set.
		UnpackResult unpackChecked(const std::string& typeName, igtl::MessageBase& message, bool crcCheck) const;

	private:
		TypeFactory();

		std::unordered_map<std::string, Creator> creators;
		std::vector<std::string> typeNames;
		std::unordered_map<std::string, BodyCheck> bodyChecks;
	};
}
