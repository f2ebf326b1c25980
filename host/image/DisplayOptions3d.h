#pragma once

#include "host/core/DataComponent.h"
#include "host/core/DataComponentWithParentInterface.h"
#include "host/core/Parameter.h"
#include "host/core/SignalImpl.h"

#include <memory>
#include <string>

namespace Quellmar
{
	class Data;
	class SignalConnection;

	/// How a data object is drawn in the 3D views (as its volume slices): visibility, opacity, the intensity window and
	/// the interpolation between pixels. Kept in the data object's component list.
	///
	/// Window and level are fractions of the pixel type's value range (window 1 and level 0.5
	/// show the whole range). Every change of an option is announced on `signalChanged`, which
	/// carries the options object; taking over the settings of another object (`takeSettingsFrom`,
	/// assignment) announces at most one change. Used on the GUI thread; no locking.
	class DisplayOptions3d
		: public DataComponent<DisplayOptions3d>
		, public DataComponentWithParentInterface
	{
	public:
		DisplayOptions3d();
		/// Options of `parent` (the list it joins hands the parent over again).
		explicit DisplayOptions3d(Data* parent);
		/// Copies the options; the copy has no parent and no connections.
		DisplayOptions3d(const DisplayOptions3d& other);
		/// Takes over the options of `other` (as `takeSettingsFrom`); the parent stays.
		DisplayOptions3d& operator=(const DisplayOptions3d& other);
		~DisplayOptions3d() override;

		/// "DisplayOptions3d"
		std::string id() const override;

		void setParentData(Data* parent) override;
		/// The data object the options belong to, or null.
		Data* parentData() const { return m_parent; }

		/// Takes over the display settings of `other` (its parent and connections stay its own).
		/// Emits `signalChanged` once when any setting changed. Taking over one's own settings
		/// does nothing.
		virtual void takeSettingsFrom(const DisplayOptions3d& other);

		/// Equal when every option is equal.
		bool operator==(const DisplayOptions3d& other) const;
		bool operator!=(const DisplayOptions3d& other) const { return !(*this == other); }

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
		SignalImpl<false, DisplayOptions3d*> signalChanged;

	private:
		void connectForward();
		void onParameterChanged();

		std::shared_ptr<SignalConnection> m_forward;
		Data* m_parent = nullptr;
		/// While above zero, changes are collected and announced once at the end.
		int m_grouping = 0;
		bool m_changedWhileGrouping = false;
	};
}
