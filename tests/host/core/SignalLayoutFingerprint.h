#pragma once

// The layout of classes that hold unsynchronised signals, as one translation unit sees it. Included
// by SignalLayoutTest.cpp (built as the build is) and by SignalLayoutOtherBuild.cpp (built with the
// other NDEBUG setting), as a plug-in built with the other setting than the host's libraries sees
// the host's classes.
#include "host/algorithm/Algorithm.h"
#include "host/core/CompoundData.h"
#include "host/core/Data.h"
#include "host/core/Parameter.h"
#include "host/core/SignalImpl.h"
#include "stream/ImageStream.h"
#include "stream/Stream.h"
#include "stream/TrackingStream.h"

#include <cstddef>
#include <string>
#include <vector>

namespace SignalLayoutTests
{
	struct ClassLayout
	{
		std::string name;
		std::size_t size;
		std::size_t alignment;
	};

	/// Internal linkage on purpose: each translation unit reports its own view.
	namespace
	{
		template<typename T>
		ClassLayout layoutOf(const char* name)
		{
			return {name, sizeof(T), alignof(T)};
		}

		std::vector<ClassLayout> classLayoutsOfThisUnit()
		{
			using namespace Quellmar;
			return {
				layoutOf<SignalImpl<false>>("SignalImpl<false>"),
				layoutOf<SignalImpl<false, int>>("SignalImpl<false, int>"),
				layoutOf<SignalImpl<true, int>>("SignalImpl<true, int>"),
				layoutOf<Parameter<int>>("Parameter<int>"),
				layoutOf<Data>("Data"),
				layoutOf<CompoundData>("CompoundData"),
				layoutOf<Algorithm>("Algorithm"),
				layoutOf<Stream>("Stream"),
				layoutOf<ImageStream>("ImageStream"),
				layoutOf<TrackingStream>("TrackingStream"),
			};
		}

		bool signalUseCheckedInThisUnit()
		{
#if defined(QUELLMAR_SIGNAL_USE_CHECK)
			return true;
#else
			return false;
#endif
		}
	}

	/// The same, from SignalLayoutOtherBuild.cpp.
	std::vector<ClassLayout> classLayoutsOfTheOtherBuild();
	bool signalUseCheckedInTheOtherBuild();
}
