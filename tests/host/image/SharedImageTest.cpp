/*
 * Checks how a SharedImage keeps a memory copy and an OpenGL copy of the same pixels in step while
 * it is synced, cloned, moved or reduced to one copy. make() builds an image in one of five
 * starting states, and contentOf() tells which of two byte patterns that image must then show.
 * Inspectable reads the copies and their stale flags directly, because mem() and gl() sync first
 * and would change the state under test. The five-entry tables in the tests are matched to
 * g_starts by position. The last two tests do without the OpenGL fixture.
 */
#include "host/gl/ContextManager.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace SharedImageTests
{
	// 5 * 3 * 2 * 3 one-byte values make 90 bytes. g_a and g_b take their size from this object,
	// so it has to stay defined above them: globals of one file are initialised in the order of
	// their definition.
	const ImageDescriptor g_desc(PixelTypes::UByte, 5, 3, 2, 3);

	// Variant 0 counts 0, 1, 2 up to 89. Any other variant counts down 255, 252, 249, reaches 0 at
	// i = 85 and wraps to 253 at i = 86. The two patterns differ at each position: i = 255 - 3i
	// modulo 256 would need 4i to equal an odd number. Even one byte from the wrong copy therefore
	// fails a comparison.
	std::vector<std::uint8_t> pattern(int variant)
	{
		std::vector<std::uint8_t> v(g_desc.byteSize());
		for (std::size_t i = 0; i < v.size(); ++i)
			v[i] = static_cast<std::uint8_t>(variant == 0 ? i : 255 - i * 3);
		return v;
	}
	const std::vector<std::uint8_t> g_a = pattern(0);
	const std::vector<std::uint8_t> g_b = pattern(1);

	/// A shared image whose copies can be inspected without synchronising them.
	class Inspectable : public SharedImage
	{
	public:
		using SharedImage::SharedImage;

		struct State
		{
			// The tests fill this struct by position, so the order matters: {true, true, true,
			// false} means both copies present and the memory copy stale.
			bool mem, gl, memStale, glStale;
			bool operator==(const State& o) const { return mem == o.mem && gl == o.gl && memStale == o.memStale && glStale == o.glStale; }
		};
		State state() const { return {hasMem(), hasGl(), isMemOutOfDate(), isGlOutOfDate()}; }

		// Reads the memory copy as it stands, stale or not. Without a memory copy the result is 90
		// zero bytes, so callers look at the state first.
		std::vector<std::uint8_t> memContent() const
		{
			std::vector<std::uint8_t> v(g_desc.byteSize());
			if (m_memImage)
				std::memcpy(v.data(), m_memImage->data(), v.size());
			return v;
		}
		// Downloads from the GlImage itself, past the SharedImage, so the memory copy and the
		// stale flags stay as they were.
		std::vector<std::uint8_t> glContent() const
		{
			std::vector<std::uint8_t> v(g_desc.byteSize());
			if (m_glImage)
				m_glImage->download(v.data());
			return v;
		}
		/// Every present, current copy holds `expected`.
		void expectContent(const std::vector<std::uint8_t>& expected, const std::string& what) const
		{
			// A stale copy is skipped because it still holds the older pattern. An image with no
			// current copy passes without any comparison, which is why the tests compare state()
			// as well.
			const State s = state();
			if (s.mem && !s.memStale)
			{
				EXPECT_EQ(memContent(), expected) << what << ": memory copy";
			}
			if (s.gl && !s.glStale)
			{
				EXPECT_EQ(glContent(), expected) << what << ": OpenGL copy";
			}
		}
		// Both raw accessors return null for an absent copy, never sync, and leave ownership with
		// the image.
		MemImage* rawMem() { return m_memImage.get(); }
		GlImage* rawGl() { return m_glImage.get(); }
	};

	std::ostream& operator<<(std::ostream& os, const Inspectable::State& s)
	{
		return os << "{mem " << s.mem << ", gl " << s.gl << ", memStale " << s.memStale << ", glStale " << s.glStale << "}";
	}

	enum class Start
	{
		MemOnly,
		GlOnly,
		Both,
		MemStale,   ///< both copies, the OpenGL one holds the content
		GlStale     ///< both copies, the memory one holds the content
	};
	const char* startName(Start s)
	{
		switch (s)
		{
		case Start::MemOnly:
			return "memory only";
		case Start::GlOnly:
			return "OpenGL only";
		case Start::Both:
			return "both";
		case Start::MemStale:
			return "stale memory copy";
		default:
			return "stale OpenGL copy";
		}
	}
	// The tests index their expected values by position in this array. A new start, or another
	// order, means changing those tables and the loops that count to 5.
	const Start g_starts[] = {Start::MemOnly, Start::GlOnly, Start::Both, Start::MemStale, Start::GlStale};

	// Reaches each start through the image's own calls rather than by setting flags. Except for
	// MemOnly, the starts need working OpenGL, so the caller must have a context.
	std::unique_ptr<Inspectable> make(Start start)
	{
		std::unique_ptr<Inspectable> image;
		if (start == Start::GlOnly)
			image = std::make_unique<Inspectable>(GlImage(g_desc, 0, g_a.data()));
		else
		{
			// The image needs its own buffer here: the GlStale start overwrites it with g_b below,
			// and g_a has to stay intact for the other tests.
			std::shared_ptr<Image> mem(MemImage::create(g_desc, const_cast<std::uint8_t*>(g_a.data()), MemImage::Copy));
			image = std::make_unique<Inspectable>(mem);
		}
		if (start == Start::Both || start == Start::MemStale || start == Start::GlStale)
			image->syncGl();
		if (start == Start::MemStale)
		{
			// Writing through rawGl() bypasses the SharedImage, which cannot notice the change.
			// setDirtyGl() reports it, and the effect is on the other side: the memory copy, still
			// holding g_a, becomes the stale one.
			image->rawGl()->upload(g_b.data());
			image->setDirtyGl();
		}
		if (start == Start::GlStale)
		{
			// The mirror case: the memory copy receives g_b, and setDirtyMem() makes the OpenGL
			// copy with its g_a the stale one.
			std::memcpy(image->rawMem()->data(), g_b.data(), g_b.size());
			image->setDirtyMem();
		}
		return image;
	}

	// The stale starts show g_b, since make() writes that pattern into the copy it changes last.
	// The others still show g_a.
	const std::vector<std::uint8_t>& contentOf(Start s)
	{
		return (s == Start::MemStale || s == Start::GlStale) ? g_b : g_a;
	}

	// Holds an OpenGL context for the length of one test. Images local to a test body are
	// destroyed before this member, so their textures go while the context still exists. If no
	// context can be made, the ASSERT in SetUp() keeps the test body from running.
	class SharedImageGl : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_context = GL::ContextManager::get().createContext();
			ASSERT_TRUE(m_context);
		}
		std::unique_ptr<GL::Context> m_context;
	};

	using State = Inspectable::State;
}
using namespace SharedImageTests;

TEST_F(SharedImageGl, StartingStates)
{
	const State expected[] = {{true, false, false, false}, {false, true, false, false}, {true, true, false, false},
		{true, true, true, false}, {true, true, false, true}};
	// With one current copy the location names that copy. With both current, as in the third
	// entry, it is Memory.
	const Image::Location locations[] = {Image::Memory, Image::OpenGL, Image::Memory, Image::OpenGL, Image::Memory};
	for (int i = 0; i < 5; ++i)
	{
		auto image = make(g_starts[i]);
		EXPECT_EQ(image->state(), expected[i]) << startName(g_starts[i]);
		EXPECT_EQ(image->location(), locations[i]) << startName(g_starts[i]);
		EXPECT_EQ(image->descriptor(), g_desc);
		image->expectContent(contentOf(g_starts[i]), startName(g_starts[i]));
	}
}

TEST_F(SharedImageGl, SyncRules)
{
	struct Op
	{
		const char* name;
		std::function<bool(Inspectable&)> run;
		State after[5];   // per start, in the order of g_starts
	};
	const State memOnly{true, false, false, false};
	const State glOnly{false, true, false, false};
	const State both{true, true, false, false};
	// Each row gives the expected state for the five starts. syncMem and syncGl create a missing
	// copy or refresh a stale one, but leave the other side alone: syncMem on a stale OpenGL copy
	// changes nothing. sync refreshes stale copies without creating missing ones, so the
	// single-copy starts stay as they are. makeExclusive has to carry the current content over
	// before it drops a copy, and mem() and gl() have the same effect as the matching sync call.
	const Op ops[] = {
		{"syncMem", [](Inspectable& i) { i.syncMem(); return true; }, {memOnly, both, both, both, {true, true, false, true}}},
		{"syncGl", [](Inspectable& i) { i.syncGl(); return true; }, {both, glOnly, both, {true, true, true, false}, both}},
		{"sync", [](Inspectable& i) { i.sync(); return true; }, {memOnly, glOnly, both, both, both}},
		{"makeExclusive(Memory)", [](Inspectable& i) { return i.makeExclusive(Image::Memory); }, {memOnly, memOnly, memOnly, memOnly, memOnly}},
		{"makeExclusive(OpenGL)", [](Inspectable& i) { return i.makeExclusive(Image::OpenGL); }, {glOnly, glOnly, glOnly, glOnly, glOnly}},
		{"mem()", [](Inspectable& i) { return i.mem() != nullptr; }, {memOnly, both, both, both, {true, true, false, true}}},
		{"gl()", [](Inspectable& i) { return i.gl() != nullptr; }, {both, glOnly, both, {true, true, true, false}, both}},
	};
	for (const Op& op : ops)
		for (int i = 0; i < 5; ++i)
		{
			const std::string what = std::string(op.name) + " on " + startName(g_starts[i]);
			auto image = make(g_starts[i]);
			// The three sync calls return nothing, so their lambdas report true. The result
			// carries information for makeExclusive(), mem() and gl().
			EXPECT_TRUE(op.run(*image)) << what;
			EXPECT_EQ(image->state(), op.after[i]) << what;
			image->expectContent(contentOf(g_starts[i]), what);
		}
}

TEST_F(SharedImageGl, SharedMemSyncsOnlyAPresentCopy)
{
	for (Start s : g_starts)
	{
		auto image = make(s);
		// Read before the call: if sharedMem() created a memory copy for the OpenGL-only start, a
		// later hasMem() would agree with it and hide that.
		const bool hadMem = image->hasMem();
		auto mem = image->sharedMem();
		EXPECT_EQ(static_cast<bool>(mem), hadMem) << startName(s);
		if (mem)
		{
			EXPECT_FALSE(image->isMemOutOfDate()) << startName(s);
			EXPECT_EQ(std::memcmp(mem->data(), contentOf(s).data(), g_desc.byteSize()), 0) << startName(s);
			EXPECT_TRUE(dynamic_cast<TypedImage<std::uint8_t>*>(mem.get()));
		}
	}
	// the image keeps its memory copy alive after the pointer is dropped
	auto image = make(Start::MemOnly);
	// The returned shared pointer is a temporary that ends with this statement, so raw stays valid
	// just because the image holds a reference too.
	MemImage* raw = image->sharedMem().get();
	EXPECT_EQ(image->mem(), raw);
	EXPECT_EQ(std::memcmp(raw->data(), g_a.data(), g_a.size()), 0);
}

TEST_F(SharedImageGl, DeepCloneCopiesTheCurrentCopiesIndependently)
{
	// A deep clone leaves stale copies behind. From a stale memory copy it takes the OpenGL one
	// alone, and the other way round, so no clone starts with a stale flag set.
	const State expected[] = {{true, false, false, false}, {false, true, false, false}, {true, true, false, false},
		{false, true, false, false}, {true, false, false, false}};
	for (int i = 0; i < 5; ++i)
	{
		const std::string what = std::string("clone of ") + startName(g_starts[i]);
		auto source = make(g_starts[i]);
		// The second argument marks the spacing as metric. It is set on the source so that the
		// later change on the copy can be seen not to reach it.
		source->setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
		Inspectable copy(*source, SharedImage::NoCloneOptions);
		EXPECT_EQ(copy.state(), expected[i]) << what;
		copy.expectContent(contentOf(g_starts[i]), what);
		EXPECT_EQ(copy.descriptor(), source->descriptor()) << what;

		// changing the copy leaves the source alone, pixels and spacing alike
		if (copy.rawMem())
			std::memset(copy.rawMem()->data(), 0, g_desc.byteSize());
		if (copy.rawGl())
			copy.rawGl()->upload(std::vector<std::uint8_t>(g_desc.byteSize(), 0).data());
		copy.setSpacing(Eigen::Vector3d(3, 3, 3));
		source->expectContent(contentOf(g_starts[i]), what + " (source)");
		EXPECT_EQ(source->spacing(), Eigen::Vector3d(0.5, 0.5, 2.0)) << what;
		EXPECT_TRUE(source->descriptor().isMetric);

		// clone() gives the same as the constructor
		auto viaClone = source->clone();
		EXPECT_EQ(viaClone->hasMem(), expected[i].mem) << what;
		EXPECT_EQ(viaClone->hasGl(), expected[i].gl) << what;
	}
}

TEST_F(SharedImageGl, ShallowCloneSharesThePixelData)
{
	for (Start s : g_starts)
	{
		const std::string what = std::string("shallow clone of ") + startName(s);
		auto source = make(s);
		Inspectable copy(*source, SharedImage::ShallowCopy);
		EXPECT_EQ(copy.state(), source->state()) << what;
		copy.expectContent(contentOf(s), what);
		if (copy.rawMem())
		{
			EXPECT_EQ(copy.rawMem()->data(), source->rawMem()->data()) << what;
			EXPECT_NE(copy.rawMem(), source->rawMem()) << what;
		}
		if (copy.rawGl())
		{
			EXPECT_EQ(copy.rawGl()->id(), source->rawGl()->id()) << what;
		}

		// spacing stays per image
		copy.setSpacing(Eigen::Vector3d(4, 4, 4), true);
		EXPECT_EQ(source->spacing(), Eigen::Vector3d(1, 1, 1)) << what;

		// pixel changes show in both
		if (!copy.isMemOutOfDate() && copy.rawMem())
		{
			static_cast<std::uint8_t*>(copy.rawMem()->data())[0] = 201;
			EXPECT_EQ(static_cast<std::uint8_t*>(source->rawMem()->data())[0], 201) << what;
		}
		else
		{
			copy.rawGl()->upload(g_b.data());
			EXPECT_EQ(source->glContent(), g_b) << what;
		}
	}
	// the shared data outlives the source
	auto source = make(Start::GlOnly);
	auto copy = source->clone(SharedImage::ShallowCopy);
	// With the source gone, the clone is the last holder of the texture, and mem() must still be
	// able to download from it.
	source.reset();
	ASSERT_NE(copy->mem(), nullptr);
	EXPECT_EQ(std::memcmp(copy->mem()->data(), g_a.data(), g_a.size()), 0);
}

TEST_F(SharedImageGl, RestrictedClones)
{
	auto source = make(Start::GlOnly);
	Inspectable memCopy(*source, SharedImage::MemoryOnly);
	EXPECT_EQ(memCopy.state(), (State{true, false, false, false}));
	memCopy.expectContent(g_a, "memory-only clone");
	Inspectable shallowMem(*source, Flags<SharedImage::CloneOptions>(SharedImage::MemoryOnly) | SharedImage::ShallowCopy);
	EXPECT_EQ(shallowMem.state(), (State{true, false, false, false}));
	// The source began with a texture alone, and rawMem() creates nothing. Cloning to memory must
	// therefore have given the source a memory copy too, and the shallow clone shares its buffer.
	EXPECT_EQ(shallowMem.rawMem()->data(), source->rawMem()->data());

	auto memSource = make(Start::MemOnly);
	Inspectable glCopy(*memSource, SharedImage::OpenGLOnly);
	EXPECT_EQ(glCopy.state(), (State{false, true, false, false}));
	glCopy.expectContent(g_a, "OpenGL-only clone");
}

TEST_F(SharedImageGl, MoveAssignmentKeepsTheObject)
{
	auto target = make(Start::MemOnly);
	Inspectable* const address = target.get();
	auto source = make(Start::MemStale);
	source->setSpacing(Eigen::Vector3d(2, 2, 2));
	*target = std::move(*source);
	EXPECT_EQ(target.get(), address);
	// The stale flags travel with the copies. If they were reset, the outdated g_a in memory would
	// pass as current and expectContent() would report it.
	EXPECT_EQ(target->state(), (State{true, true, true, false}));
	target->expectContent(g_b, "moved");
	EXPECT_EQ(target->spacing(), Eigen::Vector3d(2, 2, 2));
	EXPECT_TRUE(source->isEmpty());
	EXPECT_EQ(source->location(), Image::Empty);

	// a moved clone replaces the content of an image others point at
	SharedImage& shown = *target;
	auto fresh = make(Start::GlOnly);
	shown = std::move(*fresh->clone(SharedImage::ShallowCopy));
	EXPECT_EQ(&shown, address);
	EXPECT_EQ(target->state(), (State{false, true, false, false}));
	target->expectContent(g_a, "moved clone");

	SharedImage moved(std::move(*target));
	EXPECT_TRUE(target->isEmpty());
	EXPECT_EQ(moved.descriptor(), g_desc);
}

TEST_F(SharedImageGl, MakeExclusiveRefusesOtherLocations)
{
	Quellmar::Test::LogCapture log;
	auto image = make(Start::Both);
	// None of these values names one of the two places an image can be kept in. Each refusal logs
	// one error, hence the six entries, and leaves both copies as they were.
	for (int location : {0, 3, 4, 5, 6, 7})
		EXPECT_FALSE(image->makeExclusive(static_cast<Image::Location>(location))) << location;
	EXPECT_EQ(image->state(), (State{true, true, false, false}));
	EXPECT_EQ(log.atLeast(Log::Error).size(), 6u) << log.dump();
	SharedImage empty;
	EXPECT_FALSE(empty.makeExclusive(Image::Memory));
	EXPECT_FALSE(empty.makeExclusive(Image::OpenGL));
	EXPECT_EQ(empty.mem(), nullptr);
	EXPECT_EQ(empty.gl(), nullptr);
}

TEST_F(SharedImageGl, ConcurrentReadersOfOneImage)
{
	auto image = make(Start::GlOnly);
	std::vector<std::thread> threads;
	// One counter per thread, so the workers never write to the same element. The totals are read
	// after join().
	std::vector<int> ok(8, 0);
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([&, t] {
			// Even rounds ask for a memory-only clone and odd ones for a shallow clone. In round 0
			// the threads may all want the memory copy of an OpenGL-only image at once. They set
			// up no context themselves, so the image has to manage the download from threads other
			// than the one that ran SetUp().
			for (int round = 0; round < 20; ++round)
			{
				auto copy = image->clone(round % 2 ? SharedImage::ShallowCopy : SharedImage::MemoryOnly);
				const MemImage* mem = copy->mem();
				if (mem && std::memcmp(mem->data(), g_a.data(), g_a.size()) == 0 && image->descriptor() == g_desc)
					++ok[static_cast<std::size_t>(t)];
			}
		});
	for (auto& t : threads)
		t.join();
	for (int n : ok)
		EXPECT_EQ(n, 20);
}

TEST(SharedImage, MemoryImagesWork)
{
	SharedImage image(ImageDescriptor(PixelTypes::Float, 4, 4, 1, 2));
	EXPECT_TRUE(image.hasMem());
	EXPECT_FALSE(image.hasGl());
	EXPECT_EQ(image.location(), Image::Memory);
	ASSERT_TRUE(image.mem());
	EXPECT_TRUE(dynamic_cast<TypedImage<float>*>(image.mem()));
	EXPECT_TRUE(image.makeExclusive(Image::Memory));
	image.setSpacing(Eigen::Vector3d(0.1, 0.2, 0.3), true);
	// Spacing set on the shared image must also reach the MemImage it hands out.
	EXPECT_EQ(image.mem()->spacing(), Eigen::Vector3d(0.1, 0.2, 0.3));
	EXPECT_TRUE(image.mem()->isMetric());
	auto copy = image.clone();
	EXPECT_NE(copy->mem()->data(), image.mem()->data());
	EXPECT_EQ(copy->descriptor(), image.descriptor());

	Quellmar::Test::LogCapture log;
	SharedImage none(std::shared_ptr<Image>{});
	EXPECT_TRUE(none.isEmpty());
	EXPECT_TRUE(log.contains("Cannot make a shared image from a null image"));
}

TEST(SharedImageWithoutOpenGL, CpuImagesKeepWorking)
{
	// An OpenGL context is current per thread, so a new thread does not inherit one from the
	// thread that runs the tests.
	std::thread([] {
		Quellmar::Test::LogCapture log;
		GL::ContextManager::setFailureForTesting(true);

		auto mem = TypedImage<std::uint8_t>::create(8, 8, 1, 3);
		mem->fill(17);
		SharedImage image{std::shared_ptr<Image>(std::move(mem))};
		EXPECT_FALSE(image.makeExclusive(Image::OpenGL));
		EXPECT_TRUE(image.hasMem());
		EXPECT_FALSE(image.hasGl());
		image.syncGl();
		EXPECT_EQ(image.gl(), nullptr);
		ASSERT_NE(image.mem(), nullptr);
		// 8 * 8 * 1 * 3 gives 192 bytes, so 191 is the last one and shows that the whole buffer
		// was filled.
		EXPECT_EQ(static_cast<const std::uint8_t*>(image.mem()->data())[191], 17);
		auto copy = image.clone();
		ASSERT_NE(copy->mem(), nullptr);
		EXPECT_EQ(static_cast<const std::uint8_t*>(copy->mem()->data())[0], 17);

		// an OpenGL image that cannot be made becomes a zeroed memory image
		SharedImage fallback{GlImage(ImageDescriptor(PixelTypes::Float, 4, 4, 1, 1))};
		EXPECT_TRUE(fallback.hasMem());
		EXPECT_FALSE(fallback.hasGl());
		EXPECT_EQ(fallback.descriptor(), ImageDescriptor(PixelTypes::Float, 4, 4, 1, 1));
		EXPECT_TRUE(fallback.makeExclusive(Image::Memory));

		GL::ContextManager::setFailureForTesting(false);
		const auto errors = log.atLeast(Log::Error);
		// makeExclusive(), syncGl(), gl() and the GlImage above each ran into the missing OpenGL,
		// yet the log holds a single error: the condition is reported once, not per attempt.
		ASSERT_EQ(errors.size(), 1u) << log.dump();
		EXPECT_EQ(errors[0].message, "OpenGL is not available: disabled for testing. Images are kept in CPU memory only.");
	}).join();
}
