#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

// Every heap allocation of the process goes through malloc, calloc or realloc
// (operator new included, and JUCE's HeapBlock calls them directly), so those
// are the ones replaced. Sanitizer builds bring their own allocator: there the
// counter is unavailable and the allocation tests skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

AllocationCounter::AllocationCounter() : start (0) {}
AllocationCounter::~AllocationCounter() = default;
long AllocationCounter::count() const { return 0; }
bool AllocationCounter::isAvailable() { return false; }

#else

namespace
{
thread_local long allocationsOnThisThread = 0;
thread_local int openCounters = 0;

inline void noteAllocation()
{
    if (openCounters > 0)
        ++allocationsOnThisThread;
}
} // namespace

extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);

void* malloc (std::size_t size)
{
    noteAllocation();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    noteAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* p, std::size_t size)
{
    noteAllocation();
    return __libc_realloc (p, size);
}
}

AllocationCounter::AllocationCounter() : start (allocationsOnThisThread) { ++openCounters; }
AllocationCounter::~AllocationCounter() { --openCounters; }
long AllocationCounter::count() const { return allocationsOnThisThread - start; }
bool AllocationCounter::isAvailable() { return true; }

#endif
