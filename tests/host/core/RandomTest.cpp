#include "host/core/Pcg64Engine.h"
#include "host/core/Random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace Quellmar;

// The test pattern and every seeded simulation depend on these exact sequences: a change of the
// engine or of its seeding changes stored pictures. The values follow the PCG-XSL-RR 128/64
// reference (default stream, seeding state = 0, step, add the seed, step; output after the step).
TEST(Pcg64Engine, FirstOutputsOfTwoSeedsArePinned)
{
	struct Case
	{
		std::uint64_t seed;
		std::vector<std::uint64_t> outputs;
	};
	const std::vector<Case> cases = {
		{0, {0x01070196e695f8f1ULL, 0x703ec840c59f4493ULL, 0xe54954914b3a44faULL, 0x96130ff204b9285eULL}},
		{42, {0x287472e87ff5705aULL, 0xbbd190b04ed0b545ULL, 0xb6cee3580db14880ULL, 0xbf5f7d7e4c3d1864ULL}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "seed " << c.seed);
		Random::Pcg64Engine engine(c.seed);
		std::vector<std::uint64_t> outputs;
		for (size_t i = 0; i < c.outputs.size(); ++i)
			outputs.push_back(engine());
		EXPECT_EQ(outputs, c.outputs);

		// Seeding again restarts the same sequence; the generator wraps the same engine.
		engine();
		engine.seed(c.seed);
		EXPECT_EQ(engine(), c.outputs[0]);
		Random::Generator generator(c.seed);
		EXPECT_EQ(generator.next(), c.outputs[0]);
		EXPECT_EQ(generator.next(), c.outputs[1]);
		generator.seed(c.seed);
		EXPECT_EQ(generator.next(), c.outputs[0]);
	}
}
