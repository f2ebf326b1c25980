/*
 * Checks how registered factories shape what the user sees of data objects and algorithms. The
 * annotation factories answer with an icon, a description and badges per object; the item model
 * merges those answers into its three columns and announces a row when they change. Further tests
 * cover the drawn icons themselves, the fallback when no factory answers, and the panel created
 * for the host's threshold algorithm. The registry is shared by the whole process, so the fixture
 * empties it around each test.
 */
#include "host/algorithm/DataAnnotationFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/HostAlgorithmFactory.h"
#include "host/algorithm/ThresholdAlgorithm.h"
#include "host/core/Data.h"
#include "host/gui/DataIcons.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/HostControllerFactory.h"

#include "support/GuiTestApp.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPushButton>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::waitFor;

namespace DataAnnotationsTest
{
	class Thing : public Data
	{
	public:
		explicit Thing(const std::string& name)
			: Data(name)
		{
		}
		// Shown as the description "Mesh" when no factory supplies one.
		Kind kind() const override { return Kind::Mesh; }
		// Changing this sends no signal: the factory reads it anew at each query, so a model has
		// to ask again to notice.
		std::atomic<int> state{0};
	};

	/// Describes every `Thing`: its icon and description, and one badge per unit of its state.
	class ThingAnnotations : public DataAnnotationFactory
	{
	public:
		explicit ThingAnnotations(std::string icon, std::string description)
			: DataAnnotationFactory("DataAnnotation", false)
			, m_icon(std::move(icon))
			, m_description(std::move(description))
		{
		}
		DataAnnotation* createDataAnnotation(const std::string&, Data&) const override { return nullptr; }
		std::vector<std::string> compatibleDataAnnotations(Data&) const override { return {}; }
		// An empty string means that this factory has nothing to say about the object.
		std::string dataIconPath(const Data& data) const override { return dynamic_cast<const Thing*>(&data) ? m_icon : std::string(); }
		std::string dataDescription(const Data& data) const override
		{
			return dynamic_cast<const Thing*>(&data) ? m_description : std::string();
		}
		std::vector<DataAttribute> dataAttributes(const Data& data) const override
		{
			std::vector<DataAttribute> result;
			// The badges alternate between two icons: state 2 gives "Badge 0" with the running
			// icon and "Badge 1" with the paused one.
			if (const auto* thing = dynamic_cast<const Thing*>(&data))
				for (int i = 0; i < thing->state.load(); ++i)
					result.push_back({i % 2 ? "AttributeStreamPaused.png" : "AttributeStreamRunning.png", "Badge " + std::to_string(i)});
			return result;
		}

	private:
		std::string m_icon;
		std::string m_description;
	};

	class DataAnnotationsFixture : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			// Factories left by other tests would add icons, badges or panels and upset the counts
			// checked here.
			FactoryRegistry::get().clear();
		}
		void TearDown() override { FactoryRegistry::get().clear(); }
	};
}

using namespace DataAnnotationsTest;
using DataAnnotationsGui = DataAnnotationsFixture;

TEST_F(DataAnnotationsGui, EveryBuiltInIconIsDrawn)
{
	const auto names = GUI::DataIcons::builtInNames();
	EXPECT_EQ(names.size(), 16u);
	for (const std::string& name : names)
	{
		const QPixmap pixmap = GUI::DataIcons::pixmap(name, 32);
		ASSERT_FALSE(pixmap.isNull()) << name;
		EXPECT_EQ(pixmap.size(), QSize(32, 32)) << name;
		const QImage image = pixmap.toImage();
		// Counts the pixels that are not fully transparent. More than 40 of the 1024 must be
		// painted, which an icon that loads but draws nothing would fail.
		int painted = 0;
		for (int y = 0; y < 32; ++y)
			for (int x = 0; x < 32; ++x)
				painted += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
		EXPECT_GT(painted, 40) << name << " looks empty";
		EXPECT_FALSE(GUI::DataIcons::icon(name).isNull()) << name;
	}
	// Unknown names give a null icon and not a placeholder, so callers can tell that there is
	// nothing to show.
	EXPECT_TRUE(GUI::DataIcons::icon("NoSuchIcon.png").isNull());
	EXPECT_TRUE(GUI::DataIcons::icon("").isNull());
	EXPECT_TRUE(GUI::DataIcons::icon(":/no/such/resource.png").isNull());
	// The unknown name is skipped without leaving a hole: two icons of 16 pixels and a gap of 2
	// make 34.
	EXPECT_EQ(GUI::DataIcons::row({"AttributeStreamRunning.png", "NoSuchIcon.png", "AttributeModalityUS.png"}, 16).width(), 34);
	EXPECT_TRUE(GUI::DataIcons::row({"NoSuchIcon.png"}).isNull());
}

TEST_F(DataAnnotationsGui, TheDataTreeShowsWhatTheFactoriesSay)
{
	// Both factories answer for the same objects, and the order of registration matters: the first
	// description is used, while the badges of both are joined.
	FactoryRegistry::get().registerFactory(std::unique_ptr<DataAnnotationFactory>(new ThingAnnotations("IconTrackingStream.png", "A thing")));
	FactoryRegistry::get().registerFactory(std::unique_ptr<DataAnnotationFactory>(new ThingAnnotations("IconImageStream.png", "Ignored")));
	DataModel model;
	DataItemModel items(&model);
	auto owned = std::make_unique<Thing>("first");
	// The model takes ownership below, so the plain pointer is kept to change the state and to
	// look up the row. It stays usable while the model holds the object.
	Thing* thing = owned.get();
	thing->state = 1;
	model.add(std::move(owned));
	auto* plain = model.add(std::make_unique<Thing>("second"));
	(void)plain;

	EXPECT_EQ(items.columnCount(), 3);
	EXPECT_EQ(items.headerData(1, Qt::Horizontal).toString(), "Description");
	const QModelIndex row = items.indexOf(thing);
	ASSERT_TRUE(row.isValid());
	EXPECT_EQ(items.data(row).toString(), "first");
	EXPECT_FALSE(items.data(row, Qt::DecorationRole).isNull());
	EXPECT_EQ(items.data(row.sibling(row.row(), 1)).toString(), "A thing") << "the first factory's description wins";
	// Both factories' badges, one after the other.
	EXPECT_EQ(items.data(row.sibling(row.row(), 2)).toString(), "Badge 0, Badge 0");
	EXPECT_EQ(items.data(row.sibling(row.row(), 2), Qt::ToolTipRole).toString(), "Badge 0\nBadge 0");
	EXPECT_EQ(items.data(row, Qt::ToolTipRole).toString(), "A thing\nBadge 0\nBadge 0");
	EXPECT_FALSE(items.data(row.sibling(row.row(), 2), Qt::DecorationRole).isNull());

	// Changed answers are picked up by the refresh and announced for their row only.
	std::vector<QModelIndex> changed;
	// The range runs from the first column to the last, so one signal covers the whole row.
	QObject::connect(&items, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
		changed.push_back(from);
		EXPECT_EQ(to.column(), 2);
	});
	// No call tells the model about this, so the wait succeeds only if the model refreshes by
	// itself within five seconds.
	thing->state = 2;
	ASSERT_TRUE(waitFor([&] { return !changed.empty(); }, std::chrono::seconds(5)));
	// The object named "second" also gets badges from the factories, but its state did not change,
	// so the first announcement must be for this row.
	EXPECT_EQ(changed.front(), row);
	// Each factory now gives two badges, listed factory by factory and not sorted by name.
	EXPECT_EQ(items.data(row.sibling(row.row(), 2)).toString(), "Badge 0, Badge 1, Badge 0, Badge 1");
	const std::size_t announced = changed.size();
	// A refresh compares the new answers with the remembered ones; announcing equal ones would
	// make views repaint for nothing.
	items.refreshAnnotations();
	EXPECT_EQ(changed.size(), announced) << "nothing changed since";
}

TEST_F(DataAnnotationsGui, WithoutFactoriesTheKindIsShown)
{
	DataModel model;
	DataItemModel items(&model);
	Data* thing = model.add(std::make_unique<Thing>("thing"));
	const QModelIndex row = items.indexOf(thing);
	EXPECT_EQ(items.data(row.sibling(row.row(), 1)).toString(), "Mesh");
	EXPECT_EQ(items.data(row.sibling(row.row(), 2)).toString(), "");
	EXPECT_TRUE(items.data(row, Qt::DecorationRole).isNull());
	// A null object is accepted and yields a default annotation.
	EXPECT_EQ(items.annotation(nullptr), DataItemModel::Annotation());
	model.clear();
	EXPECT_EQ(items.rowCount(), 0);
}

TEST_F(DataAnnotationsGui, TheHostsThresholdGetsItsPanel)
{
	registerHostFactories(FactoryRegistry::get());
	// The second call is deliberate: registering again must not add a duplicate factory.
	registerHostFactories(FactoryRegistry::get());
	EXPECT_EQ(FactoryRegistry::get().getAlgorithmFactories().size(), 1u) << "registered once";
	ASSERT_EQ(FactoryRegistry::get().getAlgorithmControllerFactories().size(), 1u);

	// Declared before its panel and so destroyed after it, which keeps the algorithm alive for as
	// long as the panel may refer to it.
	ThresholdAlgorithm whole;
	std::unique_ptr<AlgorithmController> panel(FactoryRegistry::get().createAlgorithmController(&whole));
	auto* form = dynamic_cast<DefaultAlgorithmController*>(panel.get());
	ASSERT_TRUE(form);
	// The form is never shown, so isVisible() would be false in any case. isVisibleTo() asks
	// whether the button would appear if the form did.
	EXPECT_TRUE(form->computeButton()->isVisibleTo(form));

	ThresholdAlgorithm sequential;
	// In sequential mode the user is not meant to start the computation by hand, so the panel
	// hides its compute button.
	sequential.setSequentialMode(true);
	std::unique_ptr<AlgorithmController> driven(FactoryRegistry::get().createAlgorithmController(&sequential));
	auto* drivenForm = dynamic_cast<DefaultAlgorithmController*>(driven.get());
	ASSERT_TRUE(drivenForm);
	EXPECT_FALSE(drivenForm->computeButton()->isVisibleTo(drivenForm));

	HostAlgorithmFactory other;
	auto* d = other.algorithmDescriptor("Host.Threshold");
	ASSERT_TRUE(d);
	EXPECT_EQ(FactoryRegistry::get().getAlgorithmControllerFactories()[0]->create(nullptr), nullptr);
}
