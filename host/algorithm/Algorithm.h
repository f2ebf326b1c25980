#pragma once

#include "host/core/Configurable.h"
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Signal.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace Quellmar
{
	class Progress;

	/// Base of every algorithm of the host: something that is created for a list of data objects,
	/// configured through its `Configurable` part, run with `compute` and whose results the host
	/// takes with `takeOutput`.
	///
	/// Every algorithm has the action "compute" (runs `compute` and gives the status); algorithms
	/// add their own actions with `registerAction`.
	class Algorithm : public Configurable
	{
	public:
		/// Status values. Algorithms may use other positive codes for their own failures.
		enum Status
		{
			StatusUnknown = -1,         ///< not computed yet
			StatusSuccess = 0,
			StatusError = 1,            ///< failed, or nothing found
			StatusFailed = 2,           ///< failed (processing algorithms)
			StatusMissingInput = 3,
			StatusInvalidAction = -2,   ///< `runAction` with an id the algorithm does not have
			StatusIncomplete = 1001     ///< ran, but left something to do later
		};

		/// What the factory that created the algorithm says about it.
		struct FactoryInfo
		{
			std::string id;     ///< the registered identifier ("Stream.StreamRecorder"); empty when not made by a factory
			std::string name;   ///< the display name (the last segment of the menu path)
			DataList data;      ///< the data the algorithm was created for

			FactoryInfo() = default;
			FactoryInfo(const std::string& id, const std::string& name, const DataList& data);
		};

		/// One action of the algorithm.
		struct Action
		{
			std::string id;
			std::string name;           ///< display name
			bool hidden = false;        ///< the host offers no button for it
			std::function<int()> run;   ///< returns a status
		};

		Algorithm();
		~Algorithm() override;
		Algorithm(const Algorithm&) = delete;
		Algorithm& operator=(const Algorithm&) = delete;

		/// Runs the algorithm; the result shows in `status()` and the output.
		virtual void compute() = 0;

		/// Hands the results to the caller, who owns them from then on. Empty in the base.
		virtual OwningDataList takeOutput();

		/// The status of the last `compute` (or action); `StatusUnknown` before.
		int status() const { return m_status.load(); }
		void setStatus(int status) { m_status.store(status); }

		/// Progress reporting of long computations; not owned. Null when there is none.
		virtual void setProgress(Progress* progress) { m_progress = progress; }
		Progress* progress() const { return m_progress; }

		/// True when the algorithm may live on after one of its input data objects was deleted.
		virtual bool survivesDataDeletion() const { return false; }

		const FactoryInfo& factoryInfo() const { return m_factoryInfo; }
		void setFactoryInfo(const FactoryInfo& info) { m_factoryInfo = info; }

		/// The actions in registration order; "compute" comes first.
		const std::vector<Action>& actions() const { return m_actions; }
		/// Runs the action with this id and returns its status; `StatusInvalidAction` (with a
		/// warning) for an unknown id. A standard exception thrown by the action is logged and
		/// gives `StatusError`.
		int runAction(const std::string& id);

		/// Emitted when the output changed (new results, a new output object), on the thread that
		/// changed the output: algorithms that work on processing threads emit it there, while the
		/// GUI thread connects and disconnects panels. Thread-safe for that reason; receivers hand
		/// widget work to the GUI thread themselves and must not wait for another thread in it.
		SignalImpl<true> signalOutputChanged;

	protected:
		/// Adds an action; an id that already exists replaces that action's name, flag and function.
		void registerAction(const std::string& id, const std::string& name, std::function<int()> run, bool hidden = false);

	private:
		std::atomic<int> m_status{StatusUnknown};
		Progress* m_progress = nullptr;
		FactoryInfo m_factoryInfo;
		std::vector<Action> m_actions;
	};
}
