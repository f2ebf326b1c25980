/*
 * Maps OpenIGTLink type names to a function that creates the message object and to a check for its
 * body. The constructor fills these tables with six types, and lookups by name give null or an
 * empty pointer for an unknown one. unpackChecked is the receiving step: it runs the type's check
 * on the raw body and lets the library unpack only what the check accepted.
 */
#include "igtl/TypeFactory.h"

#include "igtl/Common.h"
#include "igtl/IgtlCompat.h"
#include "igtl/StandardPolyDataMessage.h"
#include "igtl/TrackingMessage.h"

#include "host/core/Log.h"

#include <igtlImageMessage.h>
#include <igtlSensorMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

namespace Quellmar::IGTL
{
	namespace
	{
		/// The body check of each registered message class.
		template <typename MessageClass>
		BodyCheck bodyCheckOf();
		// The primary template has no body, so registering a class without a specialisation here
		// fails to build instead of leaving a type unchecked.
		template <>
		BodyCheck bodyCheckOf<igtl::SensorMessage>() { return &checkSensorBody; }
		template <>
		BodyCheck bodyCheckOf<igtl::ImageMessage>() { return &checkImageBody; }
		template <>
		BodyCheck bodyCheckOf<TrackingMessage>() { return &checkTrackingQualityBody; }
		template <>
		BodyCheck bodyCheckOf<igtl::TransformMessage>() { return &checkTransformBody; }
		template <>
		BodyCheck bodyCheckOf<igtl::TrackingDataMessage>() { return &checkTrackingDataBody; }
		template <>
		BodyCheck bodyCheckOf<StandardPolyDataMessage>() { return &checkPolyDataBody; }
	}

	TypeFactory& TypeFactory::getInstance()
	{
		// Built on the first call; the language makes this initialisation run once even when
		// threads race for it.
		static TypeFactory instance;
		return instance;
	}

	TypeFactory::TypeFactory()
	{
		Compat::initializeLibrary();
		registerIgtlType<igtl::SensorMessage, true>(SupportedTypes::SENSOR);
		registerIgtlType<igtl::ImageMessage, true>(SupportedTypes::IMAGE);
		registerIgtlType<TrackingMessage, true>(SupportedTypes::TRACKING_QLM);
		registerIgtlType<igtl::TransformMessage, true>(SupportedTypes::TRANSFORM);
		registerIgtlType<igtl::TrackingDataMessage, true>(SupportedTypes::TDATA);
		// POLYDATA is received with the standard body layout; see StandardPolyDataMessage.
		registerIgtlType<StandardPolyDataMessage, true>(SupportedTypes::POLYDATA);
	}

	template <typename MessageClass, bool refuseDuplicate>
	void TypeFactory::registerIgtlType(const std::string& typeName)
	{
		// The returned base pointer takes its own reference before the temporary from New() lets
		// go, so the object outlives the lambda.
		Creator creator = [] { return igtl::MessageBase::Pointer(MessageClass::New().GetPointer()); };
		const auto existing = creators.find(typeName);
		if (existing != creators.end())
		{
			if (refuseDuplicate)
			{
				QLM_LOG_ERROR("", "The selected IGTLINK type was already registered");
				return;
			}
			// Creator and check are replaced together, so that a body is not tested by the check
			// of another class; typeNames already lists the name and is not added to.
			existing->second = std::move(creator);
			bodyChecks[typeName] = bodyCheckOf<MessageClass>();
			return;
		}
		creators.emplace(typeName, std::move(creator));
		bodyChecks.emplace(typeName, bodyCheckOf<MessageClass>());
		typeNames.push_back(typeName);
	}

	// The template is defined in this source file, so other files can link only against the
	// instantiations listed here; a new message class needs its own line for each value of
	// refuseDuplicate it is used with.
	template void TypeFactory::registerIgtlType<igtl::SensorMessage, true>(const std::string&);
	template void TypeFactory::registerIgtlType<igtl::ImageMessage, true>(const std::string&);
	template void TypeFactory::registerIgtlType<TrackingMessage, true>(const std::string&);
	template void TypeFactory::registerIgtlType<igtl::TransformMessage, true>(const std::string&);
	template void TypeFactory::registerIgtlType<igtl::TrackingDataMessage, true>(const std::string&);
	template void TypeFactory::registerIgtlType<StandardPolyDataMessage, true>(const std::string&);
	template void TypeFactory::registerIgtlType<igtl::SensorMessage, false>(const std::string&);
	template void TypeFactory::registerIgtlType<igtl::ImageMessage, false>(const std::string&);
	template void TypeFactory::registerIgtlType<TrackingMessage, false>(const std::string&);
	template void TypeFactory::registerIgtlType<igtl::TransformMessage, false>(const std::string&);
	template void TypeFactory::registerIgtlType<igtl::TrackingDataMessage, false>(const std::string&);
	template void TypeFactory::registerIgtlType<StandardPolyDataMessage, false>(const std::string&);

	std::vector<std::string> TypeFactory::supportedIgtlTypes() const
	{
		return typeNames;
	}

	bool TypeFactory::hasType(const std::string& typeName) const
	{
		return creators.count(typeName) > 0;
	}

	const TypeFactory::Creator* TypeFactory::creator(const std::string& typeName) const
	{
		const auto found = creators.find(typeName);
		return found == creators.end() ? nullptr : &found->second;
	}

	igtl::MessageBase::Pointer TypeFactory::create(const std::string& typeName) const
	{
		const Creator* make = creator(typeName);
		return make ? (*make)() : igtl::MessageBase::Pointer();
	}

	BodyCheck TypeFactory::bodyCheck(const std::string& typeName) const
	{
		const auto found = bodyChecks.find(typeName);
		return found == bodyChecks.end() ? nullptr : found->second;
	}

	TypeFactory::UnpackResult TypeFactory::unpackChecked(const std::string& typeName, igtl::MessageBase& message, bool crcCheck) const
	{
		UnpackResult result;
		// typeName alone selects the check; the message's own type is not compared with it, so the
		// caller must pass a matching pair.
		const BodyCheck check = bodyCheck(typeName);
		if (!check)
		{
			result.reason = "No message class is registered for the type \"" + typeName + "\"";
			return result;
		}
		const std::size_t size = static_cast<std::size_t>(Compat::GetBufferBodySize(message));
		// For an empty body the check gets a null pointer and size 0, and decides whether the type
		// may be empty.
		const auto* body = static_cast<const unsigned char*>(size > 0 ? Compat::GetBufferBodyPointer(message) : nullptr);
		if (BodyRefusal refusal = check(body, size))
		{
			result.reason = std::move(*refusal);
			return result;
		}
		if (size == 0)
		{
			// Nothing to read: the library leaves the message as it is.
			result.unpacked = true;
			return result;
		}
		const int status = message.Unpack(crcCheck ? 1 : 0);
		// Unpack returns a bit mask; only the body bit shows that the content was read.
		if (!(status & igtl::MessageBase::UNPACK_BODY))
		{
			result.reason = crcCheck ? typeName + " body failed its CRC check" : typeName + " body was not unpacked";
			return result;
		}
		result.unpacked = true;
		return result;
	}
}
