#pragma once

#include "host/algorithm/AlgorithmFactory.h"

namespace Quellmar
{
	/// The plug-in's catalogue of algorithms, category "Stream". Its constructor makes every
	/// registration; the plug-in's start-up builds it once and hands it to the host.
	class StreamAlgorithmFactory : public AlgorithmFactory
	{
	public:
		StreamAlgorithmFactory();
	};
}
