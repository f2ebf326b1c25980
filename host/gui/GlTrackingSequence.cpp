/*
 * Draws a tracking sequence in a 3D view as a path through its sample positions, with optional
 * pose indicators. Signals of the sequence and of the display options in use only mark the drawing
 * as out of date; geometry() rebuilds it when paint, bounds or one of the getters next needs it.
 * The cached drawing holds world coordinates, while projection, colours and line width are applied
 * at each paint. Custom options can replace the own ones, and the renderer returns to its own when
 * the custom ones are destroyed.
 */
#include "host/gui/GlTrackingSequence.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gui/ImageView3D.h"
#include "host/tracking/TrackingSequence.h"

#include <Eigen/Geometry>

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace Quellmar
{
	namespace
	{
		const char* const kGlTrackingSequenceCategory = "GlTrackingSequence";

		// Scales the colour and clamps each channel to 0 to 1, the range QColor::fromRgbF accepts;
		// a non-finite channel becomes 0.
		QColor colorOf(const Eigen::Vector3d& rgb, double factor = 1.0)
		{
			const auto channel = [factor](double v) { return std::isfinite(v) ? std::clamp(v * factor, 0.0, 1.0) : 0.0; };
			return QColor::fromRgbF(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
		}

		// Goes from red at quality 0 to green at 1; 0.25 gives red 0.75 and green 0.25. A
		// non-finite quality is drawn like 0.
		QColor qualityColor(double quality)
		{
			const double q = std::isfinite(quality) ? std::clamp(quality, 0.0, 1.0) : 0.0;
			return QColor::fromRgbF(1.0 - q, q, 0.15);
		}

		// Limits c to the interval between a and b: for 2, 9 and 4 it takes min(9, 4) = 4, then
		// max(2, 4) = 4.
		double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

		/// Refuses a key of the block whose value is unusable; true when the key is absent or usable.
		template <typename T, typename Check>
		bool check(const Properties& block, const std::string& key, const char* what, Check valid)
		{
			if (!block.hasParam(key))
				return true;
			T value{};
			if (!block.param(key, value))
			{
				QLM_LOG_ERROR(kGlTrackingSequenceCategory, "Refusing the value of '" + key + "': it is not " + what + ".");
				return false;
			}
			if (!valid(value))
			{
				QLM_LOG_ERROR(kGlTrackingSequenceCategory, "Refusing the value of '" + key + "': it is not " + what + ".");
				return false;
			}
			return true;
		}
	}

	// --- display options ---

	GlTrackingSequence::DisplayOptions::DisplayOptions() { setAttributes(); }

	GlTrackingSequence::DisplayOptions::DisplayOptions(const DisplayOptions& other) = default;

	GlTrackingSequence::DisplayOptions& GlTrackingSequence::DisplayOptions::operator=(const DisplayOptions& other) = default;

	// Emitted in the destructor body, while the option members still exist, so a renderer using
	// these options can let go of them.
	GlTrackingSequence::DisplayOptions::~DisplayOptions() { signalDestroyed.emitSignal(); }

	std::string GlTrackingSequence::DisplayOptions::id() const { return "GlTrackingSequenceDisplayOptions"; }

	// The entries of each "values" list stand for the numbers from 0 up, so their count has to
	// agree with the ranges that configure accepts.
	void GlTrackingSequence::DisplayOptions::setAttributes()
	{
		showZeroQuality.setLabel("Show samples of zero quality");
		medianSkip.setLabel("Median filter");
		indicatorType.setLabel("Indicator");
		indicatorType.setAttribute("values", "None, Camera Cone, Coordinate System");
		indicatorVisibility.setLabel("Indicator visibility");
		indicatorVisibility.setAttribute("values", "Focused sample, Every sample");
		indicatorScale.setLabel("Indicator scale");
		indicatorScale.setAttribute("min", "0");
		indicatorColor.setLabel("Indicator color");
		lineWidth.setLabel("Line width");
		lineWidth.setAttribute("min", "0");
		colorOption.setLabel("Path color");
		colorOption.setAttribute("values", "Uniform, Quality, Time");
	}

	// Works on a copy of the block and removes each unusable key before the base class reads it.
	// One bad value is thus logged and left out while the others still apply, and the caller's
	// block stays unchanged.
	void GlTrackingSequence::DisplayOptions::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Properties block(*properties);
		const auto drop = [&block](const std::string& key, bool usable) {
			if (!usable)
				block.removeParam(key);
		};
		const auto anyBool = [](bool) { return true; };
		const auto range = [](long long last) { return [last](long long v) { return v >= 0 && v <= last; }; };
		const auto finiteNonNegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
		drop("showZeroQuality", check<bool>(block, "showZeroQuality", "a boolean", anyBool));
		drop("medianSkip", check<bool>(block, "medianSkip", "a boolean", anyBool));
		drop("indicatorType", check<long long>(block, "indicatorType", "an indicator type (0 to 2)", range(2)));
		drop("indicatorVisibility", check<long long>(block, "indicatorVisibility", "an indicator visibility (0 or 1)", range(1)));
		drop("indicatorScale", check<double>(block, "indicatorScale", "a finite number of at least 0", finiteNonNegative));
		drop("indicatorColor", check<Eigen::Vector3d>(block, "indicatorColor", "three finite numbers",
								   [](const Eigen::Vector3d& c) { return c.allFinite(); }));
		drop("lineWidth", check<double>(block, "lineWidth", "a finite number of at least 0", finiteNonNegative));
		drop("colorOption", check<long long>(block, "colorOption", "a color option (0 to 2)", range(2)));
		DataComponent<DisplayOptions>::configure(&block);
	}

	// Numbers are compared exactly, without a tolerance.
	bool GlTrackingSequence::DisplayOptions::operator==(const DisplayOptions& other) const
	{
		return showZeroQuality.value() == other.showZeroQuality.value() && medianSkip.value() == other.medianSkip.value() &&
			indicatorType.value() == other.indicatorType.value() && indicatorVisibility.value() == other.indicatorVisibility.value() &&
			indicatorScale.value() == other.indicatorScale.value() && indicatorColor.value() == other.indicatorColor.value() &&
			lineWidth.value() == other.lineWidth.value() && colorOption.value() == other.colorOption.value();
	}

	// --- renderer ---

	GlTrackingSequence::GlTrackingSequence(TrackingSequence& sequence)
		: m_sequence(&sequence)
		, m_own(std::make_unique<DisplayOptions>())
	{
		// The handlers only raise a flag, so a burst of changes costs a single rebuild at the next
		// use.
		const auto outOfDate = [this] { m_dirty.store(true); };
		sequence.signalChanged.connect(this, outOfDate);
		sequence.signalSelectionChanged.connect(this, outOfDate);
		sequence.signalTransformationChanged.connect(this, [this](const Data*) { m_dirty.store(true); });
		sequence.signalDeleted.connect(this, [this](const Data*) { onSequenceDeleted(); });
		watchOptions();
	}

	// The handlers capture this, and the sequence or custom options may outlive the renderer, so
	// every connection is cut here.
	GlTrackingSequence::~GlTrackingSequence()
	{
		disconnectAll();
		if (m_optionsChanged)
			m_optionsChanged->disconnect();
		if (m_optionsDestroyed)
			m_optionsDestroyed->disconnect();
	}

	// Drops the other connections to the sequence and forgets it. The raised flag makes the next
	// geometry() call replace the old path with an empty drawing.
	void GlTrackingSequence::onSequenceDeleted()
	{
		if (m_sequence)
		{
			m_sequence->signalChanged.disconnect(this);
			m_sequence->signalSelectionChanged.disconnect(this);
			m_sequence->signalTransformationChanged.disconnect(this);
		}
		m_sequence = nullptr;
		m_dirty.store(true);
	}

	// Moves the connections to the options now in use. The old ones are cut first, otherwise
	// changes to options no longer shown would still mark the drawing as out of date.
	void GlTrackingSequence::watchOptions()
	{
		if (m_optionsChanged)
			m_optionsChanged->disconnect();
		if (m_optionsDestroyed)
			m_optionsDestroyed->disconnect();
		// The own options get no destruction handler, so the old connection must not linger here
		// when there are no custom options.
		m_optionsDestroyed.reset();
		DisplayOptions& options = displayOptions();
		m_optionsChanged = options.signalParametersChanged.connect([this] { m_dirty.store(true); });
		if (m_custom)
			m_optionsDestroyed = m_custom->signalDestroyed.connect([this] {
				// the custom options go: back to the own ones
				m_custom = nullptr;
				// Relies on m_custom being null by now; otherwise this would connect to the
				// options being destroyed.
				watchOptions();
			});
		m_dirty.store(true);
	}

	void GlTrackingSequence::setCustomDisplayOptions(DisplayOptions* options)
	{
		// The own options count as "no custom options", so m_custom never points to them.
		if (options == m_own.get())
			options = nullptr;
		if (options == m_custom)
			return;
		m_custom = options;
		watchOptions();
	}

	// Returns the cached drawing, rebuilt first if something changed. The reference is to the
	// member, so its contents change with the next rebuild.
	const GlTrackingSequence::Drawing& GlTrackingSequence::geometry() const
	{
		// The flag is cleared before the data are read: a change arriving during the rebuild
		// raises it again and leads to another rebuild, where clearing it afterwards would lose
		// that change.
		if (!m_dirty.exchange(false))
			return m_geometry;
		++m_rebuilds;
		Drawing g;
		if (m_sequence)
		{
			const DisplayOptions& options = displayOptions();
			const Eigen::Matrix4d registration = m_sequence->matrix();
			const std::vector<TrackingSequence::CalibratedSample> samples = m_sequence->calibratedSamples();
			const int focus = m_sequence->focus();
			std::vector<Eigen::Matrix4d> poses;
			for (std::size_t i = 0; i < samples.size(); ++i)
			{
				const TrackingSequence::CalibratedSample& sample = samples[i];
				const bool zero = !(sample.quality > 0.0);   // NaN counts as zero quality
				if (zero && !options.showZeroQuality.value())
					continue;
				const Eigen::Matrix4d world = registration * sample.matrix;
				// One non-finite coordinate would spoil the bounds and the projected path.
				if (!world.allFinite())
					continue;
				// Poses, points and qualities grow together, so one index means the same sample in
				// all three. A skipped sample leaves no gap: the path joins its neighbours
				// directly.
				poses.push_back(world);
				g.points.push_back(world.block<3, 1>(0, 3));
				g.qualities.push_back(sample.quality);
			}
			if (options.medianSkip.value() && g.points.size() >= 3)
			{
				// Filters each coordinate on its own, reading the unfiltered points and writing to
				// a copy. For 0, 10, 2, 3 the result is 0, 2, 3, 3; filtering in place would make
				// the third value 2. The end points stay as they are, and so do the indicator
				// poses.
				std::vector<Eigen::Vector3d> filtered = g.points;
				for (std::size_t i = 1; i + 1 < g.points.size(); ++i)
					for (int k = 0; k < 3; ++k)
						filtered[i][k] = median3(g.points[i - 1][k], g.points[i][k], g.points[i + 1][k]);
				g.points = std::move(filtered);
			}
			if (options.indicatorType.value() != None)
			{
				if (options.indicatorVisibility.value() == EverySample)
				{
					// Rounds the division up so that no more than maxIndicators are drawn. If the
					// limit were 100, 250 poses would give step 3 and 84 indicators.
					const std::size_t step = std::max<std::size_t>(1, (poses.size() + maxIndicators - 1) / maxIndicators);
					for (std::size_t i = 0; i < poses.size(); i += step)
						g.indicators.push_back(poses[i]);
				}
				else if (focus >= 0 && focus < static_cast<int>(samples.size()))
				{
					// The focus counts all samples, including skipped ones, so it indexes samples
					// and not poses. A focused sample of zero quality therefore gets its indicator
					// even while such samples are hidden from the path.
					const Eigen::Matrix4d world = registration * samples[static_cast<std::size_t>(focus)].matrix;
					if (world.allFinite())
						g.indicators.push_back(world);
				}
			}
		}
		m_geometry = std::move(g);
		return m_geometry;
	}

	std::vector<Eigen::Vector3d> GlTrackingSequence::pathPoints() const { return geometry().points; }

	std::vector<Eigen::Matrix4d> GlTrackingSequence::indicatorPoses() const { return geometry().indicators; }

	Geometry::AlignedBox GlTrackingSequence::bounds() const
	{
		const Drawing& g = geometry();
		Geometry::AlignedBox box;
		for (const Eigen::Vector3d& p : g.points)
			box.extend(p);
		const double scale = displayOptions().indicatorScale.value();
		// The same size as in paint, with a non-finite scale taken as 1. Each indicator adds a
		// cube of this half-width around its origin, whatever its rotation.
		const double size = indicatorBaseSize * (std::isfinite(scale) ? std::max(scale, 0.0) : 1.0);
		for (const Eigen::Matrix4d& pose : g.indicators)
		{
			const Eigen::Vector3d origin = pose.block<3, 1>(0, 3);
			box.extend(origin - Eigen::Vector3d::Constant(size));
			box.extend(origin + Eigen::Vector3d::Constant(size));
		}
		return box;
	}

	void GlTrackingSequence::paint(QPainter& painter, const GUI::View& view) const
	{
		const auto* view3d = dynamic_cast<const ImageView3D*>(&view);
		if (!view3d)
			return;
		// Brings the cache up to date; the colours, widths and indicator type below are read from
		// the options directly.
		const Drawing& g = geometry();
		const DisplayOptions& options = displayOptions();
		const Eigen::Vector3d color = options.indicatorColor.value();
		const double width = std::isfinite(options.lineWidth.value()) ? std::max(options.lineWidth.value(), 0.0) : 1.0;
		const double scale = std::isfinite(options.indicatorScale.value()) ? std::max(options.indicatorScale.value(), 0.0) : 1.0;
		const double size = indicatorBaseSize * scale;

		painter.save();
		painter.setRenderHint(QPainter::Antialiasing, true);
		painter.setBrush(Qt::NoBrush);
		const std::size_t n = g.points.size();
		// Width 0 has to be caught here, since Qt draws a pen of width 0 as a one-pixel line.
		if (n >= 2 && width > 0.0)
		{
			if (options.colorOption.value() == UniformColor)
			{
				QPolygonF line;
				for (const Eigen::Vector3d& p : g.points)
					line << view3d->project(p);
				painter.setPen(QPen(colorOf(color), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
				painter.drawPolyline(line);
			}
			else
			{
				// Each segment needs its own pen and takes the colour of its end point, so the
				// first point's quality is not used. The time colouring goes by index, not by time
				// stamp: with 4 points the factors are 0.5, 0.75 and 1.
				for (std::size_t i = 1; i < n; ++i)
				{
					const QColor c = options.colorOption.value() == QualityColor
						? qualityColor(g.qualities[i])
						: colorOf(color, 0.25 + 0.75 * static_cast<double>(i) / static_cast<double>(n - 1));
					painter.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap));
					painter.drawLine(view3d->project(g.points[i - 1]), view3d->project(g.points[i]));
				}
			}
		}
		else if (n == 1 && width > 0.0)
		{
			// A single point has no segment, so it is drawn as a dot that grows with the line
			// width.
			painter.setPen(Qt::NoPen);
			painter.setBrush(colorOf(color));
			painter.drawEllipse(view3d->project(g.points[0]), width + 1.0, width + 1.0);
			painter.setBrush(Qt::NoBrush);
		}

		const QColor indicatorColor = colorOf(color);
		const int type = options.indicatorType.value();
		for (const Eigen::Matrix4d& pose : g.indicators)
		{
			// Maps a point from the indicator's local axes to world coordinates through the full
			// pose.
			const auto at = [&pose](const Eigen::Vector3d& local) { return (pose * local.homogeneous()).hnormalized(); };
			const QPointF origin = view3d->project(pose.block<3, 1>(0, 3));
			if (type == CoordinateSystem)
			{
				const QColor axes[3] = {QColor(235, 60, 60), QColor(60, 215, 60), QColor(70, 120, 255)};
				for (int axis = 0; axis < 3; ++axis)
				{
					painter.setPen(QPen(axes[axis], 2.5, Qt::SolidLine, Qt::RoundCap));
					painter.drawLine(origin, view3d->project(at(Eigen::Vector3d::Unit(axis) * size)));
				}
				painter.setPen(Qt::NoPen);
				painter.setBrush(indicatorColor);
				painter.drawEllipse(origin, 3.0, 3.0);
				painter.setBrush(Qt::NoBrush);
			}
			else if (type == CameraCone)
			{
				// The tip lies at the sample position and the cone opens along local +z. With size
				// 10 the base is a square from -4 to 4 at depth 10.
				const double half = 0.4 * size;
				const QPointF corners[4] = {view3d->project(at(Eigen::Vector3d(-half, -half, size))),
					view3d->project(at(Eigen::Vector3d(half, -half, size))), view3d->project(at(Eigen::Vector3d(half, half, size))),
					view3d->project(at(Eigen::Vector3d(-half, half, size)))};
				painter.setPen(QPen(indicatorColor, 1.5));
				for (const QPointF& corner : corners)
					painter.drawLine(origin, corner);
				QColor fill = indicatorColor;
				fill.setAlphaF(0.35);
				painter.setBrush(fill);
				painter.drawPolygon(corners, 4);
				painter.setBrush(Qt::NoBrush);
			}
		}
		// Only the focused sample is labelled. The check for indicators is needed before back(),
		// and the one for the sequence because it may have been deleted.
		if (m_sequence && !g.indicators.empty() && options.indicatorVisibility.value() == FocusedSample)
		{
			painter.setPen(QColor(240, 240, 240));
			const std::string instrumentName = m_sequence->trackerID().name();
			const std::string label = instrumentName.empty() ? m_sequence->name() : instrumentName;
			painter.drawText(view3d->project(g.indicators.back().block<3, 1>(0, 3)) + QPointF(8, -8), QString::fromStdString(label));
		}
		painter.restore();
	}
}
