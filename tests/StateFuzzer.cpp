// libFuzzer harness for restoring state, built with clang when AMBERTIDE_STATE_FUZZER is on:
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
//       -DAMBERTIDE_STATE_FUZZER=ON \
//       -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
//   cmake --build build-fuzz --target ambertide_state_fuzzer
//   build-fuzz/tests/ambertide_state_fuzzer -max_total_time=600 <corpus folder>
//
// The first byte of an input picks how the rest reaches setStateInformation: as a whole block,
// header included, or as XML text wrapped in a correct header, so that most of the effort goes
// into the text rather than into finding the magic.
//
// JUCE's number reader used to overflow an int (undefined behaviour) on a value whose
// exponent has ten digits or more, such as value="1e8888888888"; our JUCE patches fix it,
// so the sanitizers should stay quiet on such values too.
#include "StateChecks.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>

namespace
{
struct Harness
{
    juce::ScopedJuceInitialiser_GUI juce;
    AmbertideAudioProcessor target, mirror;
};

Harness* harness = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    harness = new Harness(); // lives until the process ends
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 20)
        return 0;

    std::string block;

    if ((data[0] & 1) != 0)
        block.assign (reinterpret_cast<const char*> (data + 1), size - 1);
    else
        block = ambertide::test::stateBlock (std::string (reinterpret_cast<const char*> (data + 1), size - 1));

    bool changed = false;
    const auto problem = ambertide::test::checkRestore (harness->target, harness->mirror,
                                                        block.data(), (int) block.size(), changed);

    if (! problem.empty())
    {
        std::fprintf (stderr, "state restore: %s\n", problem.c_str());
        std::abort();
    }

    return 0;
}
