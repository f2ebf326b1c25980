/*
 * Checks how the stream plug-in's factories choose controllers and register their parts. A
 * controller chain is a list of rows tried in order; small algorithm classes and a controller that
 * records its row number show which row answered. The algorithm factory is then checked for its
 * category, its id prefix and the data components it makes available.
 */
#include "host/algorithm/Algorithm.h"
#include "host/core/DataComponentFactory.h"
#include "host/gui/AlgorithmController.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Quellmar;

namespace
{
	class BaseAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
	};
	class DerivedAlgorithm : public BaseAlgorithm
	{
	};
	class OtherAlgorithm : public Algorithm
	{
	public:
		void compute() override {}
	};

	/// A controller that remembers which row built it and with what.
	class RowController : public AlgorithmController
	{
	public:
		RowController(Algorithm* a, int row, bool flag = false)
			: AlgorithmController(a)
			, row(row)
			, flag(flag)
		{
		}
		int row;
		bool flag;
	};

	using Chain = std::vector<StreamAlgorithmControllerFactory::ChainRow>;

	// Gives the number of the row that built the controller, or 0 when none matched; the test rows
	// start at 1 to keep 0 free.
	int rowOf(const Chain& chain, Algorithm* a)
	{
		std::unique_ptr<AlgorithmController> c(StreamAlgorithmControllerFactory::createFromChain(chain, a));
		auto* row = dynamic_cast<RowController*>(c.get());
		return row ? row->row : 0;
	}
}

TEST(StreamAlgorithmControllerFactory, ExactRowsRefuseSubclassesDerivedRowsTakeThemAndTheFirstMatchWins)
{
	using F = StreamAlgorithmControllerFactory;
	// BaseAlgorithm also fits row 3, but row 1 comes first and wins. DerivedAlgorithm is refused
	// by the exact row 1, does not fit row 2 and lands in row 3.
	const Chain chain = {F::exactly<BaseAlgorithm, RowController>(1), F::derivedFrom<OtherAlgorithm, RowController>(2),
		F::derivedFrom<BaseAlgorithm, RowController>(3, true)};
	BaseAlgorithm base;
	DerivedAlgorithm derived;
	OtherAlgorithm other;
	EXPECT_EQ(rowOf(chain, &base), 1);
	EXPECT_EQ(rowOf(chain, &derived), 3);
	EXPECT_EQ(rowOf(chain, &other), 2);
	EXPECT_EQ(rowOf(chain, nullptr), 0);
	EXPECT_EQ(rowOf(Chain{F::exactly<BaseAlgorithm, RowController>(1)}, &derived), 0);

	// The controller gets the algorithm and the row's arguments.
	std::unique_ptr<AlgorithmController> c(F::createFromChain(chain, &derived));
	auto* row = dynamic_cast<RowController*>(c.get());
	ASSERT_TRUE(row);
	EXPECT_EQ(row->algorithm(), &derived);
	EXPECT_TRUE(row->flag);
}

TEST(StreamAlgorithmControllerFactory, AnAlgorithmTheChainDoesNotNameGetsNoController)
{
	StreamAlgorithmControllerFactory factory;
	OtherAlgorithm other;
	EXPECT_EQ(factory.create(&other), nullptr);
	EXPECT_EQ(factory.name(), "Stream");
	EXPECT_TRUE(factory.isListedInMenus());
}

TEST(StreamAlgorithmFactory, RegistersItsCategoryAndTheDataComponentsThatExist)
{
	StreamAlgorithmFactory factory;
	EXPECT_EQ(factory.name(), "Stream");
	EXPECT_TRUE(factory.isListedInMenus());
	for (const auto* d : factory.algorithmDescriptors())
		EXPECT_EQ(d->id.rfind("Stream.", 0), 0u) << d->id;
	// Both components must be registered once the factory has been constructed.
	for (const char* id : {"InstrumentCalibrationDataComponent", "PolyDataStreamDisplayOptions"})
	{
		EXPECT_TRUE(DataComponentFactory::get().isRegistered(id)) << id;
		auto a = DataComponentFactory::get().createComponent(id);
		auto b = DataComponentFactory::get().createComponent(id);
		ASSERT_TRUE(a && b) << id;
		// Each call must build a new component, so two users do not share one.
		EXPECT_NE(a.get(), b.get());
		EXPECT_EQ(a->id(), id);
	}
}
