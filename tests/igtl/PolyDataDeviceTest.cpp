// The OpenIGTLink poly-data devices: the input stream, the out-stream, and the mesh and point-cloud
// data devices, against a Python peer that frames POLYDATA itself and between two connections.

#include "ConnectionTestSupport.h"
#include "DeviceTestSupport.h"
#include "support/LogCapture.h"
#include "support/NullConnection.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "igtl/IgtlPolyDataOutStream.h"
#include "igtl/IgtlPolyDataStream.h"
#include "igtl/MeshData.h"
#include "igtl/PointCloudData.h"
#include "stream/OutputConnection.h"
#include "stream/PolyDataStreamData.h"
#include "stream/TrackingStreamData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using namespace std::chrono_literals;
using IGTL::IgtlPolyDataOutStream;
using IGTL::IgtlPolyDataStream;
using IGTL::MeshData;
using IGTL::PointCloudData;

namespace PolyDataTests
{
	std::string polyPeerScript() { return (std::filesystem::path(Quellmar::Test::sourceDir()) / "tests" / "igtl" / "igtl_polydata_peer.py").string(); }

	/// The records of a stream.
	class Records
	{
	public:
		explicit Records(Stream& stream)
		{
			m_handle = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_records.push_back(std::dynamic_pointer_cast<const PolyDataStreamData>(data));
			});
		}
		~Records() { m_handle->disconnect(); }
		std::vector<std::shared_ptr<const PolyDataStreamData>> get() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_records;
		}

	private:
		std::shared_ptr<SignalConnection> m_handle;
		mutable std::mutex m_mutex;
		std::vector<std::shared_ptr<const PolyDataStreamData>> m_records;
	};

	/// Counts a data device's signals.
	struct Signals
	{
		explicit Signals(IGTL::DataDevice& device)
		{
			handle = device.signalDataReceived.connect([this](bool) { ++count; });
		}
		~Signals() { handle->disconnect(); }
		std::atomic<int> count{0};
		std::shared_ptr<SignalConnection> handle;
	};

	std::shared_ptr<Mesh> fan(int triangles, double x0)
	{
		auto mesh = std::make_shared<Mesh>("fan");
		mesh->addVertex(Eigen::Vector3d(x0, 0, 0));
		for (int i = 0; i <= triangles; ++i)
			mesh->addVertex(Eigen::Vector3d(std::cos(i * 0.3), std::sin(i * 0.3), 0));
		for (int i = 0; i < triangles; ++i)
			mesh->addTriangle(0, i + 1, i + 2);
		return mesh;
	}

	std::shared_ptr<PointCloud> cloudOf(int points, double x0)
	{
		std::vector<Eigen::Vector3d> list;
		for (int i = 0; i < points; ++i)
			list.emplace_back(x0 + i, 0, 0);
		return std::make_shared<PointCloud>(std::move(list));
	}

	/// An output connection that is not an OpenIGTLink one.
	using OtherConnection = Quellmar::Test::NullConnection;
}

using namespace PolyDataTests;

TEST(IgtlPolyDataPeer, PythonPeerFeedsStreamMeshAndCloud)
{
	auto server = streamServer("server");
	LogCapture log;
	IgtlPolyDataStream stream(*server, "surf");
	MeshData mesh(*server, "surf");
	PointCloudData cloud(*server, "surf");
	Records records(stream);
	Signals meshSignals(mesh);
	Signals cloudSignals(cloud);
	PeerProcess peer("/usr/bin/python3", {polyPeerScript(), "send", std::to_string(server->boundPort())});
	ASSERT_TRUE(peer.waitForLine("connected", 20s)) << peer.errorOutput();
	auto send = [&](const std::string& command) {
		ASSERT_TRUE(peer.writeLine(command));
		ASSERT_TRUE(peer.waitForLine("sent", 20s)) << peer.errorOutput();
	};

	// Before the start: the devices take it, the stream does not.
	send("mesh surf 4 2");
	ASSERT_TRUE(waitFor([&] { return meshSignals.count == 1 && cloudSignals.count == 1; }));
	EXPECT_TRUE(records.get().empty());
	ASSERT_TRUE(stream.startAsync().get());

	send("mesh surf 8 12");
	send("cloud surf 100");
	send("lines surf 5");
	send("empty surf");
	send("mesh other 3 1");
	send("mesh surf 3 1");
	ASSERT_TRUE(waitFor([&] { return records.get().size() == 4; }));
	ASSERT_TRUE(peer.writeLine("quit"));
	ASSERT_TRUE(waitFor([&] { return meshSignals.count == 3 && cloudSignals.count == 5; }));

	const auto got = records.get();
	ASSERT_EQ(got.size(), 4u);
	ASSERT_EQ(got[0]->meshes().size(), 1u);
	EXPECT_TRUE(got[0]->pointClouds().empty());
	EXPECT_EQ(got[0]->meshes()[0]->numberOfVertices(), 8);
	EXPECT_EQ(got[0]->meshes()[0]->numberOfFaces(), 12);
	EXPECT_EQ(got[0]->name(), "surf");
	ASSERT_EQ(got[1]->pointClouds().size(), 1u);
	EXPECT_TRUE(got[1]->meshes().empty());
	EXPECT_EQ(got[1]->pointClouds()[0]->size(), 100);
	ASSERT_EQ(got[2]->pointClouds().size(), 1u) << "points with line cells only are a point cloud";
	EXPECT_EQ(got[2]->pointClouds()[0]->size(), 5);
	EXPECT_EQ(got[3]->meshes()[0]->numberOfFaces(), 1);
	EXPECT_EQ(log.count(Log::Error, "", "Receoved polydata message is empty"), 1);

	// The mesh device: 4/2, 8/12, then 3/1 (the cloud, the lines and the empty one change nothing).
	const Mesh meshNow = mesh.snapshot();
	EXPECT_EQ(meshNow.numberOfVertices(), 3);
	EXPECT_EQ(meshNow.numberOfFaces(), 1);
	EXPECT_EQ(meshSignals.count, 3);
	// The cloud device takes the points of every message that has some, polygons or not.
	EXPECT_EQ(cloudSignals.count, 5);
	EXPECT_EQ(cloud.snapshot().size(), 3);
	stream.closeAsync().get();
}

TEST(IgtlPolyDataPeer, OutStreamAndCloudDeviceToAPythonParser)
{
	PeerProcess parser("/usr/bin/python3", {polyPeerScript(), "receive"});
	const std::optional<std::string> portLine = parser.readLine(20s);
	ASSERT_TRUE(portLine && portLine->rfind("port ", 0) == 0) << parser.errorOutput();
	IGTL::Connection client("client", "127.0.0.1", std::stoi(portLine->substr(5)), false, true, false);
	ASSERT_TRUE(client.openAsync().get());
	ASSERT_TRUE(waitFor([&] { return client.isConnected(); }));
	LogCapture log;

	IgtlPolyDataOutStream out(client, "surface-model-of-the-left-lobe");
	ASSERT_TRUE(out.startAsync().get());
	PolyDataStreamData record(&out);
	record.setMeshes({fan(2, 11), fan(5, 22)});
	record.setPointClouds({cloudOf(7, 33)});
	out.sendStreamData(record);
	const char* const expected[] = {
		"POLYDATA name=surface-model-of-the points=4 polygons=2 first=11,0,0 crc=ok",
		"POLYDATA name=surface-model-of-the points=7 polygons=5 first=22,0,0 crc=ok",
		"POLYDATA name=surface-model-of-the points=7 polygons=0 first=33,0,0 crc=ok",
	};
	for (const char* line : expected)
	{
		const std::optional<std::string> got = parser.readLine(20s);
		ASSERT_TRUE(got) << parser.errorOutput();
		EXPECT_EQ(*got, line);
	}

	// The cloud device sends the cloud it is given, whatever it holds itself; nothing else.
	PointCloudData device(client, "cloud");
	EXPECT_TRUE(device.sendData(cloudOf(10, 5).get()));
	const std::optional<std::string> got = parser.readLine(20s);
	ASSERT_TRUE(got);
	EXPECT_EQ(*got, "POLYDATA name=cloud points=10 polygons=0 first=5,0,0 crc=ok");
	EXPECT_FALSE(device.sendData(fan(1, 0).get()));
	EXPECT_FALSE(device.sendData(nullptr));
	MeshData meshDevice(client, "mesh");
	EXPECT_FALSE(meshDevice.sendData(cloudOf(3, 0).get()));
	EXPECT_TRUE(meshDevice.sendData(fan(1, 9).get()));
	const std::optional<std::string> meshLine = parser.readLine(20s);
	ASSERT_TRUE(meshLine);
	EXPECT_EQ(*meshLine, "POLYDATA name=mesh points=3 polygons=1 first=9,0,0 crc=ok");
	EXPECT_EQ(log.count("Failed to send Stream Data"), 0);
	out.closeAsync().get();
}

TEST(IgtlPolyDataNet, SenderRulesAndErrors)
{
	LinkedPair link;
	IgtlLink::Recorder seen(*link.server);
	LogCapture log;
	IgtlPolyDataOutStream out(*link.client, "surf");
	PolyDataStreamData record(&out);
	record.setMeshes({fan(1, 0)});

	// Not started: nothing sent, nothing logged.
	out.sendStreamData(record);
	ASSERT_TRUE(out.startAsync().get());
	// An empty record and a record of another kind: the error, nothing sent.
	PolyDataStreamData empty(&out);
	out.sendStreamData(empty);
	TrackingStreamData tracking(&out, {});
	out.sendStreamData(tracking);
	EXPECT_EQ(log.count(Log::Error, "IgtlPolyDataOutStream", "Failed to send Stream Data"), 2);
	out.sendStreamData(record);
	ASSERT_TRUE(seen.waitForCount(1));
	ASSERT_TRUE(out.stopAsync().get());
	out.sendStreamData(record);

	// Not an OpenIGTLink connection: unbound, sends nothing.
	OtherConnection other;
	IgtlPolyDataOutStream unbound(other, "surf");
	EXPECT_FALSE(unbound.isConnected());
	ASSERT_TRUE(unbound.startAsync().get());
	unbound.sendStreamData(record);
	EXPECT_FALSE(unbound.sendMesh(*fan(1, 0), ""));

	// A connection gone: nothing sent, nothing logged; a direct send fails.
	ASSERT_TRUE(out.startAsync().get());
	link.client->closeAsync().get();
	out.sendStreamData(record);
	EXPECT_FALSE(out.sendPointCloud(*cloudOf(3, 0), ""));
	EXPECT_EQ(log.count("Failed to send Stream Data"), 2);
	EXPECT_EQ(seen.count(), 1u);
	out.closeAsync().get();
	unbound.closeAsync().get();
}

TEST(IgtlPolyDataNet, DevicesUpdateWhileAnotherThreadReads)
{
	LinkedPair link;
	MeshData mesh(*link.server, "surf");
	PointCloudData cloud(*link.server, "surf");
	Signals meshSignals(mesh);
	IgtlPolyDataOutStream out(*link.client, "surf");
	ASSERT_TRUE(out.startAsync().get());

	std::atomic<bool> stop{false};
	std::atomic<int> checks{0};
	std::atomic<int> broken{0};
	std::thread reader([&] {
		while (!stop)
		{
			const Mesh copy = mesh.snapshot();
			for (const Eigen::Vector3i& face : copy.faces())
				if (face.maxCoeff() >= copy.numberOfVertices())
					++broken;
			const PointCloud points = cloud.snapshot();
			if (points.hasNormals() && points.normals().size() != points.points().size())
				++broken;
			++checks;
		}
	});
	// The reader runs before the first update (on a loaded machine it may start late).
	if (!waitFor([&] { return checks > 0; }))
	{
		stop = true;
		reader.join();
		FAIL() << "the reader thread did not run";
	}
	for (int i = 0; i < 40; ++i)
	{
		PolyDataStreamData record(&out);
		record.setMeshes({fan(i % 2 == 0 ? 30 : 2, i)});
		out.sendStreamData(record);
	}
	ASSERT_TRUE(waitFor([&] { return meshSignals.count == 40; }));
	stop = true;
	reader.join();
	EXPECT_EQ(broken, 0);
	EXPECT_GT(checks, 0);
	EXPECT_EQ(mesh.snapshot().numberOfFaces(), 2);
	out.closeAsync().get();
}

TEST(IgtlPolyDataNet, CloudDropsAttributesThatNoLongerFit)
{
	LinkedPair link;
	PointCloudData cloud(*link.server, "surf");
	Signals cloudSignals(cloud);
	PointCloudData sender(*link.client, "surf");
	auto withNormals = cloudOf(100, 0);
	withNormals->setNormals(std::vector<Eigen::Vector3d>(100, Eigen::Vector3d(0, 0, 1)));
	withNormals->setColors(std::vector<Eigen::Vector3d>(100, Eigen::Vector3d(1, 0, 0)));
	ASSERT_TRUE(sender.sendData(withNormals.get()));
	ASSERT_TRUE(waitFor([&] { return cloudSignals.count == 1; }));
	EXPECT_EQ(cloud.snapshot().normals().size(), 100u);
	EXPECT_EQ(cloud.snapshot().colors().size(), 100u);
	ASSERT_TRUE(sender.sendData(cloudOf(50, 0).get()));
	ASSERT_TRUE(waitFor([&] { return cloudSignals.count == 2; }));
	const PointCloud now = cloud.snapshot();
	EXPECT_EQ(now.size(), 50);
	EXPECT_FALSE(now.hasNormals());
	EXPECT_FALSE(now.hasColors());
}
