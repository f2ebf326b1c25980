#include "host/image/DisplayOptions3d.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/SignalConnection.h"

namespace Quellmar
{
	namespace
	{
		// Stored image sets bring their display options back.
		[[maybe_unused]] const bool g_registered =
			DataComponentFactory::get().registerComponent("DisplayOptions3d", [] { return std::make_unique<DisplayOptions3d>(); });
	}

	DisplayOptions3d::DisplayOptions3d()
	{
		connectForward();
	}

	DisplayOptions3d::DisplayOptions3d(Data* parent)
		: m_parent(parent)
	{
		connectForward();
	}

	DisplayOptions3d::DisplayOptions3d(const DisplayOptions3d& other)
		: DataComponent<DisplayOptions3d>(other)
		, DataComponentWithParentInterface()
		, visible(other.visible)
		, opacity(other.opacity)
		, window(other.window)
		, level(other.level)
		, interpolation(other.interpolation)
	{
		connectForward();
	}

	DisplayOptions3d& DisplayOptions3d::operator=(const DisplayOptions3d& other)
	{
		takeSettingsFrom(other);
		return *this;
	}

	DisplayOptions3d::~DisplayOptions3d()
	{
		if (m_forward)
			m_forward->disconnect();
	}

	std::string DisplayOptions3d::id() const
	{
		return "DisplayOptions3d";
	}

	void DisplayOptions3d::setParentData(Data* parent)
	{
		m_parent = parent;
	}

	void DisplayOptions3d::takeSettingsFrom(const DisplayOptions3d& other)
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

	bool DisplayOptions3d::operator==(const DisplayOptions3d& other) const
	{
		return visible.value() == other.visible.value() && opacity.value() == other.opacity.value() && window.value() == other.window.value() &&
			level.value() == other.level.value() && interpolation.value() == other.interpolation.value();
	}

	void DisplayOptions3d::connectForward()
	{
		m_forward = signalParametersChanged.connect([this] { onParameterChanged(); });
	}

	void DisplayOptions3d::onParameterChanged()
	{
		if (m_grouping > 0)
			m_changedWhileGrouping = true;
		else
			signalChanged.emitSignal(this);
	}
}
