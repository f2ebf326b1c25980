/*
 * Checks where remote video appears in the plug-in: as an algorithm with its menu path and place
 * in the catalogue, and as a panel offered for the stream. The algorithm itself gets no
 * controller; the panel is looked up by name and created for a list holding the stream.
 */
#include "host/gui/DataController.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "support/GuiTestApp.h"
#include "video/CreateRemoteVideoStream.h"
#include "video/RemoteVideoStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace Quellmar::StreamPluginRemoteVideoTests
{
	TEST(StreamPluginRemoteVideo, TheIoAlgorithmAndThePanelAreRegisteredAtTheirPlaces)
	{
		::Quellmar::Test::guiApp();
		StreamAlgorithmFactory factory;
		const auto* descriptor = factory.algorithmDescriptor("Stream.CreateRemoteVideoStream");
		ASSERT_TRUE(descriptor);
		EXPECT_EQ(descriptor->name, "IO;Streaming;Remote Video Stream");
		EXPECT_EQ((factory.algorithmId<CreateRemoteVideoStream>()), "Stream.CreateRemoteVideoStream");
		const auto all = factory.algorithmDescriptors();
		// Gives the index in catalogue order, or the size of the list for an unknown id.
		const auto position = [&](const std::string& id) {
			return std::find_if(all.begin(), all.end(), [&](const auto* d) { return d->id == id; }) - all.begin();
		};
		EXPECT_LT(position("Stream.CreateStreamIoFakeImage"), position("Stream.CreateRemoteVideoStream"));
		EXPECT_LT(position("Stream.CreateRemoteVideoStream"), position("Stream.VideoStreamExtraction"));

		// The algorithm has no controller of its own: the stream's panel is a data controller.
		StreamAlgorithmControllerFactory controllers;
		CreateRemoteVideoStream algorithm;
		EXPECT_EQ(controllers.create(&algorithm), nullptr);
		const auto names = controllers.dataControllerNames();
		const auto remote = std::find(names.begin(), names.end(), "Stream;Remote Video Stream");
		ASSERT_NE(remote, names.end());
		const auto spacing = std::find(names.begin(), names.end(), "Stream;Attach Spacing Information");
		// An absent spacing entry would give end(), which is not below remote, so that case fails
		// too.
		EXPECT_LT(spacing, remote);

		RemoteVideoStream stream;
		const auto compatible = controllers.compatibleDataControllers(DataList({&stream}));
		EXPECT_NE(std::find(compatible.begin(), compatible.end(), "Stream;Remote Video Stream"), compatible.end());
		// Declared after the stream and the factory, so the panel is destroyed before both.
		std::unique_ptr<DataController> panel(controllers.createDataController("Stream;Remote Video Stream", DataList({&stream})));
		EXPECT_TRUE(panel);
	}
}
