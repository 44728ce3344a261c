#pragma once

#include "PluginProcessor.h"

#include <gtest/gtest.h>

namespace ambertide::test
{
/** Runs a check at every vector width this processor has, narrowest first, then puts the
    processor's own width back. The machine that runs the tests may have wider vectors than
    a user's, and each width is its own code path that must give the same bits. */
template <typename Check>
void atEveryVectorWidth (Check&& check)
{
   #if AMBERTIDE_AVX2
    struct Restore
    {
        ~Restore() { ambertide::widestVectors = ambertide::widestVectorsOfProcessor(); }
    } restore;

    const char* names[] { "four samples at once", "eight samples at once (AVX2)", "sixteen samples at once (AVX-512)" };

    for (const auto width : { VectorWidth::four, VectorWidth::eight, VectorWidth::sixteen })
    {
        if (width > ambertide::widestVectorsOfProcessor())
            break;

        ambertide::widestVectors = width;
        SCOPED_TRACE (names[(int) width]);
        check();
    }
   #else
    check();
   #endif
}
} // namespace ambertide::test
