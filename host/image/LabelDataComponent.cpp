/*
 * Maps label values to a name, colour and visibility, and converts that map to and from "Label"
 * property blocks. Colour lookups consult the map first and the palette second. Assignment and
 * `configure` signal only when the map really differs, whereas `setLabel` signals on each call,
 * even for an equal entry.
 */
#include "host/image/LabelDataComponent.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/Properties.h"

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		// Exists for its initialiser, which registers the factory function during static
		// initialisation. The name must stay equal to what `id` returns.
		[[maybe_unused]] const bool kLabelDataComponentRegistered =
			DataComponentFactory::get().registerComponent("LabelDataComponent", [] { return std::make_unique<LabelDataComponent>(); });
	}

	LabelDataComponent::LabelDataComponent(Data* parent)
		: m_parent(parent)
	{
	}

	// Copies the labels only. The parent stays null until `setParentData` is called, and listeners
	// of the other object's signal are not carried over.
	LabelDataComponent::LabelDataComponent(const LabelDataComponent& other)
		: DataComponent<LabelDataComponent>(other)
		, DataComponentWithParentInterface()
		, m_labels(other.m_labels)
	{
	}

	LabelDataComponent& LabelDataComponent::operator=(const LabelDataComponent& other)
	{
		if (this != &other && m_labels != other.m_labels)
		{
			m_labels = other.m_labels;
			signalChanged.emitSignal(this);
		}
		return *this;
	}

	std::string LabelDataComponent::id() const { return "LabelDataComponent"; }

	void LabelDataComponent::configure(const Properties* p)
	{
		if (!p)
			return;
		// Built apart from `m_labels` so the two can be compared. The result replaces the old
		// labels instead of merging with them.
		std::map<int, Label> labels;
		for (const Properties* block : p->subPropertiesAll("Label"))
		{
			int value = 0;
			if (!block->param("value", value))
				continue;
			Label label;
			block->param("name", label.name);
			Eigen::Vector4i color(255, 255, 255, 255);
			block->param("color", color);
			// Without the clamp the narrowing cast would wrap: 300 would become 44 instead of 255.
			for (int i = 0; i < 4; ++i)
				label.color[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp(color[i], 0, 255));
			block->param("visible", label.visible);
			// When two blocks carry the same value, the later one wins.
			labels[value] = label;
		}
		if (labels != m_labels)
		{
			m_labels = std::move(labels);
			signalChanged.emitSignal(this);
		}
	}

	void LabelDataComponent::configuration(Properties* p) const
	{
		if (!p)
			return;
		for (const auto& [value, label] : m_labels)
		{
			Properties* block = p->addSubProperties("Label");
			block->setParam("value", value);
			block->setParam("name", label.name);
			block->setParam("color", Eigen::Vector4i(label.color[0], label.color[1], label.color[2], label.color[3]));
			block->setParam("visible", label.visible);
		}
	}

	void LabelDataComponent::setLabel(int value, const Label& label)
	{
		m_labels[value] = label;
		signalChanged.emitSignal(this);
	}

	bool LabelDataComponent::removeLabel(int value)
	{
		if (m_labels.erase(value) == 0)
			return false;
		signalChanged.emitSignal(this);
		return true;
	}

	LabelDataComponent::Rgba LabelDataComponent::colorOf(int value) const
	{
		const auto it = m_labels.find(value);
		// A hidden entry yields transparent instead of falling back to the palette.
		if (it != m_labels.end())
			return it->second.visible ? it->second.color : Rgba{{0, 0, 0, 0}};
		return paletteColor(value);
	}

	LabelDataComponent::Rgba LabelDataComponent::paletteColor(int value)
	{
		if (value == 0)
			return {{0, 0, 0, 0}};
		static const Rgba palette[] = {{{230, 25, 75, 255}}, {{60, 180, 75, 255}}, {{255, 225, 25, 255}}, {{0, 130, 200, 255}},
			{{245, 130, 48, 255}}, {{145, 30, 180, 255}}, {{70, 240, 240, 255}}, {{240, 50, 230, 255}}};
		const int n = static_cast<int>(sizeof(palette) / sizeof(palette[0]));
		// The remainder of a negative number is negative in C++, hence the second step. Values 1
		// and 9 both give index 0; value -1 gives -2, then 6.
		return palette[((value - 1) % n + n) % n];
	}
}
