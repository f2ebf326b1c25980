#pragma once

#include "host/core/AlignedBox.h"
#include "host/core/DataComponent.h"
#include "host/core/Parameter.h"
#include "host/core/SignalImpl.h"
#include "host/core/SignalReceiver.h"
#include "host/gui/ViewObject.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class Properties;
	class TrackingSequence;

	/// Draws a tracking sequence in the 3D views: the path of its positions (calibrated, then
	/// moved by the sequence's own matrix, the registration) as a polyline, and at the focused
	/// sample a pose indicator: a camera cone or a coordinate triad. Other views draw nothing.
	///
	/// What and how is drawn comes from `DisplayOptions`: the renderer's own, or options of
	/// someone else set with `setCustomDisplayOptions` (the renderer only points at them).
	///
	/// The renderer does not own the sequence. Changes of the sequence (samples, calibration,
	/// focus, registration) may be announced on any thread: they only mark the drawn geometry as
	/// out of date, and the next paint reads the sequence again. Everything else runs on the GUI
	/// thread. A sequence destroyed before its renderer leaves it drawing nothing.
	class GlTrackingSequence
		: public GUI::ViewObject
		, public SignalReceiver
	{
	public:
		/// The pose indicator. Stored as an integer.
		enum IndicatorType
		{
			None = 0,               ///< no indicator
			CameraCone = 1,         ///< a pyramid with its apex at the position, opening along +z
			CoordinateSystem = 2    ///< the three axes (x red, y green, z blue)
		};

		/// Where indicators are drawn. Stored as an integer.
		enum IndicatorVisibility
		{
			FocusedSample = 0,   ///< at the focused sample only
			EverySample = 1      ///< at every drawn sample (thinned out to at most `maxIndicators`)
		};

		/// How the path is coloured. Stored as an integer.
		enum ColorOptions
		{
			UniformColor = 0,   ///< in the indicator colour
			QualityColor = 1,   ///< from red (quality 0) to green (quality 1) per segment
			TimeColor = 2       ///< from dark (oldest) to the indicator colour (newest)
		};

		/// Most indicators drawn with `EverySample`.
		static constexpr int maxIndicators = 50;
		/// Edge length of an indicator of scale 1, in world units.
		static constexpr double indicatorBaseSize = 20.0;

		/// How a tracking sequence is drawn (defined below).
		class DisplayOptions;

		/// A renderer of `sequence`, drawn with its own default options.
		explicit GlTrackingSequence(TrackingSequence& sequence);
		~GlTrackingSequence() override;
		GlTrackingSequence(const GlTrackingSequence&) = delete;
		GlTrackingSequence& operator=(const GlTrackingSequence&) = delete;

		/// The drawn sequence; null once it was destroyed.
		TrackingSequence* trackingSequence() const { return m_sequence; }

		/// Draws with `options` (not owned; they must outlive the renderer or announce their
		/// destruction), or with the own options again for null.
		void setCustomDisplayOptions(DisplayOptions* options);
		/// The custom options, or null.
		DisplayOptions* customDisplayOptions() const { return m_custom; }
		/// The options in use: the custom ones when set, else the own ones.
		DisplayOptions& displayOptions() { return m_custom ? *m_custom : *m_own; }
		const DisplayOptions& displayOptions() const { return m_custom ? *m_custom : *m_own; }
		/// The renderer's own options.
		DisplayOptions& ownDisplayOptions() { return *m_own; }

		/// True when the drawn geometry must be read from the sequence again before the next
		/// paint; `setNeedsUpdate(true)` asks for that (a renderer just added to a view).
		bool needsUpdate() const { return m_dirty.load(); }
		void setNeedsUpdate(bool needed) { m_dirty.store(needed); }

		/// The positions of the path in world coordinates, in drawing order (as the next paint
		/// draws them).
		std::vector<Eigen::Vector3d> pathPoints() const;
		/// The world poses at which indicators are drawn (none with indicator type `None`).
		std::vector<Eigen::Matrix4d> indicatorPoses() const;
		/// Number of times the geometry was read from the sequence.
		int rebuildCount() const { return m_rebuilds; }

		void paint(QPainter& painter, const GUI::View& view) const override;
		Geometry::AlignedBox bounds() const override;

	private:
		struct Drawing
		{
			std::vector<Eigen::Vector3d> points;
			std::vector<double> qualities;
			std::vector<Eigen::Matrix4d> indicators;
		};
		void watchOptions();
		void onSequenceDeleted();
		/// Reads the geometry when out of date.
		const Drawing& geometry() const;

		TrackingSequence* m_sequence;
		std::unique_ptr<DisplayOptions> m_own;
		DisplayOptions* m_custom = nullptr;
		std::shared_ptr<SignalConnection> m_optionsChanged;
		std::shared_ptr<SignalConnection> m_optionsDestroyed;
		mutable std::atomic<bool> m_dirty{true};
		mutable Drawing m_geometry;
		mutable int m_rebuilds = 0;
	};

	template <>
	struct ParameterEnumRange<GlTrackingSequence::IndicatorType> : ParameterEnumRangeOf<0, 2>
	{
	};
	template <>
	struct ParameterEnumRange<GlTrackingSequence::IndicatorVisibility> : ParameterEnumRangeOf<0, 1>
	{
	};
	template <>
	struct ParameterEnumRange<GlTrackingSequence::ColorOptions> : ParameterEnumRangeOf<0, 2>
	{
	};

	/// How a tracking sequence is drawn. A data component (id "GlTrackingSequenceDisplayOptions")
	/// whose eight parameters are, in this order: "showZeroQuality" (bool, true), "medianSkip"
	/// (bool, false), "indicatorType" (0), "indicatorVisibility" (0), "indicatorScale" (1.0),
	/// "indicatorColor" (red, green, blue from 0 to 1: 0.25, 0.41, 0.95), "lineWidth" (1.0),
	/// "colorOption" (0).
	///
	/// `configure` refuses, each with a logged error naming the key, values of the wrong
	/// type, enumeration values out of range and numbers that are not finite (and a scale or
	/// line width below 0); the other keys of the block are read. Used on the GUI thread.
	class GlTrackingSequence::DisplayOptions : public DataComponent<GlTrackingSequence::DisplayOptions>
	{
	public:
		DisplayOptions();
		/// Copies every value and attribute; no connections.
		DisplayOptions(const DisplayOptions& other);
		/// Assigns every parameter in order (each announces the assignment).
		DisplayOptions& operator=(const DisplayOptions& other);
		/// Announces `signalDestroyed` first.
		~DisplayOptions() override;

		/// "GlTrackingSequenceDisplayOptions"
		std::string id() const override;

		void configure(const Properties* properties) override;

		/// Equal when all eight values are equal.
		bool operator==(const DisplayOptions& other) const;
		bool operator!=(const DisplayOptions& other) const { return !(*this == other); }

		Parameter<bool> showZeroQuality{"showZeroQuality", true, this};
		/// The path runs through the median of every three neighbouring positions (single
		/// outliers vanish).
		Parameter<bool> medianSkip{"medianSkip", false, this};
		Parameter<GlTrackingSequence::IndicatorType> indicatorType{"indicatorType", GlTrackingSequence::None, this};
		Parameter<GlTrackingSequence::IndicatorVisibility> indicatorVisibility{"indicatorVisibility", GlTrackingSequence::FocusedSample, this};
		Parameter<double> indicatorScale{"indicatorScale", 1.0, this};
		Parameter<Eigen::Vector3d> indicatorColor{"indicatorColor", Eigen::Vector3d(0.25, 0.41, 0.95), this};
		Parameter<double> lineWidth{"lineWidth", 1.0, this};
		Parameter<GlTrackingSequence::ColorOptions> colorOption{"colorOption", GlTrackingSequence::UniformColor, this};

		/// The options are being destroyed (those pointing at them let go).
		SignalImpl<false> signalDestroyed;

	private:
		void setAttributes();
	};
}
