// The device binding: filter pairs, the closing notice, callbacks, copies and assignments, and
// connections and devices destroyed in either order.

#include "DeviceTestSupport.h"

#include "igtl/Connection.h"
#include "igtl/Device.h"
#include "igtl/DeviceImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::Test::IgtlDevices;
using IGTL::Device;
using IGTL::DeviceImpl;
using IGTL::ParsedMessage;

namespace DeviceBindingTests
{
	/// What a device's callbacks saw, shared with the test so that it outlives the device.
	struct Calls
	{
		std::atomic<int> count{0};
		std::atomic<bool> deviceAlive{true};
		/// Calls made while the device was being destroyed or gone.
		std::atomic<int> afterDestruction{0};
	};

	/// A device whose callback counts the messages named like it.
	class CountingDevice : public Device
	{
	public:
		CountingDevice(Connection* connection, const std::string& name, std::shared_ptr<Calls> calls = std::make_shared<Calls>())
			: Device(connection, name, "IMAGE", {"IMAGE"})
			, calls(std::move(calls))
		{
		}
		CountingDevice(const CountingDevice&) = default;
		~CountingDevice() override
		{
			releaseBinding();
			calls->deviceAlive = false;
		}

		bool listen()
		{
			return impl() && impl()->addCallback([this](const ParsedMessage& message) {
				if (!calls->deviceAlive)
					++calls->afterDestruction;
				if (message.deviceName == deviceName())
					++calls->count;
				return true;
			});
		}

		std::shared_ptr<Calls> calls;
	};

	/// A connection that is never opened: filters and bindings work without a link.
	std::unique_ptr<Connection> idleConnection(const std::string& name = "idle")
	{
		return std::make_unique<Connection>(name, "127.0.0.1", 0, false, true, false);
	}
}

using namespace DeviceBindingTests;

TEST(IgtlDeviceBinding, WithoutConnectionNothingIsBoundOrCalled)
{
	Device device(nullptr, "probe", "IMAGE", {"IMAGE"});
	EXPECT_FALSE(device.isConnected());
	ASSERT_NE(device.impl(), nullptr);
	EXPECT_EQ(device.impl()->connection(), nullptr);
	EXPECT_FALSE(device.impl()->addCallback([](const ParsedMessage&) { return true; }));
	igtl::ImageMessage::Pointer message = imageMessage("probe", 4, 4);
	EXPECT_FALSE(device.impl()->sendMessage(*message));
	EXPECT_TRUE(device.impl()->removeCallback());
	EXPECT_TRUE(device.isCompatible("IMAGE"));
	EXPECT_FALSE(device.isCompatible("image"));
	EXPECT_FALSE(device.isCompatible("TRANSFORM"));

	// A copy and an assignment of an unbound device stay unbound; so does a device without binding.
	Device copy(device);
	EXPECT_FALSE(copy.isConnected());
	device.resetConnection();
	EXPECT_EQ(device.impl(), nullptr);
	Device fromReset(device);
	EXPECT_EQ(fromReset.impl(), nullptr);
	EXPECT_FALSE(fromReset.isConnected());
}

TEST(IgtlDeviceBinding, EachDeviceRegistersOneFilterPairThatGoesWithIt)
{
	auto connection = idleConnection();
	struct Case
	{
		std::string type;
		std::string name;
	};
	const std::vector<Case> cases = {{"IMAGE", "probe"}, {"TDATA", "tracker"}, {"IMAGE", "probe"}, {"TRANSFORM", "probe"}};
	std::vector<std::unique_ptr<Device>> devices;
	for (const Case& c : cases)
	{
		devices.push_back(std::make_unique<Device>(connection.get(), c.name, c.type, std::vector<std::string>{c.type}));
		EXPECT_TRUE(devices.back()->isConnected()) << c.type << " " << c.name;
	}
	EXPECT_EQ(connection->filters().size(), cases.size());
	EXPECT_EQ(filterCount(*connection, "IMAGE", "probe"), 2);

	devices[0].reset();
	EXPECT_EQ(filterCount(*connection, "IMAGE", "probe"), 1);
	devices[3]->resetConnection();
	EXPECT_FALSE(devices[3]->isConnected());
	EXPECT_EQ(filterCount(*connection, "TRANSFORM", "probe"), 0);
	devices.clear();
	EXPECT_TRUE(connection->filters().empty());
}

TEST(IgtlDeviceBinding, ConnectionDestroyedBeforeItsDevicesIsNeverCalledAgain)
{
	// Never opened (so it sends no closing notice), opened, and opened then closed.
	for (int variant = 0; variant < 3; ++variant)
	{
		auto connection = idleConnection();
		if (variant >= 1)
			connection->openAsync().get();
		if (variant == 2)
			connection->closeAsync().get();
		CountingDevice device(connection.get(), "probe");
		EXPECT_EQ(device.listen(), true) << variant;
		Device copy(device);
		connection.reset();
		EXPECT_FALSE(device.isConnected()) << variant;
		EXPECT_FALSE(copy.isConnected()) << variant;
		igtl::ImageMessage::Pointer message = imageMessage("probe", 4, 4);
		EXPECT_FALSE(device.impl()->sendMessage(*message));
		EXPECT_FALSE(device.listen());
		// Destroying the devices now touches nothing of the connection (AddressSanitizer checks).
	}
}

TEST(IgtlDeviceBindingNet, ClosingNoticeDetachesAndTheDestroyedDeviceIsNeverCalled)
{
	LinkedPair link;
	auto calls = std::make_shared<Calls>();
	auto device = std::make_unique<CountingDevice>(link.server.get(), "probe", calls);
	ASSERT_TRUE(device->listen());
	ASSERT_TRUE(device->isConnected());
	igtl::ImageMessage::Pointer toClient = imageMessage("other", 2, 2);
	EXPECT_TRUE(device->impl()->sendMessage(*toClient));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 4, 4)));
	ASSERT_TRUE(waitFor([&] { return calls->count == 1; }));

	// The closing notice: nothing reported, nothing sent; the filter pair stays while the device lives.
	link.server->closeAsync().get();
	EXPECT_FALSE(device->isConnected());
	EXPECT_EQ(device->impl()->connection(), nullptr);
	EXPECT_FALSE(device->impl()->sendMessage(*toClient));
	EXPECT_EQ(filterCount(*link.server, "IMAGE", "probe"), 1);

	// Opened again, the same connection object still feeds the detached input device.
	ASSERT_TRUE(link.server->openAsync().get());
	ASSERT_TRUE(waitFor([&] { return link.server->linkState() == Connection::WaitingForClient; }));
	link.client = streamClient("client2", link.server->boundPort());
	ASSERT_TRUE(waitFor([&] { return link.server->isConnected() && link.client->isConnected(); }));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 4, 4)));
	ASSERT_TRUE(waitFor([&] { return calls->count == 2; }));
	EXPECT_FALSE(device->isConnected()) << "only an assignment binds again";

	// Destroyed after the notice: its pair and slots go, and later messages never reach it.
	device.reset();
	EXPECT_EQ(filterCount(*link.server, "IMAGE", "probe"), 0);
	CountingDevice witness(link.server.get(), "probe");
	ASSERT_TRUE(witness.listen());
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 4, 4)));
	ASSERT_TRUE(waitFor([&] { return witness.calls->count == 1; }));
	EXPECT_EQ(calls->count, 2);
	EXPECT_EQ(calls->afterDestruction, 0);
}

TEST(IgtlDeviceBindingNet, LinkDropWithoutCloseKeepsTheDeviceBound)
{
	LinkedPair link(true);
	CountingDevice device(link.server.get(), "probe");
	ASSERT_TRUE(device.listen());
	link.client.reset();
	ASSERT_TRUE(waitFor([&] { return link.server->linkState() == Connection::WaitingForClient; }));
	EXPECT_TRUE(device.isConnected());
	EXPECT_EQ(device.impl()->connection(), link.server.get());
	igtl::ImageMessage::Pointer message = imageMessage("out", 2, 2);
	EXPECT_FALSE(device.impl()->sendMessage(*message)) << "no link, no send";

	link.client = streamClient("again", link.server->boundPort());
	ASSERT_TRUE(waitFor([&] { return link.server->isConnected(); }));
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 4, 4)));
	ASSERT_TRUE(waitFor([&] { return device.calls->count == 1; }));
	EXPECT_TRUE(device.impl()->sendMessage(*message));
}

TEST(IgtlDeviceBindingNet, CopiesBindAgainAndNeverCallADestroyedSource)
{
	LinkedPair link;
	auto sourceCalls = std::make_shared<Calls>();
	auto source = std::make_unique<CountingDevice>(link.server.get(), "probe", sourceCalls);
	// The callback's result changes nothing: a callback that answers false still receives everything.
	ASSERT_TRUE(source->listen());
	auto copy = std::make_unique<CountingDevice>(*source);
	EXPECT_TRUE(copy->isConnected());
	EXPECT_EQ(filterCount(*link.server, "IMAGE", "probe"), 2);

	// The copy's callback is the source's: two calls into the source per message.
	ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 4, 4)));
	ASSERT_TRUE(waitFor([&] { return sourceCalls->count == 2; }));

	copy.reset();
	EXPECT_TRUE(source->isConnected());
	EXPECT_EQ(filterCount(*link.server, "IMAGE", "probe"), 1);

	// A copy whose source goes: the copy stays bound, its inherited callback never runs again.
	copy = std::make_unique<CountingDevice>(*source);
	source.reset();
	EXPECT_TRUE(copy->isConnected());
	CountingDevice witness(link.server.get(), "probe");
	ASSERT_TRUE(witness.listen());
	for (int i = 0; i < 5; ++i)
		ASSERT_TRUE(link.client->sendMessage(*imageMessage("probe", 4, 4)));
	ASSERT_TRUE(waitFor([&] { return witness.calls->count == 5; }));
	EXPECT_EQ(sourceCalls->count, 2);
	EXPECT_EQ(sourceCalls->afterDestruction, 0);
}

TEST(IgtlDeviceBinding, AssignmentMovesTheDeviceToTheOtherConnection)
{
	auto first = idleConnection("first");
	auto second = idleConnection("second");
	Device onFirst(first.get(), "probe", "IMAGE", {"IMAGE"});
	Device onSecond(second.get(), "tool", "TRANSFORM", {"TRANSFORM"});
	onFirst = onSecond;
	EXPECT_TRUE(first->filters().empty());
	EXPECT_EQ(filterCount(*second, "TRANSFORM", "tool"), 2);
	EXPECT_EQ(onFirst.impl()->connection(), second.get());
	EXPECT_EQ(onFirst.deviceName(), "tool");
	onFirst = onFirst;
	EXPECT_EQ(filterCount(*second, "TRANSFORM", "tool"), 2);

	// Moves take the binding itself; the source is left without one.
	Device moved(std::move(onFirst));
	EXPECT_EQ(onFirst.impl(), nullptr);
	EXPECT_FALSE(onFirst.isConnected());
	EXPECT_TRUE(moved.isConnected());
	Device target(first.get(), "probe", "IMAGE", {"IMAGE"});
	target = std::move(moved);
	EXPECT_TRUE(first->filters().empty());
	EXPECT_EQ(filterCount(*second, "TRANSFORM", "tool"), 2);
	second.reset();
	EXPECT_FALSE(target.isConnected());
}

TEST(IgtlDeviceBinding, MovedBindingKeepsItsRegistrationsAndNotices)
{
	auto connection = idleConnection();
	connection->openAsync().get();
	DeviceImpl original(connection.get(), "probe", "IMAGE");
	ASSERT_TRUE(original.addCallback([](const ParsedMessage&) { return true; }));
	DeviceImpl moved(std::move(original));
	EXPECT_EQ(original.connection(), nullptr);
	EXPECT_EQ(moved.connection(), connection.get());
	EXPECT_EQ(filterCount(*connection, "IMAGE", "probe"), 1);
	// The moved binding, not the source, hears the closing notice.
	connection->closeAsync().get();
	EXPECT_EQ(moved.connection(), nullptr);
}

TEST(IgtlDeviceBindingNet, DevicesComeAndGoWhileTheReceiverEmitsAtFullRate)
{
	LinkedPair link;
	std::atomic<bool> stop{false};
	std::atomic<int> sent{0};
	std::thread sender([&] {
		igtl::ImageMessage::Pointer message = imageMessage("probe", 8, 8);
		while (!stop)
			if (link.client->sendMessage(*message))
				++sent;
	});
	// The sender runs before the first device comes (on a loaded machine it may start late).
	if (!waitFor([&] { return sent > 0; }))
	{
		stop = true;
		sender.join();
		FAIL() << "the sender thread sent nothing";
	}
	auto total = std::make_shared<Calls>();
	for (int i = 0; i < 300; ++i)
	{
		CountingDevice device(link.server.get(), "probe", total);
		total->deviceAlive = true;
		ASSERT_TRUE(device.listen());
		if (i % 3 == 0)
		{
			CountingDevice copy(device);
			copy.calls = std::make_shared<Calls>();   // its destruction must not mark the source gone
			std::this_thread::yield();
		}
	}
	stop = true;
	sender.join();
	EXPECT_GT(sent.load(), 0);
	EXPECT_EQ(total->afterDestruction, 0);
	EXPECT_TRUE(link.server->filters().empty());
}

TEST(IgtlDeviceBindingNet, RemovedCallbacksNeverRunAgainAndTheirSlotsGo)
{
	LinkedPair link;
	std::atomic<bool> stop{false};
	std::thread sender([&] {
		igtl::ImageMessage::Pointer message = imageMessage("probe", 4, 4);
		while (!stop)
		{
			link.client->sendMessage(*message);
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	std::atomic<int> current{-1};
	std::atomic<int> stale{0};
	std::atomic<int> calls{0};
	{
		DeviceImpl binding(link.server.get(), "probe", "IMAGE");
		for (int i = 0; i < 100; ++i)
		{
			// Once the removal has returned, the removed callback neither runs nor begins: a call
			// under way on the link thread was waited for.
			binding.removeCallback();
			current = i;
			ASSERT_TRUE(binding.addCallback([&, i](const ParsedMessage&) {
				if (current.load() != i)
					++stale;
				++calls;
				return true;
			}));
			if (i % 10 == 0)
			{
				const int before = calls.load();
				EXPECT_TRUE(waitFor([&] { return calls.load() > before; })) << i;
			}
		}
		// The removed callbacks' slots disconnect themselves at the next message: the current
		// callback's is the one left.
		EXPECT_TRUE(waitFor([&] { return link.server->messageReceived.entryCount() == 1; }))
			<< link.server->messageReceived.entryCount();
	}
	EXPECT_TRUE(waitFor([&] { return link.server->messageReceived.entryCount() == 0; }));
	stop = true;
	sender.join();
	EXPECT_EQ(stale.load(), 0);
}
