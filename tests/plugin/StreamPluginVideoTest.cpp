/*
 * Checks two parts of the plug-in's video support: the playback wrapper added at start-up and the
 * extraction algorithm's entry in the catalogue. The wrappers sit in a static list that outlives
 * any single plug-in object, so the tests count entries of one class.
 */
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/SelectionWidget.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamPlugin.h"
#include "video/VideoFileStreamPlaybackWrapper.h"
#include "video/VideoStreamExtractionAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Quellmar::StreamPluginVideoTests
{
	// Other wrappers may share the list, so entries are picked by their dynamic type rather than
	// by the list's size.
	int videoWrapperCount()
	{
		const auto& wrappers = SelectionWidget::m_registeredPlaybackWrappers;
		return static_cast<int>(std::count_if(wrappers.begin(), wrappers.end(),
			[](const auto& w) { return dynamic_cast<const VideoFileStreamPlaybackWrapper*>(w.get()) != nullptr; }));
	}

	TEST(StreamPluginVideo, StartUpAppendsOnePlaybackWrapperPerProcess)
	{
		// Empties the factory registry, not the wrapper list. The count of 1 therefore holds even
		// if an earlier test has already started the plug-in.
		FactoryRegistry::get().clear();
		StreamPlugin first;
		EXPECT_EQ(first.init(), 0);
		EXPECT_EQ(videoWrapperCount(), 1);
		StreamPlugin second;
		EXPECT_EQ(second.init(), 0);
		EXPECT_EQ(videoWrapperCount(), 1);
		FactoryRegistry::get().clear();
	}

	TEST(StreamPluginVideo, TheExtractionIsRegisteredWithItsMenuPath)
	{
		StreamAlgorithmFactory factory;
		const auto* descriptor = factory.algorithmDescriptor("Stream.VideoStreamExtraction");
		ASSERT_TRUE(descriptor);
		EXPECT_EQ(descriptor->name, "Streaming;Extract selection to image set");
		EXPECT_FALSE(descriptor->io);
		EXPECT_EQ(factory.algorithmId<VideoStreamExtractionAlgorithm>(), "Stream.VideoStreamExtraction");
		// It comes after the simulated image source, in the catalogue's order.
		const auto all = factory.algorithmDescriptors();
		const auto position = [&](const std::string& id) {
			// An unknown id gives the size of the list.
			return std::find_if(all.begin(), all.end(), [&](const auto* d) { return d->id == id; }) - all.begin();
		};
		EXPECT_LT(position("Stream.CreateStreamIoFakeImage"), position("Stream.VideoStreamExtraction"));
	}
}
