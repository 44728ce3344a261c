#pragma once

// Counts heap allocations made on the calling thread while one is alive.
struct AllocationCounter
{
    AllocationCounter();
    ~AllocationCounter();

    long count() const;

    /** False in sanitizer builds, whose allocator cannot be replaced. */
    static bool isAvailable();

private:
    long start;
};
