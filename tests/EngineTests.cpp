#include "EngineProbe.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace ambertide::test;

namespace
{
constexpr int ring = AmbertideEngineProbe::ringLength;

/** A prepared stereo processor with a fixed seed, and its probe. */
struct Engine
{
    explicit Engine (double rate = 48000.0, int blockSize = 512, juce::int64 seed = 1)
    {
        processor.setRandomSeed (seed);
        processor.prepareToPlay (rate, blockSize);
    }

    /** Processes n samples of silence (or of the test signal) in blocks of the given size. */
    juce::AudioBuffer<float> process (int numSamples, int blockSize = 512, bool silent = true)
    {
        juce::AudioBuffer<float> out (2, numSamples);
        for (int done = 0; done < numSamples; done += blockSize)
        {
            const auto n = juce::jmin (blockSize, numSamples - done);
            juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), 2, done, n);
            if (silent)
                block.clear();
            else
                fillTestSignal (block, position);
            processBlock (processor, block);
            position += n;
        }
        return out;
    }

    /** Fills the ring with a distinct, slowly rising value per index (channel 1 negated). */
    void fillRingWithRamp()
    {
        probe.ringFilled() = true;
        auto& buffer = probe.captureBuffer();
        for (int i = 0; i < ring; ++i)
        {
            buffer.setSample (0, i, (float) i / (float) ring);
            buffer.setSample (1, i, -(float) i / (float) ring);
        }
    }

    void fillRingWithNoise (juce::int64 seed)
    {
        probe.ringFilled() = true;
        juce::Random noise (seed);
        auto& buffer = probe.captureBuffer();
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < ring; ++i)
                buffer.setSample (ch, i, noise.nextFloat() * 2.0f - 1.0f);
    }

    AmbertideAudioProcessor processor;
    AmbertideEngineProbe probe { processor };
    juce::int64 position = 0;
};

float channelMean (juce::AudioBuffer<float>& buffer, int index)
{
    return (buffer.getSample (0, index) + buffer.getSample (1, index)) / 2.0f;
}

struct ScriptEvent { int block; const char* id; float value; };

/** A stereo session at 48 kHz in blocks of 240 samples: its input (the test signal shaped by
    an envelope), its output, the freeze gain at each block's start and the block after which
    the freeze last engaged. */
struct Session
{
    template <typename Envelope>
    Session (int numBlocks, const std::vector<ScriptEvent>& script, Envelope envelope)
        : input (2, numBlocks * blockSize), output (2, numBlocks * blockSize)
    {
        for (int block = 0; block < numBlocks; ++block)
        {
            for (const auto& event : script)
                if (event.block == block)
                    setPlain (engine.processor, event.id, event.value);

            const auto start = block * blockSize;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = start; i < start + blockSize; ++i)
                    input.setSample (ch, i, testSignal (ch, i) * envelope (i));

            juce::AudioBuffer<float> piece (output.getArrayOfWritePointers(), 2, start, blockSize);
            piece.copyFrom (0, 0, input, 0, start, blockSize);
            piece.copyFrom (1, 0, input, 1, start, blockSize);

            gainAtStart.push_back (engine.probe.freezeGain().getCurrentValue());
            const auto wasFrozen = engine.probe.isFrozen();
            processBlock (engine.processor, piece);
            if (engine.probe.isFrozen() && ! wasFrozen)
                lastEngageBlock = block;
        }
    }

    /** The largest step between neighbouring samples of either channel, from `from` to `to`. */
    static float largestStep (const juce::AudioBuffer<float>& buffer, int from, int to)
    {
        auto largest = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = juce::jmax (1, from); i < juce::jmin (to, buffer.getNumSamples()); ++i)
                largest = juce::jmax (largest, std::abs (buffer.getSample (ch, i) - buffer.getSample (ch, i - 1)));
        return largest;
    }

    static constexpr int blockSize = 240;
    Engine engine { 48000.0, blockSize, 11 };
    juce::AudioBuffer<float> input, output;
    std::vector<float> gainAtStart;
    int lastEngageBlock = -1;
};
} // namespace

//==============================================================================
TEST (FreezeTransitions, FirstGrainStartsOneGrainBackOrAtTheNewestSample)
{
    // Once the ring has been filled the grain reads across its end; before, only the samples
    // captured so far exist, and the start wraps within them.
    struct Case { bool ringFilled; int writePosition; bool reverse; int expectedStart; int expectedWrap; };
    const Case cases[] {
        { true, 100, false, 364900, ring },
        { true, 100, true, 99, ring },
        { false, 1000, false, 800, 1000 }, // 1000 - 19200 wrapped within 1000
        { false, 1000, true, 999, 1000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.ringFilled ? "full ring" : "ring not yet filled") + (c.reverse ? ", reverse" : ", forward"));
        Engine engine;
        engine.probe.captureWritePosition() = c.writePosition;
        engine.probe.ringFilled() = c.ringFilled;
        setPlain (engine.processor, "REVERSE", c.reverse ? 1.0f : 0.0f);
        setPlain (engine.processor, "FREEZE", 1.0f);
        engine.process (1, 1);

        const auto& first = engine.probe.grains()[0];
        EXPECT_TRUE (first.active);
        EXPECT_EQ (first.startPosition, c.expectedStart);
        EXPECT_EQ (first.wrapLength, c.expectedWrap);
        EXPECT_EQ (first.driftOffset, 0);
        EXPECT_EQ (first.rate, 1.0f);
        EXPECT_EQ (first.age, 1);
        EXPECT_EQ (engine.probe.nextGrainSlot(), 1);
    }
}

TEST (FreezeTransitions, CaptureFillsTheRingOnceThenGrainsReadAllOfIt)
{
    Engine engine;
    engine.process (ring - 7, 4096, false);
    EXPECT_FALSE (engine.probe.ringFilled());
    EXPECT_EQ (engine.probe.readableLength(), ring - 7);

    engine.process (10, 4096, false); // the write head goes round
    EXPECT_TRUE (engine.probe.ringFilled());
    EXPECT_EQ (engine.probe.captureWritePosition(), 3);
    EXPECT_EQ (engine.probe.readableLength(), ring);

    engine.processor.prepareToPlay (48000.0, 512); // a fresh ring starts empty again
    EXPECT_FALSE (engine.probe.ringFilled());
    EXPECT_EQ (engine.probe.readableLength(), 0);
}

TEST (FreezeTransitions, EarlyFreezeReadsOnlyCapturedAudioAndNeverFallsSilent)
{
    // Before the ring has been filled once, the ring beyond the write head was never
    // written. Drift moves every read forward, and reversed grains start at the newest
    // sample, so without care the grains read there. A loud marker planted in that part
    // would show in the output; and the frozen texture must never drop to exact silence.
    struct Case { bool reverse; int captured; float grainSizeMs; int grainCount; };
    const Case cases[] {
        { true, 3 * 48000, 525.0f, 17 },  // long enough for a few grains, reversed
        { false, 3 * 48000, 1000.0f, 32 },
        { true, 4800, 1000.0f, 8 },       // less captured than one grain
        { false, 4800, 1000.0f, 8 },
    };
    constexpr float marker = 100.0f;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.reverse ? "reverse, " : "forward, ") + juce::String (c.captured) + " samples captured");
        Engine engine;
        for (const auto& [id, value] : { std::pair { "DRIFT", 100.0f }, { "DETUNE", 50.0f }, { "LFO_DEPTH", 100.0f },
                                         { "LFO_RATE", 2.0f }, { "LFO_SHAPE", 1.0f } })
            setPlain (engine.processor, id, value);
        setPlain (engine.processor, "GRAIN_SIZE", c.grainSizeMs);
        setPlain (engine.processor, "GRAIN_COUNT", (float) c.grainCount);
        setPlain (engine.processor, "REVERSE", c.reverse ? 1.0f : 0.0f);

        engine.process (c.captured, 480, false);
        ASSERT_EQ (engine.probe.readableLength(), c.captured);
        auto& buffer = engine.probe.captureBuffer();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = c.captured; i < ring; ++i)
                buffer.setSample (ch, i, marker);

        // Frozen, released for a moment (capture writes past the old head), frozen again.
        setPlain (engine.processor, "FREEZE", 1.0f);
        const auto frozen = engine.process (3 * 48000, 480, false);
        setPlain (engine.processor, "FREEZE", 0.0f);
        const auto released = engine.process (4800, 480, false);
        setPlain (engine.processor, "FREEZE", 1.0f);
        const auto again = engine.process (48000, 480, false);

        for (const auto* out : { &frozen, &released, &again })
            EXPECT_LT (out->getMagnitude (0, out->getNumSamples()), 2.0f);

        // After the engage fade, no run of exact silence of 1 ms (48 samples) or more.
        int run = 0, longest = 0;
        for (int i = 2400; i < frozen.getNumSamples(); ++i)
        {
            const auto silent = juce::exactlyEqual (frozen.getSample (0, i), 0.0f) && juce::exactlyEqual (frozen.getSample (1, i), 0.0f);
            run = silent ? run + 1 : 0;
            longest = juce::jmax (longest, run);
        }
        EXPECT_LT (longest, 48);
    }
}

TEST (FreezeTransitions, FreezeWithNothingCapturedIsSilent)
{
    Engine engine;
    setPlain (engine.processor, "DRIFT", 60.0f);
    setPlain (engine.processor, "REVERSE", 1.0f);
    setPlain (engine.processor, "FREEZE", 1.0f);
    const auto out = engine.process (48000, 480, false); // the input plays, but nothing was captured before
    EXPECT_EQ (engine.probe.readableLength(), 0);
    EXPECT_EQ (out.getMagnitude (2400, 48000 - 2400), 0.0f);
    for (const auto& grain : engine.probe.grains())
        EXPECT_FALSE (grain.active);

    // Once something has been captured, a freeze plays it.
    setPlain (engine.processor, "FREEZE", 0.0f);
    engine.process (48000, 480, false);
    setPlain (engine.processor, "FREEZE", 1.0f);
    const auto later = engine.process (24000, 480, false);
    EXPECT_GT (later.getMagnitude (2400, 24000 - 2400), 0.1f);
}

TEST (FreezeTransitions, EngageAndReleaseRampLengths)
{
    Engine engine;
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (1, 1);
    EXPECT_EQ (rampLength (engine.probe.freezeGain()), 2399); // one of 2400 steps already taken
    engine.process (2399, 2399);
    EXPECT_EQ (engine.probe.freezeGain().getCurrentValue(), 1.0f);

    setPlain (engine.processor, "FREEZE", 0.0f);
    engine.process (1, 1);
    EXPECT_EQ (rampLength (engine.probe.freezeGain()), 21599); // floor ((19200 / 48000 + 0.05) x 48000) = 21600
}

TEST (FreezeTransitions, AChangeDuringAFadeGoesOnFromWhereTheGainIs)
{
    // A release 10 ms into the engage fade falls from 0.2 over the release's 21600 samples.
    {
        Engine engine;
        engine.process (48000, 4800, false);
        setPlain (engine.processor, "FREEZE", 1.0f);
        engine.process (480, 480, false);
        ASSERT_NEAR (engine.probe.freezeGain().getCurrentValue(), 0.2f, 1e-5f);

        setPlain (engine.processor, "FREEZE", 0.0f);
        engine.process (1, 1, false);
        EXPECT_NEAR (engine.probe.freezeGain().getCurrentValue(), 0.2f - 0.2f / 21600.0f, 1e-6f);
        EXPECT_EQ (rampLength (engine.probe.freezeGain()), 21599);
    }

    // An engage 100 ms into a release rises from there over 2400 samples; the grains still
    // sounding go on with the same drift, and a new one joins them on the first sample.
    {
        Engine engine;
        setPlain (engine.processor, "DRIFT", 50.0f);
        engine.process (48000, 4800, false);
        setPlain (engine.processor, "FREEZE", 1.0f);
        engine.process (48000, 4800, false);
        setPlain (engine.processor, "FREEZE", 0.0f);
        engine.process (4800, 4800, false);

        const auto gainThen = engine.probe.freezeGain().getCurrentValue();
        ASSERT_NEAR (gainThen, 1.0f - 4800.0f / 21600.0f, 1e-4f);
        const auto grainsThen = engine.probe.grains();
        const auto driftBaseThen = engine.probe.driftBase();
        const auto slot = engine.probe.nextGrainSlot();

        setPlain (engine.processor, "FREEZE", 1.0f);
        engine.process (1, 1, false);
        EXPECT_NEAR (engine.probe.freezeGain().getCurrentValue(), gainThen + (1.0f - gainThen) / 2400.0f, 1e-6f);
        EXPECT_EQ (rampLength (engine.probe.freezeGain()), 2399);
        EXPECT_FALSE (engine.probe.cloudEntryGain().isSmoothing());
        EXPECT_EQ (engine.probe.driftBase(), driftBaseThen);
        EXPECT_EQ (engine.probe.grains()[(size_t) slot].age, 1);

        for (int s = 0; s < 8; ++s)
        {
            const auto& before = grainsThen[(size_t) s];
            const auto& now = engine.probe.grains()[(size_t) s];
            if (s != slot && before.active && before.age + 1 < engine.probe.grainLength())
            {
                EXPECT_TRUE (now.active) << "slot " << s;
                EXPECT_EQ (now.startPosition, before.startPosition) << "slot " << s;
                EXPECT_EQ (now.age, before.age + 1) << "slot " << s;
            }
        }
    }

    // An engage once the cloud has died away under the release, with the input not yet fully
    // back: a new cloud, which comes in from silence while the input goes on fading out.
    {
        Engine engine;
        engine.process (48000, 4800, false);
        setPlain (engine.processor, "FREEZE", 1.0f);
        engine.process (48000, 4800, false);
        setPlain (engine.processor, "FREEZE", 0.0f);
        engine.process (20400, 4800, false); // every grain has retired after 19200 samples
        for (const auto& grain : engine.probe.grains())
            ASSERT_FALSE (grain.active);

        const auto gainThen = engine.probe.freezeGain().getCurrentValue();
        ASSERT_GT (gainThen, 0.05f);
        setPlain (engine.processor, "FREEZE", 1.0f);
        engine.process (1, 1, false);
        EXPECT_NEAR (engine.probe.freezeGain().getCurrentValue(), gainThen + (1.0f - gainThen) / 2400.0f, 1e-6f);
        EXPECT_NEAR (engine.probe.cloudEntryGain().getCurrentValue(), 1.0f / 2400.0f, 1e-7f);
        EXPECT_EQ (rampLength (engine.probe.cloudEntryGain()), 2399);
        EXPECT_TRUE (engine.probe.grains()[0].active);
        EXPECT_EQ (engine.probe.grains()[0].age, 1);
    }
}

TEST (FreezeTransitions, RingAndWriteHeadStandStillWhileFrozenAndCaptureResumesWhereItStopped)
{
    Engine engine;
    engine.process (1000, 512, false);
    ASSERT_EQ (engine.probe.captureWritePosition(), 1000);

    setPlain (engine.processor, "FREEZE", 1.0f);
    juce::AudioBuffer<float> snapshot (engine.probe.captureBuffer());
    engine.process (48000, 512, false);
    EXPECT_EQ (engine.probe.captureWritePosition(), 1000);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < ring; i += 7)
            ASSERT_EQ (engine.probe.captureBuffer().getSample (ch, i), snapshot.getSample (ch, i));

    setPlain (engine.processor, "FREEZE", 0.0f);
    const auto firstCaptured = engine.position;
    engine.process (1, 1, false);
    EXPECT_EQ (engine.probe.captureWritePosition(), 1001);
    EXPECT_EQ (engine.probe.captureBuffer().getSample (0, 1000), testSignal (0, firstCaptured));
    EXPECT_EQ (engine.probe.captureBuffer().getSample (1, 1000), testSignal (1, firstCaptured));
}

TEST (FreezeTransitions, OutputReturnsToTheExactInputAfterTheReleaseFade)
{
    Engine engine;
    engine.process (20000, 512, false);
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (10000, 512, false);
    setPlain (engine.processor, "FREEZE", 0.0f);
    engine.process (21600, 512, false);

    const auto start = engine.position;
    const auto out = engine.process (2048, 512, false);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ (out.getSample (ch, i), testSignal (ch, start + i));
}

TEST (FreezeTransitions, ChangingCourseDuringAFadeDoesNotClick)
{
    // Engaging again while a release still fades, or releasing while an engage fades, at
    // 10, 50 and 90 % of that fade: the crossfade goes on from where it is, and no output
    // step is larger than the input's own largest step around it. (The drift LFO moves every
    // read position when freeze changes; it is still here, as that is a glide, not a click.)
    struct Case { const char* what; int secondChangeBlock; float secondFreeze; float gainThen; };
    const Case cases[] {
        // Freeze at block 400; release at block 600, whose fade lasts 21600 samples (90 blocks).
        { "engage at 10 % of a release", 609, 1.0f, 0.9f },
        { "engage at 50 % of a release", 645, 1.0f, 0.5f },
        { "engage at 90 % of a release", 681, 1.0f, 0.1f },
        // Release during the engage's fade of 2400 samples (10 blocks).
        { "release at 10 % of an engage", 401, 0.0f, 0.1f },
        { "release at 50 % of an engage", 405, 0.0f, 0.5f },
        { "release at 90 % of an engage", 409, 0.0f, 0.9f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<ScriptEvent> script { { 0, "DRIFT", 30.0f }, { 0, "LFO_DEPTH", 0.0f }, { 0, "DETUNE", 0.0f },
                                          { 400, "FREEZE", 1.0f }, { c.secondChangeBlock, "FREEZE", c.secondFreeze } };
        if (c.secondFreeze > 0.5f)
            script.push_back ({ 600, "FREEZE", 0.0f });

        const Session session (c.secondChangeBlock + 100, script, [] (int) { return 1.0f; });
        EXPECT_NEAR (session.gainAtStart[(size_t) c.secondChangeBlock], c.gainThen, 0.01f);

        const auto change = c.secondChangeBlock * Session::blockSize;
        const auto inputStep = Session::largestStep (session.input, change - 4800, change + 4800);
        const auto outputStep = Session::largestStep (session.output, change - 240, change + 4800);
        EXPECT_LE (outputStep, inputStep);
    }
}

TEST (FreezeTransitions, ThresholdModeEngagingAgainAfterAShortWordDoesNotClick)
{
    // Threshold mode lets go when a word starts and engages again once it is over, often
    // while the release still fades. Words of three lengths, so that the freeze comes back
    // early, half way and late in the release; each word fades in and out over 5 ms.
    for (const auto wordMs : { 25, 205, 385 })
    {
        SCOPED_TRACE (juce::String (wordMs) + " ms word");
        const auto wordStart = 3 * 48000, wordEnd = wordStart + wordMs * 48;
        auto envelope = [=] (int i)
        {
            auto edge = [] (int samples) { return samples >= 240 ? 1.0f : 0.5f - 0.5f * std::cos ((float) samples * juce::MathConstants<float>::pi / 240.0f); };
            if (i < 2 * 48000)
                return edge (2 * 48000 - i);
            return i >= wordStart && i < wordEnd ? juce::jmin (edge (i - wordStart), edge (wordEnd - i)) : 0.0f;
        };

        const std::vector<ScriptEvent> script { { 0, "MODE", 1.0f }, { 0, "THRESHOLD", -30.0f }, { 0, "DRIFT", 30.0f } };
        const Session session (wordEnd / Session::blockSize + 200, script, envelope);

        // Engaged again after the word, while the release was still under way.
        ASSERT_GT (session.lastEngageBlock * Session::blockSize, wordEnd);
        const auto gainThen = session.gainAtStart[(size_t) session.lastEngageBlock];
        EXPECT_GT (gainThen, 0.02f);
        EXPECT_LT (gainThen, 0.98f);

        const auto change = session.lastEngageBlock * Session::blockSize;
        const auto inputStep = Session::largestStep (session.input, wordStart - 4800, wordEnd + 4800);
        const auto outputStep = Session::largestStep (session.output, change - 240, change + 4800);
        EXPECT_LE (outputStep, inputStep) << "freeze gain " << gainThen << " at the engage";
    }
}

//==============================================================================
TEST (GrainCloud, FrozenAtFullGainTheInputIsNotHeard)
{
    // Two engines with the same history and seed; after the engage fade their
    // outputs agree although their inputs differ.
    Engine a, b;
    a.process (30000, 512, false);
    b.process (30000, 512, false);
    setPlain (a.processor, "FREEZE", 1.0f);
    setPlain (b.processor, "FREEZE", 1.0f);
    a.process (2400, 480, false);
    b.process (2400, 480, true);

    const auto outA = a.process (20000, 500, false);
    const auto outB = b.process (20000, 500, true);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 20000; ++i)
            ASSERT_EQ (outA.getSample (ch, i), outB.getSample (ch, i)) << i;

    EXPECT_GT (outA.getMagnitude (0, 20000), 0.1f);
}

TEST (GrainCloud, HalfMixIsHalfInputHalfCloud)
{
    Engine full, half;
    setPlain (half.processor, "MIX", 50.0f);
    full.process (30000, 512, false);
    half.process (30000, 512, false); // lets the mixer's ramp settle
    setPlain (full.processor, "FREEZE", 1.0f);
    setPlain (half.processor, "FREEZE", 1.0f);
    full.process (2400, 480, false);
    half.process (2400, 480, false);

    const auto start = full.position;
    const auto cloud = full.process (10000, 500, false);
    const auto mixed = half.process (10000, 500, false);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 10000; ++i)
            ASSERT_NEAR (mixed.getSample (ch, i), 0.5f * testSignal (ch, start + i) + 0.5f * cloud.getSample (ch, i), 1e-6f);
}

TEST (GrainCloud, MixChangeRampsOverFiftyMilliseconds)
{
    Engine engine;
    engine.process (30000, 512, false);
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (4800, 480, false);

    Engine reference;
    reference.process (30000, 512, false);
    setPlain (reference.processor, "FREEZE", 1.0f);
    reference.process (4800, 480, false);

    setPlain (engine.processor, "MIX", 0.0f);
    const auto start = engine.position;
    const auto out = engine.process (4800, 4800, false);
    const auto cloud = reference.process (4800, 4800, false);

    auto wetShare = [&] (int i) {
        const auto dry = testSignal (0, start + i);
        return (out.getSample (0, i) - dry) / (cloud.getSample (0, i) - dry);
    };
    // Halfway through the 2400-sample ramp, about half wet; after it, all dry.
    EXPECT_NEAR (wetShare (1199), 0.5f, 0.01f);
    for (int i = 2400; i < 4800; ++i)
        ASSERT_NEAR (out.getSample (0, i), testSignal (0, start + i), 1e-6f);
}

TEST (GrainCloud, SpawnSchedule)
{
    Engine engine;
    engine.process (48000, 4800, false); // something to freeze
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (2400, 2400);
    EXPECT_FALSE (engine.probe.grains()[1].active);
    engine.process (1, 1);
    EXPECT_TRUE (engine.probe.grains()[1].active); // the second grain 2400 samples after the first
    EXPECT_EQ (engine.probe.grains()[1].age, 1);

    // Every drawn interval lies within 30 % of 2400 (integer arithmetic: 1680 ... 3119).
    int lowest = 1 << 30, highest = 0, spawns = 0;
    for (int i = 0; i < 48000 * 20; ++i)
    {
        engine.process (1, 1);
        if (engine.probe.spawnCounter() == 0)
        {
            ++spawns;
            lowest = juce::jmin (lowest, engine.probe.spawnInterval());
            highest = juce::jmax (highest, engine.probe.spawnInterval());
        }
    }
    EXPECT_GT (spawns, 300);
    EXPECT_GE (lowest, 1680);
    EXPECT_LE (highest, 3119);
    EXPECT_LT (lowest, 1800);
    EXPECT_GT (highest, 3000);
}

TEST (GrainCloud, NoDetuneAndNoDriftGiveUnitRateAndZeroOffset)
{
    Engine engine;
    setPlain (engine.processor, "DETUNE", 0.0f);
    setPlain (engine.processor, "DRIFT", 0.0f);
    setPlain (engine.processor, "GRAIN_COUNT", 32.0f);
    engine.process (48000, 4800, false); // something to freeze
    setPlain (engine.processor, "FREEZE", 1.0f);

    for (int block = 0; block < 40; ++block)
    {
        engine.process (512, 512);
        for (const auto& grain : engine.probe.grains())
        {
            if (! grain.active)
                continue;
            EXPECT_EQ (grain.rate, 1.0f);
            EXPECT_EQ (grain.driftOffset, 0);
        }
    }
}

TEST (GrainCloud, DetuneAndDriftStayWithinTheirSpread)
{
    Engine engine;
    setPlain (engine.processor, "DETUNE", 50.0f);
    setPlain (engine.processor, "DRIFT", 50.0f);
    engine.process (48000, 4800, false); // something to freeze
    setPlain (engine.processor, "FREEZE", 1.0f);

    for (int block = 0; block < 400; ++block)
    {
        engine.process (512, 512);
        for (int slot = 1; slot < 8; ++slot)
        {
            const auto& grain = engine.probe.grains()[(size_t) slot];
            if (! grain.active)
                continue;
            EXPECT_GE (grain.rate, 1.0f - 50.0f / 1200.0f);
            EXPECT_LE (grain.rate, 1.0f + 50.0f / 1200.0f);
            EXPECT_GE (grain.driftOffset, 0);
            EXPECT_LT (grain.driftOffset, 19200 / 2);
        }
    }
}

TEST (GrainCloud, LoweringTheGrainCountWhileFrozenSilencesTheSlotsAbove)
{
    Engine engine;
    setPlain (engine.processor, "GRAIN_COUNT", 16.0f);
    setPlain (engine.processor, "DETUNE", 0.0f);
    engine.process (48000, 4800, false); // something to freeze
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (16000, 500);

    auto& grains = engine.probe.grains();
    int activeAbove = 0;
    for (int slot = 4; slot < 16; ++slot)
        activeAbove += grains[(size_t) slot].active ? 1 : 0;
    ASSERT_GT (activeAbove, 4);

    engine.probe.nextGrainSlot() = 9;
    const auto ageOfSlot0 = grains[0].age;
    setPlain (engine.processor, "GRAIN_COUNT", 4.0f);
    engine.process (1, 1);

    for (int slot = 4; slot < 32; ++slot)
        EXPECT_FALSE (grains[(size_t) slot].active) << slot;
    EXPECT_EQ (engine.probe.grainCount(), 4);
    EXPECT_EQ (engine.probe.nextGrainSlot(), 0);
    EXPECT_TRUE (grains[0].active);
    EXPECT_EQ (grains[0].age, ageOfSlot0 + 1); // survivors keep going
}

TEST (GrainCloud, ShorteningTheGrainsWhileFrozenCutsTheOldOnes)
{
    Engine engine;
    engine.process (48000, 4800, false); // something to freeze
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (15000, 500);

    setPlain (engine.processor, "GRAIN_SIZE", 100.0f); // 4800 samples
    engine.process (1, 1);
    EXPECT_EQ (engine.probe.grainLength(), 4800);
    for (const auto& grain : engine.probe.grains())
    {
        if (grain.active)
        {
            EXPECT_LE (grain.age, 4800);
        }
    }

    // The geometry is applied before the engage in the same block.
    Engine fresh;
    fresh.probe.placeWriteHeadInFullRing (100);
    setPlain (fresh.processor, "GRAIN_SIZE", 100.0f);
    setPlain (fresh.processor, "FREEZE", 1.0f);
    fresh.process (1, 1);
    EXPECT_EQ (fresh.probe.grains()[0].startPosition, ring + 100 - 4800);
}

TEST (GrainCloud, WindowFollowsEveryGrainSizeChangeEntryForEntry)
{
    // The window is worked out a stretch at a time as grains reach it, and forgotten when the
    // grain length changes. Whatever the changes, every entry a grain has just read must be the
    // periodic Hann value for the current length, bit for bit.
    Engine engine;
    setPlain (engine.processor, "GRAIN_COUNT", 32.0f);
    setPlain (engine.processor, "GRAIN_SIZE", 1000.0f);
    engine.process (48000, 4800, false); // something to freeze
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (60000, 480, false);

    const float sizes[] { 999.0f, 1000.0f, 999.0f, 1000.0f, 400.0f, 401.0f, 50.0f, 1000.0f, 1000.0f, 733.0f };
    constexpr int blockSize = 64;
    int checked = 0;

    for (int round = 0; round < 40; ++round)
    {
        for (const auto size : sizes)
        {
            setPlain (engine.processor, "GRAIN_SIZE", size);
            engine.process (blockSize, blockSize, false);

            const auto length = engine.probe.grainLength();
            const auto& window = engine.probe.grainWindow();

            for (int slot = 0; slot < engine.probe.grainCount(); ++slot)
            {
                const auto& grain = engine.probe.grains()[(size_t) slot];

                if (! grain.active)
                    continue;

                for (int i = juce::jmax (0, grain.age - blockSize); i < grain.age; ++i, ++checked)
                {
                    const auto expected = (float) ((1.0 - std::cos (juce::MathConstants<double>::twoPi
                                                                    * ((double) i / length))) * 0.5);
                    ASSERT_EQ (window[(size_t) i], expected) << "entry " << i << " of " << length;
                }
            }
        }
    }

    EXPECT_GT (checked, 100000);
}

TEST (GrainCloud, LoneGrainReadsTheRingForwardOrBackward)
{
    for (const auto reverse : { false, true })
    {
        SCOPED_TRACE (reverse ? "reverse" : "forward");
        Engine engine;
        engine.fillRingWithRamp();
        engine.probe.placeWriteHeadInFullRing (100);
        setPlain (engine.processor, "GRAIN_COUNT", 2.0f); // the second grain waits 9600 samples
        setPlain (engine.processor, "DETUNE", 0.0f);
        setPlain (engine.processor, "REVERSE", reverse ? 1.0f : 0.0f);
        setPlain (engine.processor, "FREEZE", 1.0f);

        const auto out = engine.process (9600, 480);
        const auto start = reverse ? 99 : ring + 100 - 19200;

        // Its first sample has window weight 0, so the cloud is silent there.
        EXPECT_EQ (out.getSample (0, 0), 0.0f);

        for (int s = 2400; s < 9600; ++s)
        {
            const auto index = reverse ? (start - s + ring) % ring : (start + s) % ring;
            ASSERT_NEAR (out.getSample (0, s), engine.probe.captureBuffer().getSample (0, index), 2e-7f) << s;
            ASSERT_NEAR (out.getSample (1, s), engine.probe.captureBuffer().getSample (1, index), 2e-7f) << s;
        }
    }
}

//==============================================================================
TEST (SpliceAlignment, FindsAPlantedMatchForwardAndReverse)
{
    for (const auto reverse : { false, true })
    {
        for (const auto channels : { 1, 2 })
        {
            SCOPED_TRACE (juce::String (reverse ? "reverse " : "forward ") + juce::String (channels));
            Engine engine;
            engine.fillRingWithNoise (3);
            const auto nominal = 200000;
            const auto plantedOffset = 1200 - 4 * 7; // on the 4-sample grid from -4800
            const auto c = nominal + plantedOffset;
            auto& tail = engine.probe.spliceTail();
            for (int k = 0; k < 64; ++k)
            {
                const auto index = reverse ? c - k : c + k;
                auto sum = 0.0f;
                for (int ch = 0; ch < channels; ++ch)
                    sum += engine.probe.captureBuffer().getSample (ch, index);
                tail[(size_t) k] = sum / (float) channels;
            }

            EXPECT_EQ (engine.probe.findSpliceOffset (nominal, channels, reverse), plantedOffset);
        }
    }
}

TEST (SpliceAlignment, SilenceGivesTheFirstTrialAndTinyGrainsTheNominalStart)
{
    Engine engine;
    engine.probe.spliceTail().fill (0.0f);
    engine.fillRingWithNoise (5);
    EXPECT_EQ (engine.probe.findSpliceOffset (1000, 2, false), -4800); // silent record
    engine.probe.spliceTail().fill (0.5f);
    engine.probe.captureBuffer().clear();
    EXPECT_EQ (engine.probe.findSpliceOffset (1000, 2, true), -4800); // silent candidates

    Engine tiny (60.0); // 50 ms at 60 Hz is 3 samples: a quarter grain of 0
    tiny.fillRingWithNoise (6);
    tiny.probe.spliceTail().fill (0.25f);
    ASSERT_EQ (tiny.probe.grainLength(), 24); // 400 ms
    setPlain (tiny.processor, "GRAIN_SIZE", 50.0f);
    tiny.process (1, 1);
    ASSERT_EQ (tiny.probe.grainLength(), 3);
    EXPECT_EQ (tiny.probe.findSpliceOffset (1000, 2, false), 0);
}

TEST (SpliceAlignment, RetiringGrainRecordsTheChannelMeanOfItsLastSamples)
{
    Engine engine;
    engine.fillRingWithNoise (9);
    engine.probe.placeWriteHeadInFullRing (50000);
    setPlain (engine.processor, "DETUNE", 0.0f);
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (1, 1);
    engine.probe.spawnCounter() = -100000; // the first grain plays alone and is not replaced
    engine.process (19198, 480);
    EXPECT_FALSE (engine.probe.hasSpliceTail());
    engine.process (1, 1); // the first grain retires after 19200 samples

    ASSERT_TRUE (engine.probe.hasSpliceTail());
    const auto end = 50000 - 19200 + 19200; // start plus whole phase
    auto& buffer = engine.probe.captureBuffer();
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ (engine.probe.spliceTail()[(size_t) k], channelMean (buffer, end - 64 + k)) << k;

    // A new freeze forgets the record.
    setPlain (engine.processor, "FREEZE", 0.0f);
    engine.process (512, 512);
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (1, 1);
    EXPECT_FALSE (engine.probe.hasSpliceTail());
}

//==============================================================================
TEST (ThresholdDetector, MeasuresLevel)
{
    Engine engine;
    juce::AudioBuffer<float> silence (2, 960);
    silence.clear();
    engine.probe.updateThresholdState (silence, -40.0f);
    EXPECT_NEAR (engine.probe.inputLevelDb(), -120.0f, 1e-4f);

    juce::AudioBuffer<float> sine (2, 960);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 960; ++i)
            sine.setSample (ch, i, std::sin (juce::MathConstants<float>::twoPi * 1000.0f * (float) i / 48000.0f));
    engine.probe.updateThresholdState (sine, -40.0f);
    EXPECT_NEAR (engine.probe.inputLevelDb(), -3.01f, 0.02f);
}

TEST (ThresholdDetector, EngagesBelowAndReleasesThreeDecibelsAboveWithStrictBoundaries)
{
    Engine engine;
    juce::AudioBuffer<float> steady (1, 960);
    for (int i = 0; i < 960; ++i)
        steady.setSample (0, i, 0.1f);
    engine.probe.updateThresholdState (steady, -100.0f);
    const auto level = engine.probe.inputLevelDb();
    ASSERT_NEAR (level, -20.0f, 0.01f);
    ASSERT_EQ (engine.probe.thresholdState(), 0);

    auto thresholdFor = [] (float target, float offset) {
        // The largest float t whose t + offset equals target exactly.
        auto t = target - offset;
        while (t + offset < target) t = std::nextafter (t, 1000.0f);
        while (t + offset > target) t = std::nextafter (t, -1000.0f);
        return t;
    };

    struct Step { float threshold; int expectedState; const char* what; };
    const Step steps[] {
        { level, 0, "a level equal to the threshold does not engage" },
        { std::nextafter (level, 0.0f), 1, "a threshold just above the level engages" },
        { level - 2.0f, 1, "within the hysteresis it holds" },
        { thresholdFor (level, 3.0f), 1, "exactly 3 dB above does not release" },
        { level - 3.001f, 0, "just beyond 3 dB releases" },
        { level - 1.0f, 0, "within the hysteresis it stays open" },
    };

    for (const auto& step : steps)
    {
        engine.probe.updateThresholdState (steady, step.threshold);
        EXPECT_EQ (engine.probe.thresholdState(), step.expectedState) << step.what;
    }
}

TEST (ThresholdDetector, DrivesTheFreezeOnlyInThresholdMode)
{
    Engine engine;
    setPlain (engine.processor, "MODE", 1.0f);
    setPlain (engine.processor, "FREEZE", 0.0f);
    engine.process (512, 512); // silence: -120 dB is below any threshold
    EXPECT_TRUE (engine.probe.isFrozen());
    EXPECT_EQ (engine.probe.thresholdState(), 1);

    setPlain (engine.processor, "FREEZE", 1.0f); // ignored in this mode
    engine.process (2048, 512, false);            // loud input releases
    EXPECT_EQ (engine.probe.thresholdState(), 0);
    EXPECT_FALSE (engine.probe.isFrozen());

    // Back in Manual mode the detector rests and keeps its state.
    setPlain (engine.processor, "MODE", 0.0f);
    setPlain (engine.processor, "FREEZE", 0.0f);
    const auto level = engine.probe.inputLevelDb();
    engine.process (4096, 512, true);
    EXPECT_EQ (engine.probe.inputLevelDb(), level);
    EXPECT_EQ (engine.probe.thresholdState(), 0);
    EXPECT_FALSE (engine.probe.isFrozen());
}

//==============================================================================
TEST (DriftLfo, ShapesAtKnownPhases)
{
    Engine engine;
    engine.probe.isFrozen() = true;

    struct Case { int shape; float phase; float expected; };
    const Case cases[] {
        { 1, 0.25f, 0.0f }, { 1, 0.5f, -1.0f }, { 1, 0.0f, 1.0f },
        { 0, 0.25f, 1.0f }, { 0, 0.0f, 0.0f },
        { 3, 0.3f, 0.0f },
    };
    for (const auto& c : cases)
    {
        engine.probe.lfoPhase() = c.phase;
        engine.probe.updateDriftLfo (0, 0.5f, 1.0f, c.shape);
        EXPECT_NEAR (engine.probe.lfoValue(), c.expected, 1e-6f) << c.shape << " at " << c.phase;
    }

    engine.probe.lfoHeldValue() = 0.375f;
    engine.probe.updateDriftLfo (0, 0.5f, 1.0f, 2);
    EXPECT_EQ (engine.probe.lfoValue(), 0.375f);
}

TEST (DriftLfo, AdvancesPerBlockOnlyWhileFrozenAndDrawsAtEveryWrap)
{
    Engine engine;
    setPlain (engine.processor, "LFO_RATE", 0.5f);
    setPlain (engine.processor, "LFO_SHAPE", 2.0f);
    setPlain (engine.processor, "FREEZE", 1.0f);

    engine.process (480, 480);
    EXPECT_EQ (engine.probe.lfoPhase(), 0.0f); // not in the block that engages
    EXPECT_EQ (engine.probe.lfoValue(), 0.0f);

    engine.process (480, 480);
    EXPECT_FLOAT_EQ (engine.probe.lfoPhase(), 0.005f);
    engine.process (480 * 9, 480);
    EXPECT_NEAR (engine.probe.lfoPhase(), 0.05f, 1e-5f);

    const auto heldBefore = engine.probe.lfoHeldValue();
    engine.process (480 * 195, 480); // past the wrap after about 200 blocks
    EXPECT_LT (engine.probe.lfoPhase(), 0.5f);
    EXPECT_NE (engine.probe.lfoHeldValue(), heldBefore);
    EXPECT_EQ (engine.probe.lfoValue(), engine.probe.lfoHeldValue());

    // It advances once more in the block that releases, then rests at value 0.
    const auto phase = engine.probe.lfoPhase();
    setPlain (engine.processor, "FREEZE", 0.0f);
    engine.process (480, 480);
    EXPECT_NEAR (engine.probe.lfoPhase(), phase + 0.005f, 1e-6f);
    engine.process (480, 480);
    EXPECT_NEAR (engine.probe.lfoPhase(), phase + 0.005f, 1e-6f);
    EXPECT_EQ (engine.probe.lfoValue(), 0.0f);
}

TEST (DriftLfo, TargetIsLimitedToTheGrainLength)
{
    Engine engine;
    struct Case { float base, depth, lfo, drift, expected; };
    const Case cases[] {
        { 0.9f, 1.0f, 1.0f, 1.0f, 19200.0f },   // limited to m = 1
        { 0.1f, 1.0f, -1.0f, 1.0f, 0.0f },      // limited to m = 0
        { 0.5f, 0.0f, 1.0f, 0.5f, 4800.0f },    // no depth: grainLength x drift x base
        { 0.7f, 1.0f, 0.3f, 0.0f, 0.0f },       // no drift: no offset
    };
    for (const auto& c : cases)
    {
        engine.probe.driftBase() = c.base;
        engine.probe.lfoValue() = c.lfo;
        engine.probe.updateDriftTarget (c.drift, c.depth);
        EXPECT_FLOAT_EQ (engine.probe.smoothedDrift().getTargetValue(), c.expected);
    }
}

TEST (DriftLfo, DriftChangeReachesItsTargetWithin720Samples)
{
    Engine engine;
    setPlain (engine.processor, "LFO_DEPTH", 0.0f);
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (4800, 480);
    setPlain (engine.processor, "DRIFT", 100.0f);
    engine.process (719, 719);
    EXPECT_TRUE (engine.probe.smoothedDrift().isSmoothing());
    engine.process (1, 1);
    EXPECT_FALSE (engine.probe.smoothedDrift().isSmoothing());
    EXPECT_FLOAT_EQ (engine.probe.smoothedDrift().getCurrentValue(), 19200.0f * engine.probe.driftBase());
}

//==============================================================================
namespace
{
/** FNV-1a over the bit patterns of every output sample. */
juce::uint64 hashOf (const juce::AudioBuffer<float>& buffer, juce::uint64 hash)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            juce::uint32 bits;
            const auto sample = buffer.getSample (ch, i);
            std::memcpy (&bits, &sample, sizeof bits);
            for (int byte = 0; byte < 4; ++byte)
            {
                hash ^= (bits >> (8 * byte)) & 0xff;
                hash *= 1099511628211ull;
            }
        }
    }
    return hash;
}

/** Plays a scripted stereo session in blocks of 480 samples at 48 kHz and hashes the output
    one second (100 blocks) at a time, each second on its own, so that a change of sound
    shows the second where it starts. */
template <typename IsQuietBlock>
std::vector<juce::uint64> hashSecondBySecond (juce::int64 seed, const std::vector<ScriptEvent>& script,
                                              int numBlocks, IsQuietBlock isQuietBlock)
{
    Engine engine (48000.0, 480, seed);
    std::vector<juce::uint64> hashes;

    for (int block = 0; block < numBlocks; ++block)
    {
        for (const auto& event : script)
            if (event.block == block)
                setPlain (engine.processor, event.id, event.value);

        if (block % 100 == 0)
            hashes.push_back (14695981039346656037ull);

        const auto out = engine.process (480, 480, isQuietBlock (block));
        hashes.back() = hashOf (out, hashes.back());
    }

    return hashes;
}

/** Names the seconds that sound different and prints the table to record when a change of
    sound is intended. */
void expectRecordedHashes (const std::vector<juce::uint64>& actual, const std::vector<juce::uint64>& recorded)
{
    juce::String differing, table;

    for (size_t second = 0; second < actual.size(); ++second)
    {
        if (second >= recorded.size() || actual[second] != recorded[second])
            differing << (differing.isEmpty() ? "" : ", ") << (int) second;

        table << "        " << juce::String (actual[second]) << "ull,\n";
    }

    EXPECT_TRUE (differing.isEmpty() && actual.size() == recorded.size())
        << "seconds that sound different: " << differing << "\nthe new hashes:\n" << table;
}
} // namespace

TEST (GoldenRender, EarlySessionWithThresholdModeSoundsAsRecorded)
{
    // Any change to the engine's arithmetic shows up here. When a change of sound is
    // intended, record the new hashes that the failure prints. This session freezes one
    // second in, long before the ring has been filled once, and ends in threshold mode.
    // Recorded again when grains stopped reading the never-written part of the ring
    // (heavy drift had them read past the write head into silence), and when the level
    // detector came to average both channels (the test signal differs between them).
    const std::vector<ScriptEvent> script {
        { 0, "DRIFT", 30.0f },      { 0, "DETUNE", 20.0f },     { 0, "LFO_DEPTH", 80.0f },
        { 0, "LFO_RATE", 3.0f },    { 0, "MIX", 85.0f },        { 100, "FREEZE", 1.0f },
        { 160, "GRAIN_COUNT", 16.0f }, { 220, "REVERSE", 1.0f }, { 260, "LFO_SHAPE", 1.0f },
        { 300, "GRAIN_SIZE", 150.0f }, { 340, "LFO_SHAPE", 2.0f }, { 380, "FREEZE", 0.0f },
        { 420, "MODE", 1.0f },      { 420, "THRESHOLD", -20.0f },
    };

    // Quiet passages let the threshold mode engage near the end.
    const auto hashes = hashSecondBySecond (20261213, script, 500, [] (int block) { return block >= 450 && block < 470; });

    expectRecordedHashes (hashes, {
        16902460379416769812ull,
        13418067983992252666ull,
        14306192801861726511ull,
        9451215524492101318ull,
        9167825563224144873ull,
    });
}

TEST (GoldenRender, FullRingSessionSoundsAsRecorded)
{
    // Freezes by hand only once the ring has been filled (after 8 s), and each time from a
    // fully released state: with drift, its LFO, detune, reverse and three grain sizes.
    const std::vector<ScriptEvent> script {
        { 0, "DRIFT", 35.0f },         { 0, "DETUNE", 15.0f },       { 0, "LFO_DEPTH", 60.0f },
        { 0, "LFO_RATE", 1.5f },       { 0, "MIX", 90.0f },          { 0, "GRAIN_SIZE", 300.0f },
        { 820, "FREEZE", 1.0f },       { 900, "GRAIN_SIZE", 700.0f }, { 960, "REVERSE", 1.0f },
        { 960, "GRAIN_COUNT", 12.0f }, { 1020, "LFO_SHAPE", 1.0f },   { 1060, "FREEZE", 0.0f },
        { 1160, "GRAIN_SIZE", 120.0f }, { 1160, "FREEZE", 1.0f },     { 1220, "LFO_SHAPE", 2.0f },
        { 1220, "DRIFT", 80.0f },      { 1280, "REVERSE", 0.0f },    { 1320, "FREEZE", 0.0f },
    };

    const auto hashes = hashSecondBySecond (7, script, 1400, [] (int) { return false; });

    expectRecordedHashes (hashes, {
        1515696629123990217ull,
        538752934924731355ull,
        16180280939543847307ull,
        9708664428795180898ull,
        8702030347124665312ull,
        15943424823345844500ull,
        14436660327392341561ull,
        13022779381288428646ull,
        18228547780190979557ull,
        5546390829206711993ull,
        5329036817966970331ull,
        12014271441610704898ull,
        1103922341035326476ull,
        11938303961441977604ull,
    });
}
