#pragma once

#include "host/core/DataComponent.h"
#include "host/core/DataComponentWithParentInterface.h"
#include "host/core/SignalImpl.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace Quellmar
{
	class Data;

	/// The labels of a label map (an image set of modality "label"): a name and a colour per
	/// label value. Values without an entry get a colour of a fixed palette; value 0 is the
	/// background and transparent unless it has an entry. Kept in the label map's component
	/// list; used on the GUI thread.
	class LabelDataComponent
		: public DataComponent<LabelDataComponent>
		, public DataComponentWithParentInterface
	{
	public:
		/// Red, green, blue, alpha.
		using Rgba = std::array<std::uint8_t, 4>;

		struct Label
		{
			std::string name;
			Rgba color{{255, 255, 255, 255}};
			bool visible = true;
			bool operator==(const Label& other) const { return name == other.name && color == other.color && visible == other.visible; }
		};

		LabelDataComponent() = default;
		explicit LabelDataComponent(Data* parent);
		LabelDataComponent(const LabelDataComponent& other);
		LabelDataComponent& operator=(const LabelDataComponent& other);

		/// "LabelDataComponent"
		std::string id() const override;
		void setParentData(Data* parent) override { m_parent = parent; }
		Data* parentData() const { return m_parent; }

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// The entries set so far, by value.
		const std::map<int, Label>& labels() const { return m_labels; }
		/// Sets (or replaces) the entry of a value and announces the change.
		void setLabel(int value, const Label& label);
		/// Removes the entry of a value (it falls back to the palette); false when it had none.
		bool removeLabel(int value);

		/// The colour a pixel of this value is drawn in (alpha 0: not drawn).
		Rgba colorOf(int value) const;
		/// The palette colour of a value without an entry.
		static Rgba paletteColor(int value);

		bool operator==(const LabelDataComponent& other) const { return m_labels == other.m_labels; }

		/// The labels changed; carries this object.
		SignalImpl<false, LabelDataComponent*> signalChanged;

	private:
		std::map<int, Label> m_labels;
		Data* m_parent = nullptr;
	};
}
