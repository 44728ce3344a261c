// What the engine costs: realtime factors, the worst short block, and the memory of one instance.
//
//   ambertide-bench                      the Google Benchmark report
//   ambertide-bench --steady SCENARIO RUNS
//                                        the realtime factor of a scenario (capturing,
//                                        frozen-default, frozen-worst, or instances-N: a stack
//                                        of N as Instances/N), each block at its best over
//                                        RUNS identical runs: steadier on a busy machine
//   ambertide-bench --profile SCENARIO [SECONDS [--watched]]
//                                        renders SECONDS of a scenario (capturing, frozen-default,
//                                        frozen-worst in blocks of 512; frozen-default-64: the
//                                        defaults in blocks of 64, as one of the Instances;
//                                        grain-size-automated: the worst case in blocks of 64 with
//                                        GRAIN_SIZE changing on every block) and nothing else, for
//                                        callgrind; watched,
//                                        as with an editor open:
//     valgrind --tool=callgrind --collect-atstart=no --toggle-collect="*renderForProfile*"
//              ambertide-bench --profile frozen-worst 5
//   AMBERTIDE_VECTOR_WIDTH=8 (or 4) measures the narrower vector paths.
#include "Scenarios.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace ambertide::bench;

namespace
{
constexpr int realtimeBlockSize = 512;
constexpr int shortBlockSize = 64;

/** Audio seconds per CPU second, shown as "x_realtime". Watched, the engine also keeps
    the ring overview and publishes its snapshot after each block, as with an editor open
    (whose reads happen on the message thread, not counted here). */
void runRealtime (benchmark::State& state, Scenario scenario, bool watched = false)
{
    Session session (scenario, realtimeBlockSize);
    std::optional<ambertide::EngineView::Watch> watch;

    if (watched)
    {
        watch.emplace (session.processor->getEngineView());

        for (int block = 0; block < 64; ++block) // the overview is rebuilt before measuring
            session.process();
    }

    for (auto _ : state)
        session.process();

    const auto audioSeconds = (double) state.iterations() * realtimeBlockSize / sampleRate;
    state.counters["x_realtime"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate);
}

void Capturing (benchmark::State& state)      { runRealtime (state, Scenario::capturing); }
void FrozenDefault (benchmark::State& state)  { runRealtime (state, Scenario::frozenDefault); }
void FrozenWorst (benchmark::State& state)    { runRealtime (state, Scenario::frozenWorst); }
void CapturingWatched (benchmark::State& state)     { runRealtime (state, Scenario::capturing, true); }
void FrozenDefaultWatched (benchmark::State& state) { runRealtime (state, Scenario::frozenDefault, true); }
void FrozenWorstWatched (benchmark::State& state)   { runRealtime (state, Scenario::frozenWorst, true); }

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

/** What the host changes before every block of a worst-block measurement. */
enum class Automation
{
    none,
    grainSize,  // GRAIN_SIZE 999 and 1000 ms on alternate blocks
    grainCount  // GRAIN_COUNT one below and at its setting on alternate blocks
};

/** A scenario in 64-sample blocks, from the engage on: the dearest single block (in the worst
    case, the one that starts a grain and searches its splice) against the block's duration.
    Every run plays the same blocks, so each block's time is its best over the runs: a block
    the scheduler happened to interrupt in one run does not count as dear. */
void WorstBlock64 (benchmark::State& state, Scenario scenario, Automation automation)
{
    constexpr auto blockSeconds = shortBlockSize / sampleRate;
    constexpr int blocksPerRun = (int) (10.0 * sampleRate) / shortBlockSize;
    std::vector<double> blockTimes ((size_t) blocksPerRun, std::numeric_limits<double>::max());
    auto total = 0.0;
    long blocks = 0;

    for (auto _ : state)
    {
        state.PauseTiming();
        Session session (Scenario::capturing, shortBlockSize);
        setScenarioParameters (*session.processor, scenario);
        session.process(); // the new grain geometry is applied here, outside the measurement
        setPlain (*session.processor, "FREEZE", 1.0f);
        const auto grainCount = session.processor->apvts.getRawParameterValue ("GRAIN_COUNT")->load();
        state.ResumeTiming();

        for (size_t block = 0; block < blockTimes.size(); ++block)
        {
            const auto alternate = block % 2 == 0;

            if (automation == Automation::grainSize)
                setPlain (*session.processor, "GRAIN_SIZE", alternate ? 999.0f : 1000.0f);
            else if (automation == Automation::grainCount)
                setPlain (*session.processor, "GRAIN_COUNT", alternate ? grainCount - 1.0f : grainCount);

            const auto start = threadCpuSeconds();
            session.process();
            const auto elapsed = threadCpuSeconds() - start;
            blockTimes[block] = std::min (blockTimes[block], elapsed);
            total += elapsed;
            ++blocks;
        }
    }

    const auto worst = *std::max_element (blockTimes.begin(), blockTimes.end());
    state.counters["worst_block_pct"] = 100.0 * worst / blockSeconds;
    state.counters["mean_block_pct"] = 100.0 * total / (double) blocks / blockSeconds;
}

/** One session, or a stack of them at the defaults (each with its own input), played block
    by block one after another, the way a host runs a stack of instances. */
struct Stack
{
    Stack (Scenario scenario, int blockSize, int count, int firstInput)
    {
        for (int n = 0; n < count; ++n)
            sessions.push_back (std::make_unique<Session> (scenario, blockSize, firstInput + n));
    }

    void process()
    {
        for (auto& session : sessions)
            session->process();
    }

    std::vector<std::unique_ptr<Session>> sessions;
};

/** N stereo instances frozen at the defaults, each with its own input, processed one after
    another in 64-sample blocks on one thread, the way a host runs a stack of them. x_realtime
    is the whole set's factor (audio seconds per CPU second with all N running); each instance
    alone would run N times that, shown as x_realtime_each. Their N capture rings compete for
    the caches, which a single instance does not show. */
void Instances (benchmark::State& state)
{
    const auto count = (int) state.range (0);
    Stack stack (Scenario::frozenDefault, shortBlockSize, count, 1);

    for (auto _ : state)
        stack.process();

    const auto audioSeconds = (double) state.iterations() * shortBlockSize / sampleRate;
    state.counters["x_realtime"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate);
    state.counters["x_realtime_each"] = benchmark::Counter (audioSeconds * count, benchmark::Counter::kIsRate);
}

std::size_t heapBytesInUse()
{
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

/** Heap held by one stereo instance at 48 kHz once prepared (the parameter tree included). */
void InstanceMemory (benchmark::State& state)
{
    std::size_t bytes = 0;

    for (auto _ : state)
    {
        const auto before = heapBytesInUse();
        auto processor = std::make_unique<AmbertideAudioProcessor>();
        processor->setPlayConfigDetails (numChannels, numChannels, sampleRate, realtimeBlockSize);
        processor->prepareToPlay (sampleRate, realtimeBlockSize);
        bytes = heapBytesInUse() - before;
        benchmark::DoNotOptimize (processor.get());
    }

    state.counters["bytes"] = (double) bytes;
    state.counters["MB"] = (double) bytes / 1.0e6;
}

BENCHMARK (Capturing)->Unit (benchmark::kMillisecond);
BENCHMARK (FrozenDefault)->Unit (benchmark::kMillisecond);
BENCHMARK (FrozenWorst)->Unit (benchmark::kMillisecond);
BENCHMARK (CapturingWatched)->Unit (benchmark::kMillisecond);
BENCHMARK (FrozenDefaultWatched)->Unit (benchmark::kMillisecond);
BENCHMARK (FrozenWorstWatched)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (WorstBlock64, worst, Scenario::frozenWorst, Automation::none)
    ->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK_CAPTURE (WorstBlock64, worst_grain_size_automated, Scenario::frozenWorst, Automation::grainSize)
    ->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK_CAPTURE (WorstBlock64, worst_grain_count_automated, Scenario::frozenWorst, Automation::grainCount)
    ->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK_CAPTURE (WorstBlock64, default_grain_size_automated, Scenario::frozenDefault, Automation::grainSize)
    ->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (Instances)->Arg (1)->Arg (8)->Arg (64)->Unit (benchmark::kMillisecond);
BENCHMARK (InstanceMemory)->Iterations (1);

__attribute__ ((noinline)) void renderForProfile (Session& session, int blocks)
{
    for (int b = 0; b < blocks; ++b)
        session.process();
}

/** The worst case in 64-sample blocks with GRAIN_SIZE at 999 and 1000 ms on alternate blocks
    (the parameter changes are counted too, a small part). */
__attribute__ ((noinline)) void renderForProfileGrainSizeAutomated (Session& session, int blocks)
{
    for (int b = 0; b < blocks; ++b)
    {
        setPlain (*session.processor, "GRAIN_SIZE", b % 2 == 0 ? 999.0f : 1000.0f);
        session.process();
    }
}

/** A realtime factor that load from other programs hardly moves: RUNS identical sessions each
    play the same 400 blocks of 512 samples (4.3 s), each block counts with its best time over
    the runs, and the factor is the audio over the sum of those times. "instances-N" plays a
    stack of N sessions frozen at the defaults in 64-sample blocks, as Instances/N does, and
    gives the whole stack's factor. For comparing two builds on a busy machine, run alternately. */
int steadyFactor (const char* scenarioName, int runs)
{
    auto scenario = Scenario::capturing;
    auto blockSize = realtimeBlockSize;
    auto count = 1;

    if (std::strncmp (scenarioName, "instances-", 10) == 0)
    {
        scenario = Scenario::frozenDefault;
        blockSize = shortBlockSize;
        count = std::atoi (scenarioName + 10);
    }
    else
    {
        const auto known = std::find_if (std::begin (allScenarios), std::end (allScenarios),
                                         [scenarioName] (Scenario s) { return std::strcmp (scenarioName, nameOf (s)) == 0; });

        if (known == std::end (allScenarios))
            count = 0;
        else
            scenario = *known;
    }

    if (count < 1)
    {
        std::fprintf (stderr, "ambertide-bench: unknown scenario '%s' (capturing, frozen-default, frozen-worst, instances-N)\n",
                      scenarioName);
        return 2;
    }

    constexpr int blocks = 400;
    std::vector<double> best ((size_t) blocks, std::numeric_limits<double>::max());

    for (int run = 0; run < juce::jmax (1, runs); ++run)
    {
        Stack stack (scenario, blockSize, count, count > 1 ? 1 : 0); // a stack as Instances/N

        for (auto& blockTime : best)
        {
            const auto start = threadCpuSeconds();
            stack.process();
            blockTime = std::min (blockTime, threadCpuSeconds() - start);
        }
    }

    auto total = 0.0;

    for (auto blockTime : best)
        total += blockTime;

    const auto factor = blocks * blockSize / sampleRate / total;

    if (count > 1)
        std::printf ("%s x_realtime=%.1f x_realtime_each=%.0f\n", scenarioName, factor, factor * count);
    else
        std::printf ("%s x_realtime=%.0f\n", scenarioName, factor);

    return 0;
}

int profile (const char* scenarioName, double seconds, bool watched)
{
    if (std::strcmp (scenarioName, "grain-size-automated") == 0)
    {
        Session session (Scenario::frozenWorst, shortBlockSize);
        renderForProfileGrainSizeAutomated (session, (int) (seconds * sampleRate) / shortBlockSize);
        return 0;
    }

    if (std::strcmp (scenarioName, "frozen-default-64") == 0)
    {
        Session session (Scenario::frozenDefault, shortBlockSize);
        renderForProfile (session, (int) (seconds * sampleRate) / shortBlockSize);
        return 0;
    }

    for (auto scenario : allScenarios)
    {
        if (std::strcmp (scenarioName, nameOf (scenario)) != 0)
            continue;

        Session session (scenario, realtimeBlockSize);
        std::optional<ambertide::EngineView::Watch> watch;

        if (watched)
        {
            watch.emplace (session.processor->getEngineView());
            for (int block = 0; block < 64; ++block) // the overview is rebuilt first, not counted
                session.process();
        }

        renderForProfile (session, (int) (seconds * sampleRate) / realtimeBlockSize);
        return 0;
    }

    std::fprintf (stderr, "ambertide-bench: unknown scenario '%s' (capturing, frozen-default, frozen-worst, "
                          "frozen-default-64, grain-size-automated)\n", scenarioName);
    return 2;
}
} // namespace

int main (int argc, char** argv)
{
    // The parameter tree starts a timer, which needs the message manager.
    juce::ScopedJuceInitialiser_GUI juce;

   #if AMBERTIDE_AVX2
    // The narrower vector paths, measured on a processor that has wider ones.
    if (const auto* width = std::getenv ("AMBERTIDE_VECTOR_WIDTH"))
    {
        const auto asked = std::atoi (width);
        const auto chosen = asked <= 4 ? ambertide::VectorWidth::four
                                       : (asked <= 8 ? ambertide::VectorWidth::eight : ambertide::VectorWidth::sixteen);
        ambertide::widestVectors = std::min (chosen, ambertide::widestVectorsOfProcessor());
    }
   #endif

    if (argc >= 4 && std::strcmp (argv[1], "--steady") == 0)
        return steadyFactor (argv[2], std::atoi (argv[3]));

    if (argc >= 3 && std::strcmp (argv[1], "--profile") == 0)
        return profile (argv[2], argc >= 4 ? std::atof (argv[3]) : 5.0,
                        argc >= 5 && std::strcmp (argv[4], "--watched") == 0);

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
