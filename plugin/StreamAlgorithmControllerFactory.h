#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/gui/AlgorithmController.h"

#include <functional>
#include <typeinfo>
#include <vector>

namespace Quellmar
{
	/// The plug-in's controller factory, category "Stream": the panels of its algorithms and its
	/// data controllers. The plug-in's start-up builds it once and hands it to the host.
	///
	/// `create` walks the controller chain, a fixed list of rows each pairing a type test with the
	/// controller it builds; the first row the algorithm passes decides. The constructor registers
	/// the data controllers in their fixed order.
	class StreamAlgorithmControllerFactory : public AlgorithmControllerFactory
	{
	public:
		/// One row of a controller chain.
		struct ChainRow
		{
			std::function<bool(Algorithm*)> matches;
			std::function<AlgorithmController*(Algorithm*)> build;
		};

		/// A row for algorithms whose run-time type is exactly `A` (subclasses do not match),
		/// building `new WholePanel<C>(algorithm as A*, args...)`.
		template <typename A, typename C, typename... Args>
		static ChainRow exactly(Args... args)
		{
			return ChainRow{[](Algorithm* a) { return a && typeid(*a) == typeid(A); },
				[args...](Algorithm* a) -> AlgorithmController* { return new WholePanel<C>(dynamic_cast<A*>(a), args...); }};
		}

		/// A row for algorithms that are an `A` or derive from it, building `new WholePanel<C>(algorithm as A*, args...)`.
		template <typename A, typename C, typename... Args>
		static ChainRow derivedFrom(Args... args)
		{
			return ChainRow{[](Algorithm* a) { return dynamic_cast<A*>(a) != nullptr; },
				[args...](Algorithm* a) -> AlgorithmController* { return new WholePanel<C>(dynamic_cast<A*>(a), args...); }};
		}

		/// The controller of the first row of `chain` the algorithm passes, owned by the caller;
		/// null when none matches or the algorithm is null.
		static AlgorithmController* createFromChain(const std::vector<ChainRow>& chain, Algorithm* algorithm);

		/// The plug-in's controller chain, in test order.
		static const std::vector<ChainRow>& controllerChain();

		StreamAlgorithmControllerFactory();

		/// The panel of an algorithm of the plug-in, owned by the caller; null when it has none.
		/// Nothing is logged.
		AlgorithmController* create(Algorithm* algorithm) const override;
	};
}
