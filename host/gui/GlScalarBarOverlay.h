#pragma once

#include <QRect>
#include <QString>

#include <chrono>
#include <string>
#include <vector>

class QPainter;

/// A legend of labelled value bars (e.g. tracking qualities). Each bar has a label, a value in
/// a range and a live flag; a bar that is not live, or was not set within the time-out
/// interval, is drawn grey. Used on the GUI thread.
class GlScalarBarOverlay
{
public:
	/// How the bars are laid out. `Bars`: one row per bar, label and a horizontal bar;
	/// `Compact`: narrow columns side by side with short labels; `Auto`: rows up to three bars,
	/// columns beyond; `Hidden`: nothing is drawn.
	enum RenderMode
	{
		Bars = 0,
		Compact = 1,
		Auto = 2,
		Hidden = 3
	};

	struct Bar
	{
		std::string label;
		double value = 0.0;
		double minimum = 0.0;
		double maximum = 1.0;
		bool live = false;
		std::chrono::steady_clock::time_point setAt{};
	};

	GlScalarBarOverlay();
	virtual ~GlScalarBarOverlay();

	/// Sets the number of bars; new bars are empty and not live, surplus bars go. Every call
	/// lays the legend out anew.
	void setNumBars(int count);
	int numBars() const { return static_cast<int>(m_bars.size()); }
	/// Sets one bar; an index outside the bars is ignored.
	void setBarValue(int index, const std::string& label, double value, double minimum, double maximum, bool live);
	/// The bar at `index` (null outside).
	const Bar* bar(int index) const;
	/// Whether the bar at `index` draws as live now (its flag, and set within the time-out).
	bool isLive(int index) const;

	RenderMode renderMode() const { return m_renderMode; }
	void setRenderMode(RenderMode mode) { m_renderMode = mode; }

	/// Milliseconds after which a bar not set again counts as not live (0: never).
	int timeoutInterval() const { return m_timeoutMs; }
	void setTimeoutInterval(int milliseconds) { m_timeoutMs = milliseconds; }

	/// Number of layouts so far (each `setNumBars` makes one).
	int layoutCount() const { return m_layouts; }

	/// Draws the legend into the top-left part of `area`.
	void paint(QPainter& painter, const QRect& area) const;

private:
	std::vector<Bar> m_bars;
	RenderMode m_renderMode = Compact;
	int m_timeoutMs = 0;
	int m_layouts = 0;
};
