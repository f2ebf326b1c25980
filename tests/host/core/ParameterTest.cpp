/*
 * Checks named, typed parameters and the Configurable objects that own them. A parameter registers
 * its address with its owner, takes its value from a Properties block in configure() and writes
 * value, default, type and attributes back in configuration(). A change of value emits the
 * parameter's signal, which the owner passes on as its own. The tests count these signals and
 * captured log lines to tell a real change from an ignored input. They also cover what copying,
 * moving and destroying do to the registration, since parameter and owner point at each other.
 */
#include "host/core/Parameter.h"

#include "host/core/PropertiesIO.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <limits>

namespace Quellmar
{
	namespace ParameterTestTypes
	{
		enum class History
		{
			None = 0,
			Limited = 1,
			Unlimited = 2
		};

		enum class Indicator
		{
			None = 0,
			CameraCone = 1,
			CoordinateSystem = 2
		};

		// Has neither a range specialisation nor attributes in the tests, so only the underlying
		// type limits it: 200 fits an unsigned char, 256 does not.
		enum class Small : unsigned char
		{
			A = 0,
			B = 200
		};

		// The gap between 1 and 4 matters: 2 lies between the smallest and the largest value but
		// names no enumerator.
		enum class Sparse
		{
			None = 0,
			XRay = 1,
			Ultrasound = 4
		};
	}

	// Gives the inclusive range 0 to 2. The specialisation must stand before the first use that
	// instantiates the template for History, so it comes ahead of the classes and tests below.
	template <>
	struct ParameterEnumRange<ParameterTestTypes::History> : ParameterEnumRangeOf<0, 2>
	{
	};
}

using namespace Quellmar;
using namespace Quellmar::ParameterTestTypes;
using PropertiesDetail::Attribute;

namespace
{
	const char* const kParameterCategory = "Core.Parameter";

	/// Counts the emissions of a parameter's change signal.
	struct SignalCounter
	{
		template <typename P>
		explicit SignalCounter(const P& parameter)
		{
			// The slot holds the address of this counter, so a counter must not be copied or moved
			// while it is connected.
			connection = parameter.signalValueChanged.connect([this] { ++count; });
		}
		~SignalCounter()
		{
			// Disconnecting here keeps a later emission from writing to a counter that is gone.
			// The parameter may outlive the counter, as locals are destroyed in reverse order.
			if (connection)
				connection->disconnect();
		}

		int count = 0;
		std::shared_ptr<SignalConnection> connection;
	};

	/// An owner with parameters of several kinds, copyable like a data component.
	class Owner : public Configurable
	{
	public:
		// Members are constructed in the order of declaration and register themselves as they are,
		// so this order is also that of parameters() and of the written block. Tests below rely on
		// it by index and by name list.
		Parameter<int> number{"number", 5, this};
		Parameter<std::string> text{"text", "", this};
		Parameter<History> history{"history", History::Limited, this};
		Parameter<std::optional<int>> optional{"optional", std::optional<int>(), this};
		Parameter<unsigned long> limit{"numberOfDataToKeepLimit", 0, this};
		Parameter<Eigen::Vector3d> colour{"Color", Eigen::Vector3d(0.25, 0.41, 0.95), this};
	};

	Properties blockWith(const std::string& key, int value)
	{
		Properties p;
		p.setParam(key, value);
		return p;
	}
}

TEST(Parameter, ConstructionSetsValueDefaultAndRegistersWithTheOwner)
{
	Configurable owner;
	Parameter<int> p("timeBetweenMessagesMs", 100, &owner);
	EXPECT_EQ(p.name(), "timeBetweenMessagesMs");
	EXPECT_EQ(p.value(), 100);
	ASSERT_TRUE(p.defaultValue().has_value());
	EXPECT_EQ(*p.defaultValue(), 100);
	EXPECT_EQ(p.paramType(), PropertiesDetail::None);
	EXPECT_EQ(p.parent(), &owner);
	EXPECT_TRUE(p.attributes().empty());
	EXPECT_TRUE(p.deprecatedNames().empty());
	// The owner keeps the address of the parameter, not a copy of it.
	EXPECT_EQ(owner.parameters(), (std::vector<ParameterBase*>{&p}));

	Parameter<unsigned long> fromInt("numberOfDataToKeepLimit", 7, nullptr);
	EXPECT_EQ(fromInt.value(), 7ul);
	EXPECT_EQ(fromInt.parent(), nullptr);
	Parameter<std::string> emptyText("a", "");
	Parameter<std::string> text("b", std::string("abc"));
	EXPECT_EQ(emptyText.value(), "");
	EXPECT_EQ(text.value(), "abc");
	// An integer is accepted for an enumeration and converted: 2 becomes History::Unlimited.
	Parameter<History> fromInteger("h", 2);
	EXPECT_EQ(fromInteger.value(), History::Unlimited);
}

TEST(Parameter, SetValueSignalsOnlyRealChanges)
{
	Parameter<std::string> p("s", "abc");
	SignalCounter counter(p);
	p.setValue("abc");
	EXPECT_EQ(counter.count, 0);
	// The length argument keeps the embedded null character, so this string has four characters. A
	// comparison that stopped at the null would take it for the old "abc" and send no signal.
	p.setValue(std::string("abc\0", 4));   // same prefix, other length
	EXPECT_EQ(counter.count, 1);
	p = std::string("x");
	EXPECT_EQ(counter.count, 2);
	EXPECT_EQ(p.value(), "x");

	Parameter<Eigen::Vector3d> v("Color", Eigen::Vector3d(1, 2, 3));
	SignalCounter vectorCounter(v);
	v.setValue(Eigen::Vector3d(1, 2, 3));
	v.setValue(Eigen::Vector3d(1, 2, 4));
	// Only the second call counts: the first sets the vector it already holds, the second differs
	// in the last component.
	EXPECT_EQ(vectorCounter.count, 1);
}

TEST(Parameter, ConfigureTakesTheValueAndSignalsOnlyChanges)
{
	Parameter<int> p("number", 5);
	SignalCounter counter(p);

	const Properties same = blockWith("number", 5);
	p.configure(&same);
	EXPECT_EQ(counter.count, 0);

	const Properties without = blockWith("other", 9);
	p.configure(&without);
	EXPECT_EQ(p.value(), 5);
	EXPECT_EQ(counter.count, 0);

	// The key is present but its text cannot be read as an integer, which has the same effect as a
	// missing key: value kept, no signal.
	Properties unusable;
	unusable.setParam("number", std::string("not a number"));
	p.configure(&unusable);
	EXPECT_EQ(p.value(), 5);
	EXPECT_EQ(counter.count, 0);

	const Properties changed = blockWith("number", 6);
	p.configure(&changed);
	EXPECT_EQ(p.value(), 6);
	EXPECT_EQ(counter.count, 1);
	EXPECT_EQ(*p.defaultValue(), 5);   // configure never touches the default
}

TEST(Parameter, ConfigureWithoutBlockDoesNothing)
{
	Quellmar::Test::LogCapture cap;
	Owner owner;
	SignalCounter counter(owner.number);
	owner.number.configure(nullptr);
	owner.history.configure(nullptr);
	owner.configure(nullptr);
	owner.configuration(nullptr);
	owner.number.configuration(nullptr);
	EXPECT_EQ(owner.number.value(), 5);
	EXPECT_EQ(counter.count, 0);
	// A null block is a legal argument for parameter and owner alike, in both directions, and is
	// not even worth a log line.
	EXPECT_TRUE(cap.entries().empty()) << cap.dump();
}

TEST(Parameter, DeprecatedNamesAreReadWithAWarning)
{
	const std::string warning = "Using deprecated parameter name 'old1'. Please use: 'current' instead.";
	struct Case
	{
		std::vector<std::pair<std::string, int>> entries;
		int expected;
		int warnings;
		std::string warningText;
	};
	// The current name wins over any deprecated one and gives no warning. Among deprecated names
	// the order of addDeprecatedName() decides, not the order in the block: in the second case
	// old2 comes first in the block, yet old1 with the value 2 is taken.
	const Case cases[] = {
		{{{"current", 1}, {"old1", 2}}, 1, 0, ""},
		{{{"old2", 3}, {"old1", 2}}, 2, 1, warning},
		{{{"old2", 3}}, 3, 1, "Using deprecated parameter name 'old2'. Please use: 'current' instead."},
		{{{"unrelated", 4}}, 0, 0, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.expected);
		Parameter<int> p("current", 0);
		p.addDeprecatedName("old1");
		p.addDeprecatedName("old2");
		Properties block;
		for (const auto& [key, value] : c.entries)
			block.setParam(key, value);
		Quellmar::Test::LogCapture cap;
		// Starts at -1 so that a slot that never ran differs from one that ran and saw no
		// warnings. The slot notes how many warnings had been logged at the moment of the signal.
		int warningsSeenBySlot = -1;
		auto connection = p.signalValueChanged.connect([&] { warningsSeenBySlot = static_cast<int>(cap.atLeast(Log::Warning).size()); });
		p.configure(&block);
		EXPECT_EQ(p.value(), c.expected);
		EXPECT_EQ(static_cast<int>(cap.atLeast(Log::Warning).size()), c.warnings) << cap.dump();
		if (c.warnings > 0)
		{
			EXPECT_EQ(cap.count(Log::Warning, kParameterCategory, c.warningText), 1) << cap.dump();
			EXPECT_EQ(warningsSeenBySlot, 0);   // the signal comes before the warning
		}
		connection->disconnect();
	}

	// a warning the log threshold does not let through is not composed at all
	Parameter<int> p("current", 0);
	p.addDeprecatedName("old1");
	const Properties block = blockWith("old1", 8);
	// Only errors pass this capture, so the value is still taken from the old name but the log
	// stays empty.
	Quellmar::Test::LogCapture quiet(Log::Error);
	p.configure(&block);
	EXPECT_EQ(p.value(), 8);
	EXPECT_TRUE(quiet.entries().empty());
}

TEST(Parameter, ConfigurationWritesValueDefaultTypeAndAttributes)
{
	Parameter<int> p("streamInactivityTimeout", 2000);
	p.setValue(1500);
	Properties block;
	// The block already holds an old value and an old attribute under this name, so the checks
	// show that both are replaced and not merged.
	block.setParam("streamInactivityTimeout", 1);
	block.setParamAttributes("streamInactivityTimeout", std::vector<Attribute>{{"stale", "1"}});
	p.configuration(&block);
	int value = 0, def = 0;
	ASSERT_TRUE(block.param("streamInactivityTimeout", value));
	ASSERT_TRUE(block.paramDefault("streamInactivityTimeout", def));
	EXPECT_EQ(value, 1500);
	EXPECT_EQ(def, 2000);
	EXPECT_EQ(block.paramType("streamInactivityTimeout"), PropertiesDetail::None);
	// the attributes are written every time, also as an empty list
	EXPECT_TRUE(block.paramAttributes("streamInactivityTimeout").empty());

	// The attributes are set as tooltip, label, min but are read back sorted by name, as the
	// expected list below shows.
	p.setAttribute("tooltip", "Timeout after which a stream is considered inactive");
	p.setAttribute("label", "Stream inactivity timeout [ms]");
	p.setAttribute("min", "1");
	p.setParamType(8);
	p.configuration(&block);
	EXPECT_EQ(block.paramType("streamInactivityTimeout"), PropertiesDetail::Enumeration);
	EXPECT_EQ(block.paramAttributes("streamInactivityTimeout"),
		(std::vector<Attribute>{{"label", "Stream inactivity timeout [ms]"}, {"min", "1"}, {"tooltip", "Timeout after which a stream is considered inactive"}}));

	// Without a default the block gets no default entry at all, so paramDefault() returns false. A
	// default that exists but is empty is another case, tested with the optional integer.
	p.setDefaultValue(std::nullopt);
	Properties noDefault;
	p.configuration(&noDefault);
	EXPECT_FALSE(noDefault.paramDefault("streamInactivityTimeout", def));
}

TEST(Parameter, AssignmentCopiesEverythingButIdentityAndAlwaysSignals)
{
	Configurable ownerA, ownerB;
	Parameter<int> a("a", 1, &ownerA);
	Parameter<int> b("b", 2, &ownerB);
	// Name, owner and deprecated names identify the target and must survive the assignment; value,
	// default, type and attributes come from the source.
	a.addDeprecatedName("oldA");
	b.setLabel("B");
	b.setParamType(8);
	b.setDefaultValue(9);
	SignalCounter counter(a);

	a = b;
	EXPECT_EQ(counter.count, 1);
	EXPECT_EQ(a.value(), 2);
	EXPECT_EQ(*a.defaultValue(), 9);
	EXPECT_EQ(a.paramType(), PropertiesDetail::Enumeration);
	EXPECT_EQ(a.label(), "B");
	EXPECT_EQ(a.name(), "a");
	EXPECT_EQ(a.parent(), &ownerA);
	EXPECT_EQ(a.deprecatedNames(), (std::vector<std::string>{"oldA"}));

	a = b;   // equal value: still one signal
	EXPECT_EQ(counter.count, 2);
	Parameter<int>& self = a;
	// Two signals were counted before this. A third would mean that the assignment ran although
	// source and target are the same object.
	a = self;   // self-assignment does nothing
	EXPECT_EQ(counter.count, 2);
}

TEST(Parameter, CopiesOfAnOwnerCarryTheirOwnRegisteredParameters)
{
	Owner original;
	original.number.setValue(42);
	original.history.addDeprecatedName("trackingHistoryOld");
	original.history.setAttribute("values", "None, Limited, Unlimited");
	int ownerSignals = 0;
	{
		// The copy has to register its own members. If it took over the original's list, that list
		// would point into the original, and changing one object would report to the other.
		Owner copy(original);
		auto connection = copy.signalParametersChanged.connect([&] { ++ownerSignals; });
		ASSERT_EQ(copy.parameters().size(), 6u);
		EXPECT_EQ(copy.parameters()[0], &copy.number);
		EXPECT_EQ(copy.parameters()[5], &copy.colour);
		for (ParameterBase* p : copy.parameters())
			EXPECT_EQ(p->parent(), &copy);
		EXPECT_EQ(copy.number.value(), 42);
		EXPECT_EQ(copy.history.deprecatedNames(), original.history.deprecatedNames());
		EXPECT_EQ(copy.history.attribute("values"), "None, Limited, Unlimited");
		EXPECT_EQ(original.parameters().size(), 6u);
		EXPECT_EQ(original.number.parent(), &original);

		copy.number.setValue(1);
		// The change reaches the copy's owner signal once, and the original keeps 42.
		EXPECT_EQ(ownerSignals, 1);
		EXPECT_EQ(original.number.value(), 42);

		Owner assigned;
		assigned = original;   // the owner's parameters assign themselves
		// Moving an owner also yields an object with its own six registered parameters, because
		// their addresses differ from those in the source.
		Owner moved(std::move(copy));
		EXPECT_EQ(moved.parameters().size(), 6u);
		EXPECT_EQ(moved.number.parent(), &moved);
	}

	// a standalone copy of a parameter has no owner; a moved parameter takes the attributes
	Parameter<int> loose(original.number);
	EXPECT_EQ(loose.parent(), nullptr);
	EXPECT_EQ(loose.value(), 42);
	Parameter<History> movedHistory(std::move(original.history));
	EXPECT_EQ(movedHistory.attribute("values"), "None, Limited, Unlimited");
	// The attributes are moved out, so the source is left with none.
	EXPECT_TRUE(original.history.attributes().empty());
	EXPECT_EQ(movedHistory.deprecatedNames(), (std::vector<std::string>{"trackingHistoryOld"}));
}

TEST(Parameter, OptionalIntegerTreatsEmptyAsAValueOfItsOwn)
{
	Parameter<std::optional<int>> p("frameLimit", std::optional<int>());
	SignalCounter counter(p);
	p.setValue(std::nullopt);
	EXPECT_EQ(counter.count, 0);
	// Zero is a value and not the same as empty, so going from empty to 0 signals, and so does
	// going back.
	p.setValue(0);
	EXPECT_EQ(counter.count, 1);
	p.setValue(std::nullopt);
	EXPECT_EQ(counter.count, 2);

	Properties block;
	p.setValue(3);
	p.configuration(&block);
	const auto text = PropertiesIO::saveToString(block);
	const auto loaded = PropertiesIO::loadFromString(text);
	ASSERT_NE(loaded, nullptr);
	// Starts at 8, so the 3 read afterwards can only come from the loaded text.
	Parameter<std::optional<int>> q("frameLimit", std::optional<int>(8));
	q.configure(loaded.get());
	EXPECT_EQ(q.value(), std::optional<int>(3));

	Properties empty;
	p.setValue(std::nullopt);
	p.configuration(&empty);
	// The key exists with an empty value, and that overwrites the 3 in q. A missing key would have
	// left it.
	q.configure(&empty);
	EXPECT_FALSE(q.value().has_value());
	// Starts filled, so an empty result proves that the stored default was really read: it is
	// present, and its content is empty.
	std::optional<int> def = 1;
	ASSERT_TRUE(empty.paramDefault("frameLimit", def));
	EXPECT_FALSE(def.has_value());
}

TEST(Parameter, WideUnsignedValuesKeepEveryBit)
{
	Parameter<unsigned long long> p("bytes", 0ULL);
	// With 64 bits this is 18446744073709551614, too large for a signed integer and not exact as a
	// double, which would round it to 2^64. The round trip through text succeeds only if neither
	// type stands in between.
	p.setValue(std::numeric_limits<unsigned long long>::max() - 1);
	Properties block;
	p.configuration(&block);
	const auto loaded = PropertiesIO::loadFromString(PropertiesIO::saveToString(block));
	ASSERT_NE(loaded, nullptr);
	Parameter<unsigned long long> q("bytes", 1ULL);
	q.configure(loaded.get());
	EXPECT_EQ(q.value(), std::numeric_limits<unsigned long long>::max() - 1);

	Parameter<unsigned long> limit("numberOfDataToKeepLimit", 0);
	// A negative number must not wrap round to a huge unsigned limit; it is refused and the 0
	// stays.
	const Properties negative = blockWith("numberOfDataToKeepLimit", -1);
	limit.configure(&negative);
	EXPECT_EQ(limit.value(), 0ul);
}

TEST(Parameter, EnumerationsTravelAsIntegers)
{
	Parameter<Indicator> p("trackingStreamIndicator", Indicator::CoordinateSystem);
	p.setLabel("Tracking Stream Pose Indicator in 3D View");
	p.setParamType(8);
	p.setAttribute("values", "None, Camera Cone, Coordinate System");
	Properties block;
	p.configuration(&block);
	const PropertiesDetail::Param* written = block.findParam("trackingStreamIndicator");
	ASSERT_NE(written, nullptr);
	// The block stores a plain integer and knows nothing of the enumeration type, so
	// CoordinateSystem is written as 2 and an incoming 1 is turned back into CameraCone.
	EXPECT_EQ(written->value.type(), PropertiesDetail::ValueType::Int);
	EXPECT_EQ(written->value, PropertiesDetail::Value(2));
	EXPECT_EQ(*written->defaultValue, PropertiesDetail::Value(2));
	EXPECT_EQ(written->type, PropertiesDetail::Enumeration);

	SignalCounter counter(p);
	const Properties cone = blockWith("trackingStreamIndicator", 1);
	p.configure(&cone);
	EXPECT_EQ(p.value(), Indicator::CameraCone);
	EXPECT_EQ(counter.count, 1);
}

TEST(Parameter, EnumerationOutsideItsValuesKeepsTheValueWithAWarning)
{
	// the range comes from the specialisation, the "keys" or "values" attributes, or the underlying type
	Parameter<History> history("trackingStreamHistory", History::Limited);
	Parameter<Indicator> indicator("trackingStreamIndicator", Indicator::CameraCone);
	// Three names without keys stand for the values 0, 1 and 2, so 3 is refused.
	indicator.setAttribute("values", "None, Camera Cone, Coordinate System");
	Parameter<Sparse> sparse("modality", Sparse::XRay);
	sparse.setAttribute("values", "None, X-Ray, Ultrasound");
	// The keys take precedence over the names. Counting the three names would allow 0 to 2,
	// accepting the unused 2 and refusing the valid 4.
	sparse.setAttribute("keys", "0, 1, 4");
	Parameter<Small> small("small", Small::A);

	struct Case
	{
		// A base pointer lets parameters of different enumeration types share one table; the test
		// reads their values through configuration().
		ParameterBase* parameter;
		int value;
		bool taken;
	};
	const Case cases[] = {
		{&history, 2, true}, {&history, 3, false}, {&history, -1, false},
		{&indicator, 2, true}, {&indicator, 3, false},
		{&sparse, 4, true}, {&sparse, 2, false},
		{&small, 200, true}, {&small, 256, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.parameter->name() + " " + std::to_string(c.value));
		Properties block = blockWith(c.parameter->name(), c.value);
		// A snapshot of value, default, type and attributes, compared as a whole after a refused
		// input to show that nothing was altered.
		Properties before;
		c.parameter->configuration(&before);
		int changes = 0;
		auto connection = c.parameter->signalValueChanged.connect([&] { ++changes; });
		Quellmar::Test::LogCapture cap;
		c.parameter->configure(&block);
		Properties after;
		c.parameter->configuration(&after);
		int written = 0;
		ASSERT_TRUE(after.param(c.parameter->name(), written));
		if (c.taken)
		{
			EXPECT_EQ(written, c.value);
			EXPECT_TRUE(cap.entries().empty()) << cap.dump();
		}
		else
		{
			EXPECT_EQ(after, before);
			EXPECT_EQ(changes, 0);
			const auto warnings = cap.atLeast(Log::Warning);
			ASSERT_EQ(warnings.size(), 1u) << cap.dump();
			EXPECT_EQ(warnings[0].category, kParameterCategory);
			// The wording is left open, but the warning has to contain the refused number.
			EXPECT_NE(warnings[0].message.find(std::to_string(c.value)), std::string::npos) << warnings[0].message;
		}
		connection->disconnect();
	}
}

TEST(Configurable, ConfigureAndConfigurationVisitTheRegisteredParametersInOrder)
{
	Owner owner;
	Properties block("settings");
	owner.configuration(&block);
	EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"number", "text", "history", "optional", "numberOfDataToKeepLimit", "Color"}));

	Parameter<int> extra("extra", 1, &owner);
	// Unregistering also clears the parameter's parent, so the "extra" entry in the input below no
	// longer reaches it.
	owner.unregisterParameter(&extra);
	EXPECT_EQ(extra.parent(), nullptr);
	owner.unregisterParameter(&extra);   // unknown: ignored
	// A null pointer is not added to the list, otherwise the later count of five would be wrong.
	owner.registerParameter(nullptr);

	Properties input;
	input.setParam("number", 7);
	input.setParam("text", std::string("hello"));
	input.setParam("history", 0);
	input.setParam("Color", Eigen::Vector3d(1, 0, 0));
	input.setParam("extra", 9);
	int changes = 0;
	auto connection = owner.signalParametersChanged.connect([&] { ++changes; });
	owner.configure(&input);
	EXPECT_EQ(owner.number.value(), 7);
	EXPECT_EQ(owner.text.value(), "hello");
	EXPECT_EQ(owner.history.value(), History::None);
	EXPECT_EQ(owner.colour.value(), Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(extra.value(), 1);
	// One signal per changed parameter: number, text, history and Color. The optional and the
	// limit have no entry in the input and stay silent.
	EXPECT_EQ(changes, 4);

	owner.configureDefaults();
	EXPECT_EQ(owner.number.value(), 5);
	EXPECT_EQ(owner.text.value(), "");
	EXPECT_EQ(owner.history.value(), History::Limited);
	EXPECT_EQ(owner.colour.value(), Eigen::Vector3d(0.25, 0.41, 0.95));
	// The same four go back to their defaults, so 4 + 4 = 8; the other two already hold theirs.
	EXPECT_EQ(changes, 8);

	// a registered parameter that moves to another owner leaves the first
	Configurable other;
	other.registerParameter(&owner.number);
	EXPECT_EQ(owner.number.parent(), &other);
	EXPECT_EQ(owner.parameters().size(), 5u);
	owner.number.setValue(11);
	// The number now reports to the other owner, so its change to 11 leaves this counter at 8.
	EXPECT_EQ(changes, 8);
	other.unregisterParameter(&owner.number);
	owner.registerParameter(&owner.number);
	// Registering again appends at the end: the number was first and is now last.
	EXPECT_EQ(owner.parameters().back(), &owner.number);
	EXPECT_EQ(owner.parameter("number"), &owner.number);
	EXPECT_EQ(owner.parameter("absent"), nullptr);
	connection->disconnect();
}

TEST(Configurable, ParametersAndOwnersMayGoInEitherOrder)
{
	auto owner = std::make_unique<Configurable>();
	auto p = std::make_unique<Parameter<int>>("p", 1, owner.get());
	auto q = std::make_unique<Parameter<int>>("q", 2, owner.get());
	// A parameter that goes first takes itself off the owner's list, which would otherwise keep a
	// dangling pointer.
	p.reset();
	EXPECT_EQ(owner->parameters(), (std::vector<ParameterBase*>{q.get()}));
	// An owner that goes first clears the parent of the parameters still registered, so q can be
	// used and destroyed on its own afterwards.
	owner.reset();
	EXPECT_EQ(q->parent(), nullptr);
	q->setValue(3);   // no forwarding to the gone owner
	EXPECT_EQ(q->value(), 3);
}
