/*
 * Exercises the progress registry through the handles addTask returns: a handle changes one task,
 * while tasks() lists the open ones. Dropping a handle removes its task, so scopes decide what is
 * open. Cancelling only sets flags, which the working code has to poll.
 */
#include "host/core/Progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Quellmar::ProgressTests
{
	TEST(Progress, ATaskShowsItsTextAndStepsUntilItEnds)
	{
		Progress progress;
		int changes = 0;
		auto connection = progress.signalChanged.connect([&] { ++changes; });
		{
			auto task = progress.addTask(10, "Extracting Frames...");
			ASSERT_EQ(progress.tasks().size(), 1u);
			EXPECT_EQ(progress.tasks()[0].text, "Extracting Frames...");
			EXPECT_EQ(progress.tasks()[0].steps, 10);
			EXPECT_EQ(progress.tasks()[0].currentStep, 0);
			task->advance();
			task->advance(3);
			EXPECT_EQ(task->currentStep(), 4);
			task->advance(100);
			EXPECT_EQ(task->currentStep(), 10) << "never beyond the number of steps";
			task->setCurrentStep(-5);
			EXPECT_EQ(task->currentStep(), 0);
			task->setSteps(2);
			task->setText("Writing");
			EXPECT_EQ(task->text(), "Writing");
			EXPECT_EQ(task->steps(), 2);
			EXPECT_FALSE(task->wasCancelled());
		}
		EXPECT_TRUE(progress.tasks().empty());
		// One signal each for adding, three advances, setCurrentStep, setSteps, setText and the
		// removal: 1 + 3 + 1 + 1 + 1 + 1 = 8.
		EXPECT_EQ(changes, 8);
		connection->disconnect();
	}

	TEST(Progress, CancelReachesTheOpenTasksOnly)
	{
		Progress progress;
		auto first = progress.addTask(5, "a");
		auto second = progress.addTask(5, "b");
		second->cancel();
		EXPECT_FALSE(first->wasCancelled());
		EXPECT_TRUE(second->wasCancelled());
		progress.cancel();
		EXPECT_TRUE(first->wasCancelled());
		// A cancel leaves no lasting state behind: a task added afterwards starts uncancelled.
		auto later = progress.addTask(5, "c");
		EXPECT_FALSE(later->wasCancelled());
		const auto tasks = progress.tasks();
		ASSERT_EQ(tasks.size(), 3u);
		EXPECT_LT(tasks[0].id, tasks[1].id);
		EXPECT_TRUE(tasks[0].cancelled && tasks[1].cancelled && !tasks[2].cancelled);
	}

	TEST(Progress, AWorkerSeesACancelFromAnotherThread)
	{
		Progress progress;
		std::atomic<int> steps{0};
		std::atomic<bool> started{false};
		std::thread worker([&] {
			auto task = progress.addTask(1000000, "work");
			// Set after addTask, because a cancel sent before the task exists would miss it and
			// the loop would not end.
			started = true;
			while (!task->wasCancelled())
			{
				task->advance();
				++steps;
			}
		});
		while (!started)
			std::this_thread::yield();
		progress.cancel();
		worker.join();
		EXPECT_TRUE(progress.tasks().empty());
		EXPECT_GE(steps.load(), 0);
	}
}
