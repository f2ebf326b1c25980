// Built with the other NDEBUG setting than the rest of the build (and without the folder's
// precompiled header, which carries the build's setting): the host's classes as a plug-in built
// the other way sees them.
#if defined(NDEBUG)
#undef NDEBUG
#else
#define NDEBUG 1
#endif

#include "SignalLayoutFingerprint.h"

namespace SignalLayoutTests
{
	std::vector<ClassLayout> classLayoutsOfTheOtherBuild() { return classLayoutsOfThisUnit(); }
	bool signalUseCheckedInTheOtherBuild() { return signalUseCheckedInThisUnit(); }
}
