#pragma once

#include "host/core/SignalImpl.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	/// Progress of long computations, shared between the thread that does the work and the
	/// thread that shows it.
	///
	/// The worker opens a `Task` (a text and a number of steps), advances it step by step and
	/// reads between steps whether the task was cancelled; the task ends when the worker
	/// destroys it. The viewer reads the open tasks (`tasks`), learns of changes through
	/// `signalChanged` and cancels with `cancel`. Cancelling only sets a flag: the worker decides
	/// where to stop.
	///
	/// Every operation is thread-safe. A progress object must outlive the tasks opened on it
	/// (an algorithm is handed its progress object before `compute` and keeps it until then).
	class Progress
	{
	public:
		/// One piece of work on a progress object; ends (and leaves `tasks`) when destroyed.
		class Task
		{
		public:
			~Task();
			Task(const Task&) = delete;
			Task& operator=(const Task&) = delete;

			/// Advances by `count` steps (not beyond the number of steps, not below 0).
			void advance(int count = 1);
			/// Sets the number of steps done (clamped to 0 .. steps).
			void setCurrentStep(int step);
			int currentStep() const;
			/// Changes the number of steps (negative counts as 0); the steps done are clamped to it.
			void setSteps(int steps);
			int steps() const;
			void setText(const std::string& text);
			std::string text() const;

			/// True once the task was cancelled (by `Progress::cancel` or `cancel`).
			bool wasCancelled() const;
			/// Cancels this task alone.
			void cancel();

		private:
			friend class Progress;
			Task(Progress& progress, int id);

			Progress& m_progress;
			const int m_id;
		};

		/// What the viewer sees of one open task.
		struct TaskState
		{
			int id = 0;              ///< unique per progress object, increasing
			std::string text;
			int steps = 0;
			int currentStep = 0;
			bool cancelled = false;
		};

		Progress();
		/// Logs an error when tasks are still open (their owners then hold dangling tasks).
		virtual ~Progress();
		Progress(const Progress&) = delete;
		Progress& operator=(const Progress&) = delete;

		/// Opens a task of `steps` steps (negative counts as 0) with the text; it is not cancelled,
		/// even when tasks opened earlier were.
		std::unique_ptr<Task> addTask(int steps, const std::string& text);

		/// Cancels every open task.
		void cancel();

		/// The open tasks, in the order they were opened.
		std::vector<TaskState> tasks() const;

		/// Emitted after a task was opened, changed, cancelled or ended, on the thread that did it,
		/// with no lock of the progress held.
		SignalImpl<true> signalChanged;

	private:
		/// Runs `change` on the state of task `id` under the mutex, then emits `signalChanged`.
		template <typename F>
		void changeTask(int id, F&& change);
		TaskState stateOf(int id) const;
		void endTask(int id);

		mutable std::mutex m_mutex;
		std::vector<TaskState> m_tasks;
		int m_nextId = 1;
	};
}
