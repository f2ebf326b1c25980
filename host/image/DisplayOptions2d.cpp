#include "host/image/DisplayOptions2d.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/SignalConnection.h"

namespace Quellmar
{
	namespace
	{
		// Stored image sets bring their display options back.
		[[maybe_unused]] const bool g_registered =
			DataComponentFactory::get().registerComponent("DisplayOptions2d", [] { return std::make_unique<DisplayOptions2d>(); });
	}

	DisplayOptions2d::DisplayOptions2d()
	{
		connectForward();
	}

	DisplayOptions2d::DisplayOptions2d(Data* parent)
		: m_parent(parent)
	{
		connectForward();
	}

	DisplayOptions2d::DisplayOptions2d(const DisplayOptions2d& other)
		: DataComponent<DisplayOptions2d>(other)
		, DataComponentWithParentInterface()
		, visible(other.visible)
		, opacity(other.opacity)
		, window(other.window)
		, level(other.level)
		, interpolation(other.interpolation)
	{
		connectForward();
	}

	DisplayOptions2d& DisplayOptions2d::operator=(const DisplayOptions2d& other)
	{
		takeSettingsFrom(other);
		return *this;
	}

	DisplayOptions2d::~DisplayOptions2d()
	{
		if (m_forward)
			m_forward->disconnect();
	}

	std::string DisplayOptions2d::id() const
	{
		return "DisplayOptions2d";
	}

	void DisplayOptions2d::setParentData(Data* parent)
	{
		m_parent = parent;
	}

	void DisplayOptions2d::takeSettingsFrom(const DisplayOptions2d& other)
	{
		if (&other == this)
			return;
		++m_grouping;
		visible.setValue(other.visible.value());
		opacity.setValue(other.opacity.value());
		window.setValue(other.window.value());
		level.setValue(other.level.value());
		interpolation.setValue(other.interpolation.value());
		const bool changed = m_changedWhileGrouping;
		if (--m_grouping == 0)
			m_changedWhileGrouping = false;
		if (changed && m_grouping == 0)
			signalChanged.emitSignal(this);
	}

	bool DisplayOptions2d::operator==(const DisplayOptions2d& other) const
	{
		return visible.value() == other.visible.value() && opacity.value() == other.opacity.value() && window.value() == other.window.value() &&
			level.value() == other.level.value() && interpolation.value() == other.interpolation.value();
	}

	void DisplayOptions2d::connectForward()
	{
		m_forward = signalParametersChanged.connect([this] { onParameterChanged(); });
	}

	void DisplayOptions2d::onParameterChanged()
	{
		if (m_grouping > 0)
			m_changedWhileGrouping = true;
		else
			signalChanged.emitSignal(this);
	}
}
