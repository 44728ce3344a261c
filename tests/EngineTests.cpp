#include "EngineProbe.h"
#include "TestHelpers.h"
#include "VectorWidths.h"

#include <gtest/gtest.h>

#include <algorithm>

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

/** A session's input: stretches of exact silence and of the test signal, one after another. */
struct Stretch { int length; bool sound; };

juce::AudioBuffer<float> sessionInput (const std::vector<Stretch>& stretches)
{
    auto total = 0;
    for (const auto& stretch : stretches)
        total += stretch.length;

    juce::AudioBuffer<float> input (2, total);
    input.clear();
    auto start = 0;

    for (const auto& stretch : stretches)
    {
        for (int ch = 0; stretch.sound && ch < 2; ++ch)
            for (int i = start; i < start + stretch.length; ++i)
                input.setSample (ch, i, testSignal (ch, 1000 + i)); // no exact zero in it

        start += stretch.length;
    }

    return input;
}

/** Plays an input through the engine on a fixed grid of blocks, so that silence and sound
    may meet within a block; returns the output. */
juce::AudioBuffer<float> play (Engine& engine, const juce::AudioBuffer<float>& input, int blockSize)
{
    juce::AudioBuffer<float> output (input);

    for (int start = 0; start < output.getNumSamples(); start += blockSize)
    {
        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 2, start,
                                        juce::jmin (blockSize, output.getNumSamples() - start));
        processBlock (engine.processor, block);
    }

    return output;
}

/** The longest run of samples that are exactly zero on both channels, from `from` on. */
int longestExactSilence (const juce::AudioBuffer<float>& buffer, int from)
{
    int run = 0, longest = 0;
    for (int i = from; i < buffer.getNumSamples(); ++i)
    {
        const auto silent = juce::exactlyEqual (buffer.getSample (0, i), 0.0f) && juce::exactlyEqual (buffer.getSample (1, i), 0.0f);
        run = silent ? run + 1 : 0;
        longest = juce::jmax (longest, run);
    }
    return longest;
}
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
    engine.position = 1; // the test signal's first sample is an exact zero, which captures nothing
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
        engine.position = 1; // past the test signal's first sample, an exact zero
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
        EXPECT_LT (longestExactSilence (frozen, 2400), 48);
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

TEST (FreezeTransitions, CaptureStartsWithTheFirstSoundAfterTheRingHeldOnlySilence)
{
    // Hosts play silence into a plug-in before playback (pre-roll) and while stopped. While
    // the ring holds nothing but exact zeros, more zeros capture nothing: the first sound
    // starts the capture at index 0. Silence after sound is captured, until it has filled
    // the whole ring.
    struct Case { const char* name; std::vector<Stretch> stretches; int blockSize; int expectedCaptured; };
    const Case cases[] {
        { "leading silence", { { 48000, false }, { 48000, true } }, 512, 48000 },
        { "sound starting within a block", { { 1000, false }, { 5000, true } }, 700, 5000 },
        { "nothing but silence", { { ring + 5000, false } }, 4096, 0 },
        { "a short pause is captured", { { 48000, true }, { 96000, false }, { 48000, true } }, 512, 192000 },
        { "a pause ending in silence is captured", { { 48000, true }, { 96000, false } }, 512, 144000 },
        { "a pause one sample short of the ring", { { 48000, true }, { ring - 1, false }, { 1000, true } }, 4096, ring },
        { "a pause as long as the ring", { { 48000, true }, { ring, false }, { 48000, true } }, 512, 48000 },
        { "a long pause ending within a block", { { 48000, true }, { ring + 300, false }, { 5000, true } }, 4096, 5000 },
        { "a sound longer than the ring after silence", { { 7000, false }, { ring + 100, true } }, 4096, ring },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Engine engine (48000.0, c.blockSize);
        const auto input = sessionInput (c.stretches);
        play (engine, input, c.blockSize);
        ASSERT_EQ (engine.probe.readableLength(), c.expectedCaptured);

        // What the grains read, oldest to newest, is the end of the input; a capture that
        // has not yet filled the ring starts at index 0.
        const auto head = engine.probe.captureWritePosition();
        const auto oldest = c.expectedCaptured < ring ? 0 : head;
        if (c.expectedCaptured < ring)
        {
            EXPECT_EQ (head, c.expectedCaptured);
        }

        for (auto k : { 0, 1, c.expectedCaptured / 2, c.expectedCaptured - 1 })
        {
            if (k < 0 || k >= c.expectedCaptured)
                continue;
            const auto inputIndex = input.getNumSamples() - c.expectedCaptured + k;
            for (int ch = 0; ch < 2; ++ch)
            {
                ASSERT_EQ (engine.probe.captureBuffer().getSample (ch, (oldest + k) % ring), input.getSample (ch, inputIndex))
                    << "captured sample " << k << ", channel " << ch;
            }
        }
    }
}

TEST (FreezeTransitions, HostSilenceBeforeTheSoundLeavesNoHoleInTheFrozenTexture)
{
    // Silence that the host played before the sound, frozen a little later with drift (which
    // reads past the newest sample) and reverse (which starts there): the grains must not
    // read that silence back. In Threshold mode the pre-roll itself freezes (with nothing to
    // play), the sound lets go, and the silence after it freezes what was captured.
    struct Case { const char* name; std::vector<Stretch> stretches; float drift; bool reverse; bool threshold; };
    const Case cases[] {
        { "pre-roll, reverse", { { 48000, false }, { 2 * 48000, true } }, 25.0f, true, false },
        { "pre-roll, heavy drift", { { 48000, false }, { 2 * 48000, true } }, 100.0f, true, false },
        { "pre-roll, forward", { { 48000, false }, { 2 * 48000, true } }, 100.0f, false, false },
        { "pause longer than the ring", { { 48000, true }, { ring + 48000, false }, { 2 * 48000, true } }, 25.0f, true, false },
        { "pre-roll, threshold mode", { { 48000, false }, { 2 * 48000, true } }, 25.0f, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Engine engine (48000.0, 1024);
        for (const auto& [id, value] : { std::pair { "GRAIN_COUNT", 17.0f }, { "GRAIN_SIZE", 525.0f }, { "DETUNE", 12.5f },
                                         { "LFO_DEPTH", 75.0f }, { "LFO_RATE", 2.0f }, { "LFO_SHAPE", 1.0f },
                                         { "THRESHOLD", -30.0f } })
            setPlain (engine.processor, id, value);
        setPlain (engine.processor, "DRIFT", c.drift);
        setPlain (engine.processor, "REVERSE", c.reverse ? 1.0f : 0.0f);
        setPlain (engine.processor, "MODE", c.threshold ? 1.0f : 0.0f);

        play (engine, sessionInput (c.stretches), 1024);
        ASSERT_FALSE (engine.probe.isFrozen());
        setPlain (engine.processor, "FREEZE", 1.0f);
        const auto frozen = play (engine, sessionInput ({ { 3 * 48000, ! c.threshold } }), 1024);
        ASSERT_TRUE (engine.probe.isFrozen());

        // After the 50 ms engage fade (and the detector's 20 ms), no run of exact silence of
        // 1 ms (48 samples) or more.
        const auto settled = c.threshold ? 2400 + 2048 : 2400;
        EXPECT_LT (longestExactSilence (frozen, settled), 48);
        EXPECT_GT (frozen.getRMSLevel (0, settled, frozen.getNumSamples() - settled), 0.05f);
    }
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
    engine.position = 1; // past the test signal's first sample, an exact zero
    engine.process (1000, 512, false);
    ASSERT_EQ (engine.probe.captureWritePosition(), 1000);

    // The engage fades the ring's seam: the newest 240 samples (5 ms) out, and the first 240
    // captured, where reads wrap, in. Nothing else changes, then or while frozen.
    setPlain (engine.processor, "FREEZE", 1.0f);
    juce::AudioBuffer<float> snapshot (engine.probe.captureBuffer());
    engine.process (48000, 512, false);
    EXPECT_EQ (engine.probe.captureWritePosition(), 1000);
    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < ring; ++i)
        {
            const auto step = i < 240 ? i + 1 : (i >= 760 && i < 1000 ? 1000 - i : 241);
            ASSERT_EQ (engine.probe.captureBuffer().getSample (ch, i), snapshot.getSample (ch, i) * ((float) step / 241.0f)) << i;
        }
    }

    // Capture resumes where it stopped, its first 240 samples fading in.
    setPlain (engine.processor, "FREEZE", 0.0f);
    const auto firstCaptured = engine.position;
    engine.process (1, 1, false);
    EXPECT_EQ (engine.probe.captureWritePosition(), 1001);
    EXPECT_EQ (engine.probe.captureBuffer().getSample (0, 1000), testSignal (0, firstCaptured) * (1.0f / 241.0f));
    EXPECT_EQ (engine.probe.captureBuffer().getSample (1, 1000), testSignal (1, firstCaptured) * (1.0f / 241.0f));
    engine.process (300, 100, false);
    EXPECT_EQ (engine.probe.captureBuffer().getSample (0, 1239), testSignal (0, firstCaptured + 239) * (240.0f / 241.0f));
    EXPECT_EQ (engine.probe.captureBuffer().getSample (0, 1240), testSignal (0, firstCaptured + 240));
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

TEST (FreezeTransitions, CloudEndsAtSilenceAfterARelease)
{
    // After a release the grains play out while the input fades back in. The cloud is the
    // weighted mean of its grains, so the last grain alone sounds at full level to its end;
    // it must fade out rather than stop dead while the freeze gain still lets it through.
    // The input is the test signal for 1.5 s; then, by hand, silence from the release on
    // (the cloud alone is heard), or in Threshold mode 0.6 s of silence (the freeze engages)
    // and the signal again 20 dB down (it lets go). A cut shows as a kink in the waveform
    // where the last grain ends: a second difference far above any the input has.
    struct Case { const char* what; float grainMs; int count; bool reverse; int blockSize; bool threshold; };
    const Case cases[] {
        { "by hand, 400 ms x 8, blocks of 512", 400.0f, 8, false, 512, false },
        { "by hand, 1000 ms x 32 reversed, blocks of 1024", 1000.0f, 32, true, 1024, false },
        { "by hand, 50 ms x 2 (less than 50 ms left at the release), blocks of 64", 50.0f, 2, false, 64, false },
        { "threshold, 400 ms x 8, blocks of 1024", 400.0f, 8, false, 1024, true },
        { "threshold, 150 ms x 4 reversed, blocks of 512", 150.0f, 4, true, 512, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Engine engine (48000.0, c.blockSize, 5);
        setPlain (engine.processor, "GRAIN_SIZE", c.grainMs);
        setPlain (engine.processor, "GRAIN_COUNT", (float) c.count);
        setPlain (engine.processor, "REVERSE", c.reverse ? 1.0f : 0.0f);
        setPlain (engine.processor, "MODE", c.threshold ? 1.0f : 0.0f);

        // Freeze and release fall on block starts (multiples of 1024).
        const auto loudEnd = 72000, quietStart = 100800, total = 192000;
        const auto freezeAt = c.threshold ? -1 : 70 * 1024;
        const auto releaseAt = c.threshold ? -1 : 116 * 1024;

        juce::AudioBuffer<float> input (2, total);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < total; ++i)
                input.setSample (ch, i, i < (c.threshold ? loudEnd : releaseAt) ? testSignal (ch, i)
                                      : (c.threshold && i >= quietStart ? 0.1f * testSignal (ch, i) : 0.0f));

        juce::AudioBuffer<float> output (input);
        int released = -1, cloudEnded = -1; // the blocks in which the freeze let go and its last grain ended

        for (int start = 0; start < total; start += c.blockSize)
        {
            if (start == freezeAt)  setPlain (engine.processor, "FREEZE", 1.0f);
            if (start == releaseAt) setPlain (engine.processor, "FREEZE", 0.0f);

            const auto wasFrozen = engine.probe.isFrozen();
            juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 2, start, juce::jmin (c.blockSize, total - start));
            processBlock (engine.processor, block);

            if (wasFrozen && ! engine.probe.isFrozen())
                released = start;

            const auto& grains = engine.probe.grains();
            if (released >= 0 && cloudEnded < 0 && std::none_of (grains.begin(), grains.end(), [] (const auto& g) { return g.active; }))
                cloudEnded = start;
        }

        ASSERT_GE (released, 0);
        ASSERT_GT (cloudEnded, released);
        ASSERT_FALSE (engine.probe.isFrozen());
        ASSERT_FALSE (engine.probe.freezeGain().isSmoothing()); // the release has ended

        auto largestKink = [] (const juce::AudioBuffer<float>& buffer, int from, int to)
        {
            auto largest = 0.0f;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = from + 2; i < to; ++i)
                    largest = juce::jmax (largest, std::abs (buffer.getSample (ch, i) - 2.0f * buffer.getSample (ch, i - 1) + buffer.getSample (ch, i - 2)));
            return largest;
        };

        const auto inputKink = largestKink (input, 0, loudEnd);
        EXPECT_LE (largestKink (output, cloudEnded - c.blockSize, cloudEnded + 2 * c.blockSize), 2.0f * inputKink)
            << "the input's largest is " << inputKink;

        if (! c.threshold)
        {
            // Heard alone, the cloud is still clearly there 50 ms before it ends, and it ends quietly.
            auto last = total - 1;
            while (last > released && juce::exactlyEqual (output.getSample (0, last), 0.0f) && juce::exactlyEqual (output.getSample (1, last), 0.0f))
                --last;

            EXPECT_GT (output.getMagnitude (released, 2400), 0.1f);
            EXPECT_LT (juce::jmax (std::abs (output.getSample (0, last)), std::abs (output.getSample (1, last))), 1.0e-3f);
        }
    }
}

TEST (FreezeTransitions, EngagingDuringTheCloudsFadeOutGoesOnFromWhereItIs)
{
    // Caught half way through the cloud's own fade-out at the end of a release, the cloud
    // comes back up over 50 ms from half its level rather than jumping back to full.
    Engine engine;
    setPlain (engine.processor, "DETUNE", 0.0f);
    engine.process (48000, 512, false);
    setPlain (engine.processor, "FREEZE", 1.0f);
    engine.process (48000, 512, false);
    setPlain (engine.processor, "FREEZE", 0.0f);
    engine.process (1, 1, false);

    auto life = 0;
    for (const auto& grain : engine.probe.grains())
        if (grain.active)
            life = juce::jmax (life, engine.probe.grainLength() - grain.age);

    ASSERT_GT (life, 2400); // so the fade-out is 50 ms long
    engine.process (life - 1200, life - 1200, false);

    const auto entryThen = engine.probe.cloudEntryGain().getCurrentValue();
    setPlain (engine.processor, "FREEZE", 1.0f);
    const auto start = engine.position;
    const auto out = engine.process (4800, 240, false);

    EXPECT_EQ (entryThen, 1.0f);
    EXPECT_TRUE (engine.probe.isFrozen());

    juce::AudioBuffer<float> input (2, 4800);
    fillTestSignal (input, start);
    juce::AudioBuffer<float> both (2, 9600);
    for (int ch = 0; ch < 2; ++ch)
    {
        both.copyFrom (ch, 0, input, ch, 0, 4800);
        both.copyFrom (ch, 4800, out, ch, 0, 4800);
    }

    // Over the 50 ms in which it comes back, no step beyond the input's own.
    EXPECT_LE (Session::largestStep (both, 4801, 7200), Session::largestStep (both, 1, 4800));

    // Replayed to the engage's first sample: half the level then, rising to full over 2400 samples.
    Engine again;
    setPlain (again.processor, "DETUNE", 0.0f);
    again.process (48000, 512, false);
    setPlain (again.processor, "FREEZE", 1.0f);
    again.process (48000, 512, false);
    setPlain (again.processor, "FREEZE", 0.0f);
    again.process (1, 1, false);
    again.process (life - 1200, life - 1200, false);
    setPlain (again.processor, "FREEZE", 1.0f);
    again.process (1, 1, false);
    EXPECT_NEAR (again.probe.cloudEntryGain().getCurrentValue(), 0.5f, 0.01f);
    EXPECT_EQ (rampLength (again.probe.cloudEntryGain()), 2399);
}

TEST (FreezeTransitions, GrainsReadingAcrossTheWriteHeadDoNotClick)
{
    // Frozen, the ring's newest sample lies next to its oldest (or to the first captured, where
    // reads wrap), and capture that resumes after a release joins the input of now to that of
    // before the freeze. Grains read across the write head (a splice offset or drift moves them
    // past it; a new freeze soon after a release starts them less than a grain after the old
    // head), and would play each join as a click. A kink in the frozen texture's waveform (a
    // second difference) is held to seven times the input's largest (a join makes 9 to 48
    // times; the texture's own weighting of its grains, up to about 6).
    struct Case { const char* what; int refreezeBlock; float drift; bool reverse; };
    const Case cases[] {
        { "one freeze", -1, 0.0f, false },
        { "one freeze, reversed, drift 40 %", -1, 40.0f, true },
        { "freezing again 200 ms after a release", 301, 0.0f, false },
        { "freezing again 200 ms after a release, reversed", 301, 0.0f, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Engine engine;
        setPlain (engine.processor, "DETUNE", 0.0f);
        setPlain (engine.processor, "DRIFT", c.drift);
        setPlain (engine.processor, "LFO_DEPTH", 0.0f);
        setPlain (engine.processor, "REVERSE", c.reverse ? 1.0f : 0.0f);
        engine.process (512 * 188, 512, false);
        setPlain (engine.processor, "FREEZE", 1.0f);
        engine.process (512 * 94, 512, false);

        if (c.refreezeBlock > 0)
        {
            setPlain (engine.processor, "FREEZE", 0.0f);
            engine.process (512 * (c.refreezeBlock - 282), 512, false);
            setPlain (engine.processor, "FREEZE", 1.0f);
        }

        const auto texture = engine.process (48000 * 4, 512, false);
        juce::AudioBuffer<float> input (2, 48000);
        fillTestSignal (input, 1000);

        auto largestKink = [] (const juce::AudioBuffer<float>& buffer, int from)
        {
            auto largest = 0.0f;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = from + 2; i < buffer.getNumSamples(); ++i)
                    largest = juce::jmax (largest, std::abs (buffer.getSample (ch, i) - 2.0f * buffer.getSample (ch, i - 1) + buffer.getSample (ch, i - 2)));
            return largest;
        };

        const auto inputKink = largestKink (input, 0);
        EXPECT_LE (largestKink (texture, 2400), 7.0f * inputKink) << "the input's largest is " << inputKink;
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

    // With nothing captured no grain sounds after the release: it advances once more in the
    // block that releases, then rests at value 0.
    const auto phase = engine.probe.lfoPhase();
    setPlain (engine.processor, "FREEZE", 0.0f);
    engine.process (480, 480);
    EXPECT_NEAR (engine.probe.lfoPhase(), phase + 0.005f, 1e-6f);
    engine.process (480, 480);
    EXPECT_NEAR (engine.probe.lfoPhase(), phase + 0.005f, 1e-6f);
    EXPECT_EQ (engine.probe.lfoValue(), 0.0f);
}

TEST (DriftLfo, KeepsMovingAsBeforeWhileTheGrainsPlayOutAfterARelease)
{
    // Were the LFO to stop at a release, every sounding grain's read position would glide to
    // a new place within 15 ms (with drift 30 % and depth 60 % up to 3456 samples: a pitch
    // blip of two octaves in the tail). After the release the common drift moves no faster
    // than the LFO moved it while frozen; once the last grain has ended the LFO rests at 0.
    for (const auto shape : { 0, 1, 2 })
    {
        SCOPED_TRACE ("shape " + juce::String (shape));
        Engine engine;
        setPlain (engine.processor, "DRIFT", 30.0f);
        setPlain (engine.processor, "LFO_DEPTH", 60.0f);
        setPlain (engine.processor, "LFO_RATE", 1.5f);
        setPlain (engine.processor, "LFO_SHAPE", (float) shape);
        engine.process (48000, 480, false);
        setPlain (engine.processor, "FREEZE", 1.0f);

        auto drift = engine.probe.smoothedDrift().getCurrentValue();
        auto fastestFrozen = 0.0f;
        for (int block = 0; block < 200 || std::abs (engine.probe.lfoValue()) < 0.8f; ++block)
        {
            engine.process (480, 480, false);
            const auto now = engine.probe.smoothedDrift().getCurrentValue();
            if (block >= 10) // past the engage's glide to the new cloud's base
                fastestFrozen = juce::jmax (fastestFrozen, std::abs (now - drift));
            drift = now;
        }

        setPlain (engine.processor, "FREEZE", 0.0f);
        auto fastestReleased = 0.0f;
        auto blocks = 0;
        for (; engine.probe.remainingCloudLife() > 0; ++blocks)
        {
            engine.process (480, 480, false);
            const auto now = engine.probe.smoothedDrift().getCurrentValue();
            if (engine.probe.remainingCloudLife() > 0)
                fastestReleased = juce::jmax (fastestReleased, std::abs (now - drift));
            drift = now;
        }

        EXPECT_GT (blocks, 20);
        EXPECT_GT (fastestFrozen, 0.0f);
        EXPECT_LE (fastestReleased, fastestFrozen);

        const auto phase = engine.probe.lfoPhase();
        engine.process (480 * 3, 480, false);
        EXPECT_EQ (engine.probe.lfoValue(), 0.0f);
        EXPECT_EQ (engine.probe.lfoPhase(), phase);
    }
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

/** What a golden render keeps of a session's output: a hash of each second (100 blocks),
    which tells whether it still sounds as recorded, and a short print of each block
    (four hex digits), which tells from which block on it does not. */
struct RenderPrint
{
    std::vector<juce::uint64> seconds;
    std::string blocks;
};

constexpr juce::uint64 fnvOffsetBasis = 14695981039346656037ull;

/** A block's own hash folded to 16 bits, as four hex digits. */
std::string blockPrint (const juce::AudioBuffer<float>& block)
{
    const auto hash = hashOf (block, fnvOffsetBasis);
    const auto folded = (hash ^ (hash >> 16) ^ (hash >> 32) ^ (hash >> 48)) & 0xffff;
    return juce::String::toHexString ((int) folded).paddedLeft ('0', 4).toStdString();
}

/** Plays a scripted stereo session in blocks of 480 samples at 48 kHz and prints its output. */
template <typename IsQuietBlock>
RenderPrint renderPrint (juce::int64 seed, const std::vector<ScriptEvent>& script, int numBlocks, IsQuietBlock isQuietBlock)
{
    Engine engine (48000.0, 480, seed);
    RenderPrint print;

    for (int block = 0; block < numBlocks; ++block)
    {
        for (const auto& event : script)
            if (event.block == block)
                setPlain (engine.processor, event.id, event.value);

        if (block % 100 == 0)
            print.seconds.push_back (fnvOffsetBasis);

        const auto out = engine.process (480, 480, isQuietBlock (block));
        print.seconds.back() = hashOf (out, print.seconds.back());
        print.blocks += blockPrint (out);
    }

    return print;
}

/** The blocks whose prints differ from the recorded ones, in order. */
std::vector<int> differingBlocks (const std::string& actual, const std::string& recorded)
{
    const auto printOf = [] (const std::string& prints, size_t block) { return block * 4 < prints.size() ? prints.substr (block * 4, 4) : std::string(); };
    std::vector<int> blocks;

    for (size_t block = 0; block * 4 < std::max (actual.size(), recorded.size()); ++block)
        if (printOf (actual, block) != printOf (recorded, block))
            blocks.push_back ((int) block);

    return blocks;
}

/** Says where the sound starts to differ, and prints what to record when a change of
    sound is intended. The hashes of the seconds decide; the block prints only locate. */
void expectRecordedRender (const RenderPrint& actual, const std::vector<juce::uint64>& recordedSeconds, const std::string& recordedBlocks)
{
    juce::String differingSeconds, secondsTable, blocksTable;

    for (size_t second = 0; second < actual.seconds.size(); ++second)
    {
        if (second >= recordedSeconds.size() || actual.seconds[second] != recordedSeconds[second])
            differingSeconds << (differingSeconds.isEmpty() ? "" : ", ") << (int) second;

        secondsTable << "        " << juce::String (actual.seconds[second]) << "ull,\n";
    }

    for (size_t line = 0; line < actual.blocks.size(); line += 100)
        blocksTable << "        \"" << actual.blocks.substr (line, 100) << "\"\n";

    const auto blocks = differingBlocks (actual.blocks, recordedBlocks);
    juce::String where;

    if (! blocks.empty())
        where << "differs from block " << blocks[0] << " on (" << juce::String (blocks[0] * 0.01, 2) << " s in)"
              << (blocks.size() > 1 ? ", the next differing block is " + juce::String (blocks[1]) : juce::String ("; no other block differs")) << "\n";

    EXPECT_TRUE (differingSeconds.isEmpty() && actual.seconds.size() == recordedSeconds.size() && blocks.empty())
        << where << "seconds that sound different: " << differingSeconds
        << "\nthe new hashes:\n" << secondsTable << "the new block prints:\n" << blocksTable;
}
} // namespace

TEST (GoldenRender, EarlySessionWithThresholdModeSoundsAsRecorded)
{
    atEveryVectorWidth ([&]
    {
        // Any change to the engine's arithmetic shows up here, with the block where the sound
        // starts to differ. When a change of sound is intended, record the new hashes and
        // block prints that the failure prints. This session freezes one
        // second in, long before the ring has been filled once, and ends in threshold mode.
        // Recorded again when grains stopped reading the never-written part of the ring
        // (heavy drift had them read past the write head into silence), when the level
        // detector came to average both channels (the test signal differs between them), and
        // when silence before the first sound stopped counting as captured: the test signal's
        // first sample is an exact zero on both channels, so the capture starts one sample
        // later, and reads that cross the write head wrap within one sample less (from 1.33 s);
        // and when the cloud came to fade out over its last 50 ms after a release instead of
        // stopping at full level (from 3.88 s), and when the drift LFO came to keep running
        // while the grains play out after a release (from 3.81 s), and when the ring's seam at the
        // write head came to be faded out and in over 5 ms, so that grains reading across it no
        // longer click (from 1.32 s, where the first grain does).
        const std::vector<ScriptEvent> script {
            { 0, "DRIFT", 30.0f },      { 0, "DETUNE", 20.0f },     { 0, "LFO_DEPTH", 80.0f },
            { 0, "LFO_RATE", 3.0f },    { 0, "MIX", 85.0f },        { 100, "FREEZE", 1.0f },
            { 160, "GRAIN_COUNT", 16.0f }, { 220, "REVERSE", 1.0f }, { 260, "LFO_SHAPE", 1.0f },
            { 300, "GRAIN_SIZE", 150.0f }, { 340, "LFO_SHAPE", 2.0f }, { 380, "FREEZE", 0.0f },
            { 420, "MODE", 1.0f },      { 420, "THRESHOLD", -20.0f },
        };

        // Quiet passages let the threshold mode engage near the end.
        const auto print = renderPrint (20261213, script, 500, [] (int block) { return block >= 450 && block < 470; });

        // Four hex digits a block, 25 blocks (a quarter of a second) a line.
        const std::string recordedBlocks =
            "b04cb6f0166e0ba180f4e635563c6aeb2397c699db797d3dee08fd1e8ef0869565db3c99ac97d1d5c67273e6e68538aa88dc"
            "0cefd63fbb1297d685f31d8978d2d3acb22524ebe0b9cf8e03d945eac87000bce816ecdcdcdbb1a99b70f2e15f90c4029209"
            "1c9da61fd6610be8f94be6f85a67f7aad33e549cea3872a51d3612fbf56cb59776a68e861a355b1514431d4d069f8f8fbee7"
            "eab951d82248e07ba005969353adadd584125a74d315d930f5e987cbb2f8a0fbd6227eaf7d9b87336640bbca8d1552e39018"
            "a4efd264a17918f2a7d548b126df1545f18e5baee416953b11d15dabcab6a088824f071e2181cfe5f121068b4a5d5e886050"
            "5d765b4dc0f2d81caf33184c3f6b96574bfe3aeb2427110669f6d60ff380e43a8dbd7094bad3f66152082fa95e5bf74941df"
            "4ff6168d0e5f3a943ff1ecf8858347c6570a86773fbfd54bc6fe470ab102bedd7495e138cbd380bf42cbd6262c1bc9074842"
            "267979afa6b1b32adf30ff3099461028d9c7ab9d4eb18d8cffbaf5b7aa6ab743335cea97cde58c9ea10cf8371803854974cb"
            "add23b8e681c079bd0f3c717d49b6aca1fe562b85bba592e9d91f5f73f79383a3a249fef4847201b18d7462e1c6d59793ead"
            "d2e7a2cb3c1ff42e392d22cbb2a2128896bf67e2588a1f93dfe5da8cb0f7fb4292ccb597ba6dcd5cdc2293ae5169b3fa50c0"
            "100103f55a2057179a1e41eaddc4fc13a931e26ea1458bb9bb2642866a38cfbfc6743d7d22be8c80c0b5c25b8474947e2b1e"
            "0c1d4dde001351d633c5c185aad40afa2ddef7f1a94298426bd8e249149c73fb4961e0f3edf4c443055ab0d36fea8a794683"
            "4ab97689b27e6669edaf15faa5e0dcfaa39c7f30fead194ac68b3f9c92fd47aa324b2af9a94b4df29a5a4dc4860f53d9c69e"
            "24e1a0344a975742857d9f30a62540008936889c7ed377476deb05655b8d895b7b8cc011244acb450112b5ce590f0de53016"
            "b29ac77293e066c282d94d95fedf46eb48ab5e0728db4b45ebfa7237aa834d0bbff784ee639230e4d89620911c4f4a392117"
            "ffddc13eb5743f450aedae6684f7c218e1ff51788bb08b510eb87981cb8338e4f2efe45d522f8132cf992d0abd39ab263eb9"
            "53a8b28c058dcd95e87e8c4e9d13ba1e0e1266736d356ad70a1c46c6e153afed514e48834c87ca27b57b06999840327cfede"
            "44e836dd1517caa031c3e98ff733d2e00528df4514637242fe165c4698f4f0dbcbbcfc4f8baf36f6b678339bafbbbe2d6eba"
            "70cc4d94e71ba5c898b2538cb6a8ab544a0965ed806da9cbf96b3c921c300adbcec1bc8e3c5d92258ffeb16ec6b62815222d"
            "843f35cd2ea9e796e2bbb87d819c3030368fa51059b68181831cbc4954ae7fac0017f395dc6ab367c3afe6c7ef6bf66a7caa";

        expectRecordedRender (print, {
            16902460379416769812ull,
            9856199652076052016ull,
            13854575623728016752ull,
            16337117486912486673ull,
            17261143320069623691ull,
    }, recordedBlocks);
    });
}

TEST (GoldenRender, FullRingSessionSoundsAsRecorded)
{
    atEveryVectorWidth ([&]
    {
        // Freezes by hand only once the ring has been filled (after 8 s), and each time from a
        // fully released state: with drift, its LFO, detune, reverse and three grain sizes.
        // Recorded again when the cloud came to fade out over its last 50 ms after a release
        // instead of stopping at full level (from 11.20 s; 12 s, all frozen, is unchanged), and
        // when the drift LFO came to keep running while the grains play out after a release
        // (from 10.61 s; the second freeze then starts at another LFO phase, so 12 s changes too),
        // and when the ring's seam at the write head came to be faded out and in over 5 ms, so that
        // grains reading across it no longer click (from 8.44 s, where the first grain does).
        const std::vector<ScriptEvent> script {
            { 0, "DRIFT", 35.0f },         { 0, "DETUNE", 15.0f },       { 0, "LFO_DEPTH", 60.0f },
            { 0, "LFO_RATE", 1.5f },       { 0, "MIX", 90.0f },          { 0, "GRAIN_SIZE", 300.0f },
            { 820, "FREEZE", 1.0f },       { 900, "GRAIN_SIZE", 700.0f }, { 960, "REVERSE", 1.0f },
            { 960, "GRAIN_COUNT", 12.0f }, { 1020, "LFO_SHAPE", 1.0f },   { 1060, "FREEZE", 0.0f },
            { 1160, "GRAIN_SIZE", 120.0f }, { 1160, "FREEZE", 1.0f },     { 1220, "LFO_SHAPE", 2.0f },
            { 1220, "DRIFT", 80.0f },      { 1280, "REVERSE", 0.0f },    { 1320, "FREEZE", 0.0f },
        };

        const auto print = renderPrint (7, script, 1400, [] (int) { return false; });

        // Four hex digits a block, 25 blocks (a quarter of a second) a line.
        const std::string recordedBlocks =
            "36885571154e871ac80c7419e63ea6590f8e4fc31aa91ac5840c4a1c2ddf5aa2ded02ef1fd7d0366e0d2c905700cb57d599a"
            "6a5d1457226a51c8d030b4138e9522e12bb4c9209d195a863daa3f7f0e122c62910a31522aeb66e71645adcac60a60eb8444"
            "0473b07d77a28c47cf5377baf1f4b86ba5f610120a0ae0d7fcf7c8b31d1d5d1888bd79c1512ba3888fbdda05469218adf342"
            "7c0d6b53aee9af52ec3a37c1890f4e214a6b1e07042fcc00c8840264f81cf56d8cab539283c5be31cea4651f739f84757aef"
            "c44fee8fc4b618c03c15a2fc9dad0c4d09d8e1567bd23f07b6c958ced7ce4b9b6982051a1ed36df3a3a44af7239b7781d608"
            "74674f37a42d88e33ee265ebdee750f0b2bb3eb82be90675b64d8b87a8cee9ca178ea00e073749a15fd118eb513ad4477fad"
            "d1ab105a17739f38e840a66682c91dada40bc00bd879d18fc64a3652c97fc347f9a0ee8faaf80425a087b9c4bd83d68983ae"
            "2672a3499be8c2d2c85d262327dcfebca1384b9301dd1476be0139f025dc88e8f7531c1c5365bfc0265981bbd80623d552c5"
            "0bf29e223c6fd3362e77f64f022eb0668759dd37767bdcb19f5975e6576031d0ba166208dbdefa27e44ed89bc0a49346ed4e"
            "2231eff32bbd2237e41f2a989906b5fed3332dad1c2bb57763ce8c3ee38bb714be1808d6f27e1f6f7b637a7d68e0f50bc692"
            "e2516bd6c174ac477841c524106884a2a2a633f083c5bac2d17c6b2d18fca540bb8261928341e5371132366e11fdc9dd944b"
            "b086eb582be0870c724dfe6dab2af27b5b6e39a3ef9cb439fc3aa47405208ea50e4760c973f3c503b0ad58cecdfaa18f8585"
            "38f62eb05daa5785637887b9a08cc57d3865b3391805cb8840abc1969064c73f38c54905e8f76e6a54250dd96a062aa64127"
            "4b0fb586e2976869b5da56626484781a266ae251acceec675ced488640aff586e25c5c3966ba754cc470e60ee452a96e754c"
            "56fd00dd026fcb7b0dfbd5f478c15d19559290953bfe5a80f6622c610efcd603d9eab49cd5a465f09e8ea81dafd130b40472"
            "0c5df1e475f447cd77a9457e90c69b65e77af2a67e81a8ade8822b90f209dd0b4694305c53039356cb3317e5f7b79c3d63d3"
            "fc3a21673789ff084a0ed0371d7af14c5ed786fd2f71b23a29abbf84b2415da289a08f0fef370e5d5408df1d1ca1b5f9c391"
            "ccb234d09fe797884564fb49088bb891ed870c9b6f63125f3835f3972ae960295830fbac7e5c170308eba0de56f569c90ec4"
            "319c2120b4c5200326039264b771f7acb8ac3ee1010a2276d6ef0774aa814f1fa492d10d1f899280fb920beb1a464b4eef7c"
            "d92deed6fd52beb63b9dbd28844317dca9b36a3b494d948bc1d7497d7624fb16ecc69c9084b056bded473d783b4fe1ed3bed"
            "d6b494c9b2669224a7927419e63ea6590f8e4fc31aa91ac5048f4a1c2ddf5aa2ded02ef1fd7d0366e0d2c9052e8bb57d25a1"
            "6a5d1457226a1af0d030b4138e9522e12bb4c9209d195a863daa3f7f0e122c62910a31522aeb66e7dc53adcac60a60eb8444"
            "0473eff377a28c47cf5377baf1f4b86ba5f610120a0ae0d7fcf7c8b31d1d5d1888bd79c1512ba3888fbdda0536f418adf342"
            "7c0d6b53aee9af526cc037c1890f4e214a6b1e07042fcc00c8840264f81cf56d8cab539283c5be31cea4651f739f84757aef"
            "c44fee8fc4b618c03c15a2fc9dad0c4d09d8e1567bd23f07b6c96016d7ce4b9b6982051a1ed36df3a3a44af7239b7781d608"
            "4a6d4f37a42dfa583ee29e04dee750f0b2bb2fc72be9d018b64d8b87a8cee9ca178ea00e073749a15fd118eb513ad4477fad"
            "d1ab105a17739f38e840a666aa8e1dada40bc00bd879d18fc64a128bc97fc347f9a0ee8faaf80425a087b9c4bd83d68983ae"
            "2672a3499be8c2d2c85d26237ecefebca1384b9301dd1476be012fb225dc88e8f7531c1c5365bfc0265981bbd806aa7e52c5"
            "0bf29e223c6fd3362e77f64f022eb0668759dd37767bdcb19f5975e6576031d0ba166208dbdefa27e44ed89bc0a49346c81b"
            "22317d892bbd2237e41f2a989906976cd3332dad1c2bb577438a8c3ee38bb714be1808d6f27e1f6f7b637a7d68e0f50bc692"
            "34f46bd6c174ac477841c524106884a2a2a633f083c5bac2d17c6b2d18fc5803bb8261928341e5371132366e11fdc9dd944b"
            "52efeb582be0870c724dfe6dab2af27b5b6e39a3ef9cb439fc3aa47405208ea50e4760c973f3c503b0ad58cecdfaa18f8585"
            "c5472eb05daa5785637887b9a08cc57d3865b3391805cb8840abc19690641c8d38c54905f8236e6ac6c0d710aaf76003e72d"
            "d581d98bce2c1971bd2dd63ceb877045022e26a16c613a6f209808a0bb2bd2996a5a04e76ab61a6099d420d9de3e9e77535e"
            "396a6749c1d37acbd4250cc5a7f57f8901dea0c995bf3d5be1865551c47fd5e64d36e043ed90e3b7b4b6a8f66ee144849b4d"
            "4cdeaa5f8bae8935892016580c12821da14751a563c7e990641b9ba07f9e65ad2d62567cd234138835e634ee04c4f33965e2"
            "f831236011cb924b94aa4ec267566910e2b002d09ec7a85afbe14b8b4b8f3ef29910c325d57edf8671b2dc2b28ed07fed591"
            "1f12038b9314bca0e039eef7ecfe9f5efb912b78291bc6a13624a2ab17c1d9458031b99b3834f8b42f022e4d6b97e7b3028b"
            "34407bf3db2dbdf2ab904d6f5956c36b046960ee1afa29fa0d9a4a4f678213ffd2b3322376ec4c8aef8ab7f041a8f7ae8074"
            "bceee8ae95023c857dff77f84a13c358e5617944b2300291b96515dafb56ec0692e51e7beb99c1ff14c0f8c0c13cc6d17a0b"
            "789f65f0eb141a0da9d2fb55d938207b15670115b5338da1825dfc91850fa2ab11b342ca963405c7f733fea0702f50839c09"
            "e76cddb5adbeb599abeb56e25d0a0d79d4b7663a124fb3eea456d3bc58f6747e124d670a40d610ba62d118040ce4193fb017"
            "e31eab7ad848ba807459e8e039e10901bf862f2360cfa10044b4786b684f0dcf3f15d41facf0d9ed7ddebcdc664b7dd3280f"
            "a92130c6380eca8acdf3d8d241d236be8ff1ab6c97454a4d9ca7307894e8567388c017d4fb260c6d5ce9542d55bd3320526e"
            "caf0fa4e34ad3057e5c8f7b3ab23bebeff3d3b2026689458bbc10d7aa5f487d34e94e4e490164afd6a37740b78097839a674"
            "bbd7a065ff054329e07d479cc28054f62572c4082be9a676b64d8b87a8cee9ca178ea00e07375e7e5fd118eb513ad4477fad"
            "d1ab105a17739f38e840c57baa8e1dada40bbf9983c35343b194dc46004f4c80242ce7029eae522069ea60db6aed0e44c90c"
            "16afb37e838c74bb49f83533a7bf8d14aaef7203aa0997ac275577666eb5dfaaee3446a3e033a634719ebb4379f668270136"
            "52f95e872950705e7963e0449f6b1a3dadf1a0d890add39987422962541d8df0005b447906aa539bc9c32598b0929a897a11"
            "32a2851a53431923d75a36f3c0fd9b2ffbe814c367ae07830a91429ae78cd4a9b03cf51a2e62d94b4cbf4f3e18c853ef45b2"
            "e7d5ff78f86018f1cf3b2b68b1a81254b6389f6c250f70e81da01bf14d3ee0f8eaeabfdda502990ac88140ea301b6e35a4f7"
            "e9dfd94c10e5bf6537bd03342144c4cd8859fcacc376d6ab93a6e42b587826943da6f492a40f2c0ab2531854714f20dbf00c"
            "ddc2867e85ea14df262b4b4e60f8b697e18571dc338444387539b8e24195f5ee4ccc1acec7beda32880d9ea18e8d2132be97"
            "166304d547b6f27a557ad678a1b9ffcb9242d85dc8f771dd5ced488640aff6d0e25c5c3966ba754cc470e60ee452a96e754c"
            "56fd00dd026fcb7b0dfbd5f478c15d1955929d283bfe5a809e572c610efcc353d9eab49cd5a465f09e8ea81dafd130b4ddc1"
            "74aff1e475f447cd1fea457e90c69b65d420f2a67e81731be8822b90f209dd0b4694305c53039356cb3317e5c44a9c3d63d3";

        expectRecordedRender (print, {
            1515696629123990217ull,
            538752934924731355ull,
            16180280939543847307ull,
            9708664428795180898ull,
            8702030347124665312ull,
            15943424823345844500ull,
            14436660327392341561ull,
            13022779381288428646ull,
            10651483823803641331ull,
            12733177217974672735ull,
            3305482988342171100ull,
            15964520460539151919ull,
            15779703531585035537ull,
            18014224369161002649ull,
        }, recordedBlocks);
    });
}
