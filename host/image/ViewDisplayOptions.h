#pragma once

#include "host/core/DataComponent.h"
#include "host/core/DataComponentWithParentInterface.h"
#include "host/core/Parameter.h"
#include "host/core/SignalConnection.h"
#include "host/core/SignalImpl.h"

#include <memory>
#include <string>

namespace Quellmar
{
	class Data;

	/// How a data object is drawn in one kind of view (`Derived` names the kind and its
	/// component id): visibility, opacity, the intensity window and the interpolation between
	/// pixels. Kept in the data object's component list.
	///
	/// Window and level are fractions of the pixel type's value range (window 1 and level 0.5
	/// show the whole range). Every change of an option is announced on `signalChanged`, which
	/// carries the options object; taking over the settings of another object (`takeSettingsFrom`,
	/// assignment) announces at most one change. Used on the GUI thread; no locking.
	template <class Derived>
	class ViewDisplayOptions
		: public DataComponent<Derived>
		, public DataComponentWithParentInterface
	{
	public:
		ViewDisplayOptions() { connectForward(); }
		/// Options of `parent` (the list it joins hands the parent over again).
		explicit ViewDisplayOptions(Data* parent)
			: m_parent(parent)
		{
			connectForward();
		}
		/// Copies the options; the copy has no parent and no connections.
		ViewDisplayOptions(const ViewDisplayOptions& other)
			: DataComponent<Derived>(other)
			, DataComponentWithParentInterface()
			, visible(other.visible)
			, opacity(other.opacity)
			, window(other.window)
			, level(other.level)
			, interpolation(other.interpolation)
		{
			connectForward();
		}
		/// Takes over the options of `other` (as `takeSettingsFrom`); the parent stays.
		ViewDisplayOptions& operator=(const ViewDisplayOptions& other)
		{
			takeSettingsFrom(static_cast<const Derived&>(other));
			return *this;
		}
		~ViewDisplayOptions() override
		{
			if (m_forward)
				m_forward->disconnect();
		}

		void setParentData(Data* parent) override { m_parent = parent; }
		/// The data object the options belong to, or null.
		Data* parentData() const { return m_parent; }

		/// Takes over the display settings of `other` (its parent and connections stay its own).
		/// Emits `signalChanged` once when any setting changed. Taking over one's own settings
		/// does nothing.
		virtual void takeSettingsFrom(const Derived& other)
		{
			if (static_cast<const ViewDisplayOptions*>(&other) == this)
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
				signalChanged.emitSignal(static_cast<Derived*>(this));
		}

		/// Equal when every option is equal.
		bool operator==(const Derived& other) const
		{
			return visible.value() == other.visible.value() && opacity.value() == other.opacity.value() &&
				window.value() == other.window.value() && level.value() == other.level.value() &&
				interpolation.value() == other.interpolation.value();
		}
		bool operator!=(const Derived& other) const { return !(*this == other); }

		/// The data is drawn.
		Parameter<bool> visible{"visible", true, this};
		/// 0 (transparent) to 1 (opaque).
		Parameter<double> opacity{"opacity", 1.0, this};
		/// Width of the intensity window, as a fraction of the value range.
		Parameter<double> window{"window", 1.0, this};
		/// Centre of the intensity window, as a fraction of the value range.
		Parameter<double> level{"level", 0.5, this};
		/// Linear interpolation between pixels (else nearest neighbour).
		Parameter<bool> interpolation{"interpolation", true, this};

		/// An option changed; carries this object.
		SignalImpl<false, Derived*> signalChanged;

	private:
		void connectForward()
		{
			m_forward = this->signalParametersChanged.connect([this] {
				if (m_grouping > 0)
					m_changedWhileGrouping = true;
				else
					signalChanged.emitSignal(static_cast<Derived*>(this));
			});
		}

		std::shared_ptr<SignalConnection> m_forward;
		Data* m_parent = nullptr;
		/// While above zero, changes are collected and announced once at the end.
		int m_grouping = 0;
		bool m_changedWhileGrouping = false;
	};
}
