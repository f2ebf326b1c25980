// The test programs' main: GoogleTest's, and the one wait at the exit for the threads that end on
// their own (a stream destroyed in a callback of its worker), so that none still releases what it
// held while the exit destroys the static objects and libraries it uses.
#include "host/core/StoppableThread.h"

#include <gtest/gtest.h>

#include <chrono>

int main(int argc, char** argv)
{
	Quellmar::Threading::StoppableThread::awaitEndingThreadsAtExit(std::chrono::seconds(10));
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
