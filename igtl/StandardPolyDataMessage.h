#pragma once

#include "igtl/IgtlCompat.h"

#include <igtlPolyDataMessage.h>

namespace Quellmar::IGTL
{
	/// The POLYDATA message the plug-in sends and receives: the library's `igtl::PolyDataMessage`
	/// (same points, cell arrays and attributes, same accessors) with a body codec of its own.
	///
	/// The library's 1.11 codec is not usable on the wire: it sizes RGBA and every cell attribute
	/// as 9 floats per element (the standard has 4 for RGBA and the point sizes for cell
	/// attributes), so it sends uninitialised bytes and reads past the attribute it unpacks, and it
	/// leaks its working copy of every message it packs or unpacks. This class writes and reads the
	/// standard layout (see `checkPolyDataBody`) and keeps no memory beyond the message's arrays.
	///
	/// Unpacking refuses (returns 0, changes nothing) a body that `checkPolyDataBody` refuses.
	class StandardPolyDataMessage : public Compat::MessageHooks<igtl::PolyDataMessage>
	{
	public:
		typedef StandardPolyDataMessage Self;
		typedef Compat::MessageHooks<igtl::PolyDataMessage> Superclass;
		typedef igtl::SmartPointer<Self> Pointer;
		typedef igtl::SmartPointer<const Self> ConstPointer;

		igtlNewMacro(StandardPolyDataMessage);
		igtlTypeMacro(StandardPolyDataMessage, igtl::PolyDataMessage);

		/// Bytes of the standard body for the current content (64-bit: may exceed what the
		/// library can send, see `Compat::fitsLibrary`).
		std::uint64_t contentSize();

	protected:
		StandardPolyDataMessage();
		~StandardPolyDataMessage() override;

		int CalculateContentBufferSize() override;
		int PackContent() override;
		int UnpackContent() override;
	};
}
