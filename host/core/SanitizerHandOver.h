#pragma once

// Hand-overs that ThreadSanitizer cannot see by itself, made known to it.
//
// Qt's event queue, OpenMP's thread pool and the other libraries built without the sanitizer
// synchronise through futexes and atomics it does not observe. Where this project hands data over
// through them, the handing side calls `handOverRelease(mark)` once the data is complete and the
// receiving side `handOverAcquire(mark)` before it reads: to the sanitizer everything the handing
// thread did before the release happens before what the receiver does after the acquire, exactly
// what the library guarantees. The mark is an address both sides know without reading what the
// handing side wrote, and that lives while the hand-over is under way: the handed-over object
// itself, on the heap (freed memory forgets its marks). Never acquire on a place on a stack: the
// sanitizer keeps what was released there after the frame and its thread are gone, so a later
// thread that takes over the stack of one that ended would, acquiring at the same place, be
// ordered after all that thread did, and a race between the two would go unreported
// (`QtHelpers::postTo`'s moved-from copies acquire nothing for that reason).
//
// Outside ThreadSanitizer builds both are empty inline functions: nothing is compiled in.

#if defined(__SANITIZE_THREAD__)
#define QUELLMAR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELLMAR_TSAN 1
#endif
#endif

#ifdef QUELLMAR_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace Quellmar::Sanitizer
{
#ifdef QUELLMAR_TSAN
	inline void handOverRelease(const void* mark) { __tsan_release(const_cast<void*>(mark)); }
	inline void handOverAcquire(const void* mark) { __tsan_acquire(const_cast<void*>(mark)); }
#else
	inline void handOverRelease(const void*) {}
	inline void handOverAcquire(const void*) {}
#endif
}
