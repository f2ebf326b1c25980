#pragma once

// The rows of the panel lifetime table: one per algorithm of the registry (its panel made as the
// main window makes it, `MainWindowBase::createPanel`: the plug-in's chain, the host's factory or
// the generic panels), and rows of their own for panels that only library callers make.
#include "host/algorithm/Algorithm.h"
#include "host/gui/AlgorithmController.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Quellmar::PanelLifetime
{
	/// The algorithm of one row with what it reads from; the algorithm goes first.
	struct Subject
	{
		std::shared_ptr<void> input;
		std::unique_ptr<Algorithm> algorithm;
		/// One turn of the algorithm's own thread, as its real use makes it (a frame of its stream,
		/// a message on its connection); empty: the loop emits the algorithm's two signals, as a
		/// worker that sets a parameter does.
		std::function<void()> announce;
		/// Ends the algorithm's own work before the subject goes; may be empty.
		std::function<void()> end;
		/// On the GUI thread before each panel: takes up again what a closed panel stopped, or waits
		/// until the algorithm's thread holds open the window the row is about; may be empty.
		std::function<void()> resume;
		/// In one line: which thread the algorithm emits on in its real use.
		std::string emits;
	};

	struct Row
	{
		std::string name;
		/// The registry's identifier of the algorithm; empty for a panel only library callers make.
		std::string id;
		/// The subject; for a registry row, its algorithm made by the registry for the first input
		/// of the table it takes (no algorithm when none fits: the row fails).
		std::function<Subject()> make;
		/// Makes the panel as its builders do.
		std::function<AlgorithmController*(Algorithm*)> panel;
	};

	inline void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

	/// Empties the registry and registers the host's and the plug-in's factories, as the host does.
	void registerFactories();

	/// Every row: those of the registry's algorithms first (a hand-made list of identifiers, which
	/// PanelLifetimeTable checks against the registry), then the panels only library callers make.
	std::vector<Row> rows();
}
