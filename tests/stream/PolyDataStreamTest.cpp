/*
 * Checks a poly-data stream and the records it emits, which carry lists of meshes and point
 * clouds. SpherePolyDataStream builds a packet on each worker call and hands it to subscribers
 * through signalNewData, while makeMesh supplies small distinct meshes for the record tests. The
 * setters and getters of a record share geometry through shared pointers, whereas cloning or
 * copying a record duplicates the geometry. A copy keeps the stream pointer but drops name,
 * timestamps and components.
 */
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/geometry/PointCloud.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "stream/PolyDataStreamDisplayOptions.h"
#include "stream/StreamData.h"

#include "StreamTestStream.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace
{
	/// A poly-data stream that emits one packet with a sphere mesh and a point cloud per frame.
	class SpherePolyDataStream : public PolyDataStream
	{
	public:
		SpherePolyDataStream()
			: PolyDataStream("Sphere stream")
			, m_mesh(MeshCreator::createSphere(5.0, 8))
		{
		}
		// The worker reads m_mesh, so it has to be stopped here, before the members are destroyed.
		~SpherePolyDataStream() override { closeForDestruction(); }

		// Raised by the worker and polled by the test thread, hence atomic.
		std::atomic<int> frames{0};

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override
		{
			auto packet = std::make_shared<PolyDataStreamData>(this);
			// Each packet gets its own copy of the mesh, so a subscriber that keeps packets
			// doesn't depend on this stream's m_mesh.
			packet->setMeshes({std::make_shared<const Mesh>(*m_mesh)});
			packet->setPointClouds({std::make_shared<const PointCloud>(m_mesh->vertices())});
			packet->setTimestampArrival(std::chrono::system_clock::now());
			signalNewData.emitSignal(packet);
			// Counted after emitting: once a test that connected before starting reads 3, three
			// packets have been delivered.
			++frames;
			WorkResult result;
			result.keepWorking = true;
			// The 5 ms run from the end of this call, so the real interval is 5 ms plus the time
			// spent building and emitting.
			result.nextCall = std::chrono::system_clock::now() + 5ms;
			return result;
		}

	private:
		std::unique_ptr<Mesh> m_mesh;
	};

	// Builds a single triangle in the plane x = offset, so different offsets give meshes that
	// compare unequal.
	std::shared_ptr<const Mesh> makeMesh(const std::string& name, double offset)
	{
		auto mesh = std::make_shared<Mesh>(name);
		mesh->addVertex({offset, 0, 0});
		mesh->addVertex({offset, 1, 0});
		mesh->addVertex({offset, 0, 1});
		mesh->addTriangle(0, 1, 2);
		// Has to follow addTriangle, because vertex normals are derived from the triangles.
		mesh->computeVertexNormals();
		mesh->setVertexColor(1, Eigen::Vector4f(1, 0, 0, 1));
		return mesh;
	}
}

TEST(PolyDataStream, KindIsPolyDataStream)
{
	SpherePolyDataStream stream;
	EXPECT_EQ(stream.kind(), Data::Kind::PolyDataStream);
	EXPECT_EQ(static_cast<int>(stream.kind()), 13);
	EXPECT_EQ(stream.name(), "Sphere stream");
	EXPECT_EQ(stream.currentState(), Stream::Closed);
}

TEST(PolyDataStream, EmitsPacketsWithSharedGeometry)
{
	SpherePolyDataStream stream;
	std::mutex mutex;
	std::vector<std::shared_ptr<const StreamData>> received;
	auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
		// Packets arrive from the stream's worker while the test thread waits, so the list needs a
		// lock.
		std::lock_guard<std::mutex> lock(mutex);
		received.push_back(std::move(data));
	});
	ASSERT_TRUE(stream.startAsync().get());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return stream.frames.load() >= 3; }, 10s));
	// Closing first ends the emission, and disconnecting then releases the callback's references
	// to the local mutex and list.
	ASSERT_TRUE(stream.closeAsync().get());
	connection->disconnect();

	std::lock_guard<std::mutex> lock(mutex);
	// More frames may pass between the third one and the close, so only the lower bound is
	// certain.
	ASSERT_GE(received.size(), 3u);
	for (const auto& data : received)
	{
		const auto* packet = dynamic_cast<const PolyDataStreamData*>(data.get());
		ASSERT_NE(packet, nullptr);
		EXPECT_EQ(packet->polyDataStream(), &stream);
		ASSERT_EQ(packet->meshes().size(), 1u);
		ASSERT_EQ(packet->pointClouds().size(), 1u);
		// The cloud was built from the mesh's vertices, so both sizes must match in each packet.
		EXPECT_EQ(packet->pointClouds()[0]->size(), packet->meshes()[0]->numberOfVertices());
		EXPECT_GT(packet->timestampArrival(), 0u);
	}
}

TEST(PolyDataStreamData, NewRecordIsEmpty)
{
	PolyDataStreamData data(nullptr);
	EXPECT_EQ(data.stream(), nullptr);
	EXPECT_EQ(data.polyDataStream(), nullptr);
	EXPECT_EQ(data.name(), "");
	EXPECT_TRUE(data.meshes().empty());
	EXPECT_TRUE(data.pointClouds().empty());
	EXPECT_EQ(data.timestampDevice(), 0u);
	EXPECT_EQ(data.timestampArrival(), 0u);
	EXPECT_TRUE(data.components().empty());

	PolyDataStreamData named(nullptr, "organs");
	EXPECT_EQ(named.name(), "organs");
	named.setName("liver");
	EXPECT_EQ(named.name(), "liver");
}

TEST(PolyDataStreamData, ListsAreSharedNotCopied)
{
	PolyDataStreamData data(nullptr);
	const auto a = makeMesh("a", 0);
	const auto b = makeMesh("b", 1);
	data.setMeshes({a, b});
	const auto first = data.meshes();
	const auto second = data.meshes();
	ASSERT_EQ(first.size(), 2u);
	EXPECT_EQ(first[0].get(), a.get());
	EXPECT_EQ(second[1].get(), b.get());
	EXPECT_EQ(first[0].get(), second[0].get());
	// The count is 1 for a, 1 for the record's list and 1 each for first and second. The list
	// passed to setMeshes is gone by the end of that statement.
	EXPECT_EQ(a.use_count(), 4);   // a, the record and two returned lists

	data.setMeshes({});
	EXPECT_TRUE(data.meshes().empty());
	// Only the record lets go; the two lists fetched earlier still own the mesh, so 4 drops to 3.
	EXPECT_EQ(a.use_count(), 3);   // the record released its entry

	const auto cloud = std::make_shared<const PointCloud>(std::vector<Eigen::Vector3d>{{1, 2, 3}});
	data.setPointClouds({cloud});
	EXPECT_EQ(data.pointClouds()[0].get(), cloud.get());
	data.setPointClouds({});
	EXPECT_TRUE(data.pointClouds().empty());
}

TEST(PolyDataStreamData, PolyDataStreamOnlyForPolyDataStreams)
{
	SpherePolyDataStream polyStream;
	Quellmar::Test::TestStream other;
	EXPECT_EQ(PolyDataStreamData(&polyStream).polyDataStream(), &polyStream);
	// A stream of another class gives null here, so a null result doesn't mean that the record has
	// no stream.
	EXPECT_EQ(PolyDataStreamData(&other).polyDataStream(), nullptr);
	EXPECT_EQ(PolyDataStreamData(nullptr).polyDataStream(), nullptr);
}

TEST(PolyDataStreamData, CloneIsDeepWithoutStamps)
{
	SpherePolyDataStream stream;
	PolyDataStreamData source(&stream, "packet");
	source.setTimestampDevice(123);
	// The suffix makes this an integer argument; doWork above passes a time point to the same
	// setter.
	source.setTimestampArrival(456ull);
	// Stamps, name and a component are all set beforehand, so the checks below show that they are
	// left out of the clone and weren't simply empty.
	source.components().add(std::make_unique<PolyDataStreamDisplayOptions>());
	ASSERT_EQ(source.components().size(), 1u);
	const auto meshA = makeMesh("a", 0);
	const auto meshB = makeMesh("b", 5);
	auto cloud = std::make_shared<PointCloud>(std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}}, 0, 0, "cloud");
	cloud->setNormals({{0, 0, 1}, {0, 1, 0}});
	cloud->setColors({{1, 0, 0}, {0, 0, 1}});
	source.setMeshes({meshA, meshB});
	source.setPointClouds({cloud});

	const std::unique_ptr<StreamData> cloned = source.clone();
	auto* copy = dynamic_cast<PolyDataStreamData*>(cloned.get());
	ASSERT_NE(copy, nullptr);
	EXPECT_NE(copy, &source);
	EXPECT_EQ(copy->stream(), &stream);
	EXPECT_EQ(copy->name(), "");
	EXPECT_EQ(copy->timestampDevice(), 0u);
	EXPECT_EQ(copy->timestampArrival(), 0u);
	EXPECT_TRUE(copy->components().empty());

	const auto meshes = copy->meshes();
	const auto clouds = copy->pointClouds();
	ASSERT_EQ(meshes.size(), 2u);
	ASSERT_EQ(clouds.size(), 1u);
	// Different addresses here and equal contents below together prove a deep copy.
	EXPECT_NE(meshes[0].get(), meshA.get());
	EXPECT_NE(meshes[1].get(), meshB.get());
	EXPECT_NE(clouds[0].get(), cloud.get());
	EXPECT_EQ(*meshes[0], *meshA);
	EXPECT_EQ(*meshes[1], *meshB);
	EXPECT_EQ(*clouds[0], *cloud);

	// mutating the copy's geometry leaves the original intact, and the other way round
	const Mesh meshABefore(*meshA);
	// Snapshots are needed because the source shares meshA and cloud: comparing it with them after
	// a change would compare an object with itself.
	const PointCloud cloudBefore(*cloud);
	// The getters hand out const geometry; the cast is there only to write into the copy.
	const_cast<Mesh&>(*meshes[0]).setVertex(0, {100, 100, 100});
	const_cast<Mesh&>(*meshes[0]).removeVertexNormals();
	const_cast<PointCloud&>(*clouds[0]).setColors({});
	EXPECT_EQ(*meshA, meshABefore);
	EXPECT_EQ(*cloud, cloudBefore);
	// Now the original changes, through the pointer the source shares, and the clone must still
	// hold (1, 2, 3).
	cloud->setPoint(0, {-1, -1, -1});
	EXPECT_EQ(clouds[0]->point(0), Eigen::Vector3d(1, 2, 3));

	// the copy constructor does the same
	PolyDataStreamData direct(source);
	EXPECT_EQ(direct.meshes().size(), 2u);
	// Copy construction duplicates the meshes and resets the stamps just as clone does.
	EXPECT_NE(direct.meshes()[0].get(), meshA.get());
	EXPECT_EQ(direct.timestampDevice(), 0u);
}

TEST(PolyDataStreamData, CloneKeepsNullEntries)
{
	PolyDataStreamData source(nullptr);
	// The null comes first, so a clone that skipped it would move the real mesh to index 0.
	source.setMeshes({nullptr, makeMesh("m", 0)});
	source.setPointClouds({nullptr});
	const auto copy = source.clone();
	const auto* poly = dynamic_cast<const PolyDataStreamData*>(copy.get());
	ASSERT_NE(poly, nullptr);
	ASSERT_EQ(poly->meshes().size(), 2u);
	EXPECT_EQ(poly->meshes()[0], nullptr);
	ASSERT_NE(poly->meshes()[1], nullptr);
	// The mesh keeps its own name in the clone, unlike the record, whose name is dropped.
	EXPECT_EQ(poly->meshes()[1]->name(), "m");
	ASSERT_EQ(poly->pointClouds().size(), 1u);
	// A null point cloud also stays as an entry, so list lengths and positions match the source.
	EXPECT_EQ(poly->pointClouds()[0], nullptr);
}
