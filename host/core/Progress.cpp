/*
 * Keeps the list of open tasks behind one mutex and gives the worker small handles that name an
 * entry by id. A handle stores no progress itself: its setters go through changeTask, its getters
 * through stateOf and its destructor through endTask. Each change is made under the mutex and
 * announced by signalChanged after the mutex is released, so a slot can read the tasks again
 * without a deadlock.
 */
#include "host/core/Progress.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Quellmar
{
	Progress::Task::Task(Progress& progress, int id)
		: m_progress(progress)
		, m_id(id)
	{
	}

	Progress::Task::~Task()
	{
		m_progress.endTask(m_id);
	}

	void Progress::Task::advance(int count)
	{
		m_progress.changeTask(m_id, [count](TaskState& state) {
			// The sum is made in long long so that a large count cannot overflow int before the
			// clamp: at step 8 of 10, advancing by 5 gives 13, stored as 10.
			const long long step = static_cast<long long>(state.currentStep) + count;
			state.currentStep = static_cast<int>(std::clamp<long long>(step, 0, state.steps));
		});
	}

	void Progress::Task::setCurrentStep(int step)
	{
		m_progress.changeTask(m_id, [step](TaskState& state) { state.currentStep = std::clamp(step, 0, state.steps); });
	}

	int Progress::Task::currentStep() const
	{
		return m_progress.stateOf(m_id).currentStep;
	}

	void Progress::Task::setSteps(int steps)
	{
		m_progress.changeTask(m_id, [steps](TaskState& state) {
			state.steps = std::max(steps, 0);
			// Lowering 10 steps to 5 at step 8 leaves step 5; raising the number again does not
			// bring step 8 back.
			state.currentStep = std::min(state.currentStep, state.steps);
		});
	}

	int Progress::Task::steps() const
	{
		return m_progress.stateOf(m_id).steps;
	}

	void Progress::Task::setText(const std::string& text)
	{
		m_progress.changeTask(m_id, [&text](TaskState& state) { state.text = text; });
	}

	std::string Progress::Task::text() const
	{
		return m_progress.stateOf(m_id).text;
	}

	bool Progress::Task::wasCancelled() const
	{
		return m_progress.stateOf(m_id).cancelled;
	}

	void Progress::Task::cancel()
	{
		m_progress.changeTask(m_id, [](TaskState& state) { state.cancelled = true; });
	}

	Progress::Progress() = default;

	Progress::~Progress()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_tasks.empty())
			QLM_LOG_ERROR("Progress", "Progress destroyed while " + std::to_string(m_tasks.size()) + " of its tasks are still open");
	}

	std::unique_ptr<Progress::Task> Progress::addTask(int steps, const std::string& text)
	{
		int id;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			id = m_nextId++;
			TaskState state;
			state.id = id;
			state.text = text;
			state.steps = std::max(steps, 0);
			m_tasks.push_back(std::move(state));
		}
		// The entry is already listed when the slots run, although the caller has no handle yet.
		signalChanged.emitSignal();
		return std::unique_ptr<Task>(new Task(*this, id));
	}

	void Progress::cancel()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (auto& task : m_tasks)
				task.cancelled = true;
		}
		signalChanged.emitSignal();
	}

	std::vector<Progress::TaskState> Progress::tasks() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_tasks;
	}

	template <typename F>
	void Progress::changeTask(int id, F&& change)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [id](const TaskState& s) { return s.id == id; });
			if (it == m_tasks.end())
				return;
			// Runs with the mutex held, so the change must not call back into this object: the
			// mutex is not recursive.
			change(*it);
		}
		signalChanged.emitSignal();
	}

	Progress::TaskState Progress::stateOf(int id) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = std::find_if(m_tasks.begin(), m_tasks.end(), [id](const TaskState& s) { return s.id == id; });
		// An id that is not listed reads as a default state: no steps, no text, not cancelled.
		return it == m_tasks.end() ? TaskState() : *it;
	}

	void Progress::endTask(int id)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_tasks.erase(std::remove_if(m_tasks.begin(), m_tasks.end(), [id](const TaskState& s) { return s.id == id; }), m_tasks.end());
		}
		signalChanged.emitSignal();
	}
}
