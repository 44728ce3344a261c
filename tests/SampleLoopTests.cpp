// Properties of the per-sample loop that must hold bit for bit, whatever shortcuts it takes:
// where the ring's end falls and how the host cuts the audio into blocks change nothing.
#include "EngineProbe.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace ambertide::test;

namespace
{
constexpr int ring = AmbertideEngineProbe::ringLength;

void setWorstCase (AmbertideAudioProcessor& processor, bool reverse, float lfoDepth)
{
    setPlain (processor, "GRAIN_COUNT", 32.0f);
    setPlain (processor, "GRAIN_SIZE", 1000.0f);
    setPlain (processor, "DRIFT", 100.0f);
    setPlain (processor, "DETUNE", 50.0f);
    setPlain (processor, "LFO_DEPTH", lfoDepth);
    setPlain (processor, "REVERSE", reverse ? 1.0f : 0.0f);
}

/** Processes numSamples of silence in blocks of at most blockSize, appending the output. */
void processInto (AmbertideAudioProcessor& processor, juce::AudioBuffer<float>& output, int& written,
                  int numSamples, int blockSize)
{
    for (int done = 0; done < numSamples;)
    {
        const auto n = juce::jmin (blockSize, numSamples - done);
        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), written, n);
        block.clear();
        processBlock (processor, block);
        done += n;
        written += n;
    }
}
} // namespace

TEST (SampleLoop, WhereTheRingEndsChangesNothing)
{
    // The ring is circular: the same audio at the same distance from the write head sounds
    // the same wherever the ring's first index happens to be. Engine B holds engine A's ring
    // turned by `turn`, so its grains and splice searches run across the ring's end while A's
    // stay clear of it.
    for (const auto reverse : { false, true })
    {
        SCOPED_TRACE (reverse ? "reverse" : "forward");
        constexpr int turn = ring - 180000;
        constexpr int writePosition = 200000;
        constexpr int length = 3 * 48000;

        AmbertideAudioProcessor a, b;
        AmbertideEngineProbe probeA (a), probeB (b);
        juce::AudioBuffer<float> outA (2, length), outB (2, length);
        int writtenA = 0, writtenB = 0;

        for (auto* p : { &a, &b })
        {
            p->setRandomSeed (99);
            p->prepareToPlay (48000.0, 480);
            setWorstCase (*p, reverse, 100.0f);
        }

        // Apply the geometry, then lay out the rings and write heads.
        processInto (a, outA, writtenA, 1, 1);
        processInto (b, outB, writtenB, 1, 1);

        juce::Random noise (5);
        auto& ringA = probeA.captureBuffer();
        auto& ringB = probeB.captureBuffer();
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < ring; ++i)
            {
                const auto value = testSignal (ch, i) + 0.1f * (noise.nextFloat() - 0.5f);
                ringA.setSample (ch, i, value);
                ringB.setSample (ch, (i + turn) % ring, value);
            }
        }
        probeA.placeWriteHeadInFullRing (writePosition);
        probeB.placeWriteHeadInFullRing ((writePosition + turn) % ring);

        setPlain (a, "FREEZE", 1.0f);
        setPlain (b, "FREEZE", 1.0f);
        processInto (a, outA, writtenA, length - 1, 480);
        processInto (b, outB, writtenB, length - 1, 480);

        ASSERT_TRUE (probeB.hasSpliceTail()); // the searches have run
        EXPECT_EQ (firstDifference (outA, outB), -1);
    }
}

TEST (SampleLoop, HowTheBlocksAreCutChangesNothing)
{
    // With the LFO still (it moves once per block), the output depends only on the audio and
    // on the samples at which parameters change, not on the block lengths around them.
    struct Change { int sample; const char* id; float value; };
    const Change script[] {
        { 0, "DRIFT", 40.0f },           { 0, "DETUNE", 30.0f },        { 0, "LFO_DEPTH", 0.0f },
        { 30000, "FREEZE", 1.0f },       { 70001, "GRAIN_COUNT", 5.0f }, { 90000, "GRAIN_SIZE", 120.0f },
        { 100003, "REVERSE", 1.0f },     { 130000, "FREEZE", 0.0f },     { 140000, "FREEZE", 1.0f },
        { 170000, "FREEZE", 0.0f },
    };
    constexpr int length = 200000;

    auto renderWithBlocks = [&] (int blockSize)
    {
        AmbertideAudioProcessor processor;
        processor.setRandomSeed (3);
        processor.prepareToPlay (48000.0, 4096);
        juce::AudioBuffer<float> output (2, length);
        juce::int64 position = 0;

        for (size_t next = 0; position < length;)
        {
            while (next < std::size (script) && script[next].sample == position)
            {
                setPlain (processor, script[next].id, script[next].value);
                ++next;
            }

            const auto nextChange = next < std::size (script) ? script[next].sample : length;
            const auto n = (int) juce::jmin ((juce::int64) blockSize, nextChange - position);
            juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 2, (int) position, n);
            fillTestSignal (block, position);
            processBlock (processor, block);
            position += n;
        }

        return output;
    };

    const auto reference = renderWithBlocks (512);

    for (const auto blockSize : { 1, 37, 480, 4096 })
    {
        SCOPED_TRACE (blockSize);
        EXPECT_EQ (firstDifference (renderWithBlocks (blockSize), reference), -1);
    }
}

TEST (SampleLoop, HowTheBlocksAreCutLeavesTheThresholdDetectorHearingEveryChannel)
{
    // In threshold mode the level is that of every channel over the last 20 ms, whatever the
    // block size: a loud signal on the left channel alone keeps the freeze released, and once
    // it stops the freeze engages within 20 ms and a block. After every block the level is
    // the mean square of both channels over the last 960 samples.
    constexpr int loudSamples = 48000, quietSamples = 24000, window = 960;
    auto left = [] (int i) { return i < loudSamples ? 0.5f * std::sin ((float) i * 0.0576f) : 0.0f; };

    for (const auto blockSize : { 64, 512, 1024, 4096 })
    {
        SCOPED_TRACE ("blocks of " + juce::String (blockSize));
        AmbertideAudioProcessor processor;
        AmbertideEngineProbe probe (processor);
        processor.prepareToPlay (48000.0, blockSize);
        setPlain (processor, "MODE", 1.0f);
        setPlain (processor, "THRESHOLD", -30.0f);

        int engagedWithBlockEndingAt = -1; // the detector runs on each block's input as it arrives

        for (int start = 0; start < loudSamples + quietSamples; start += blockSize)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            for (int i = 0; i < blockSize; ++i)
            {
                block.setSample (0, i, left (start + i));
                block.setSample (1, i, 0.0f);
            }
            processBlock (processor, block);

            const auto end = start + blockSize;
            auto sum = 0.0;
            for (int i = juce::jmax (0, end - window); i < end; ++i)
                sum += (double) left (i) * left (i) / 2.0;
            const auto expectedDb = 20.0 * std::log10 (std::sqrt (sum / window) + 1.0e-6);
            ASSERT_NEAR (probe.inputLevelDb(), expectedDb, 0.01) << "after the block ending at " << end;

            if (end <= loudSamples)
                ASSERT_FALSE (probe.isFrozen()) << "engaged on a loud left channel, block ending at " << end;
            else if (probe.isFrozen() && engagedWithBlockEndingAt < 0)
                engagedWithBlockEndingAt = end;
        }

        EXPECT_GT (engagedWithBlockEndingAt, loudSamples);
        EXPECT_LE (engagedWithBlockEndingAt, loudSamples + window + blockSize);
    }
}

TEST (SampleLoop, EqualChannelsSoundAlikeWhateverTheirNumber)
{
    // One, two or three channels carrying the same signal: every output channel must be the
    // mono output, bit for bit. (Channels go through the cloud in pairs and then one alone,
    // and the splice record is their mean, which for equal channels is each of them.)
    auto renderWithChannels = [] (int channels)
    {
        AmbertideAudioProcessor processor;
        processor.setRandomSeed (21);
        processor.setPlayConfigDetails (channels, channels, 48000.0, 256);
        processor.prepareToPlay (48000.0, 256);
        EXPECT_EQ (AmbertideEngineProbe (processor).captureBuffer().getNumChannels(), channels);
        setWorstCase (processor, false, 60.0f);
        setPlain (processor, "GRAIN_SIZE", 90.0f); // short grains: many retire and get aligned

        juce::AudioBuffer<float> output (channels, 96000);
        for (int start = 0; start < output.getNumSamples(); start += 256)
        {
            if (start == 24064)
                setPlain (processor, "FREEZE", 1.0f);
            if (start == 60160)
                setPlain (processor, "REVERSE", 1.0f);

            juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), channels, start, 256);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < 256; ++i)
                    block.setSample (ch, i, testSignal (0, start + i));
            processBlock (processor, block);
        }
        return output;
    };

    const auto mono = renderWithChannels (1);

    for (const auto channels : { 2, 3 })
    {
        const auto output = renderWithChannels (channels);
        ASSERT_EQ (output.getNumChannels(), channels);

        for (int ch = 0; ch < channels; ++ch)
        {
            SCOPED_TRACE (juce::String (channels) + " channels, channel " + juce::String (ch));
            juce::AudioBuffer<float> one (const_cast<float**> (output.getArrayOfReadPointers()) + ch, 1, output.getNumSamples());
            EXPECT_EQ (firstDifference (one, mono), -1);
        }
    }
}

TEST (SampleLoop, FourSamplesAtOnceSoundLikeOneAtATime)
{
    // While frozen, the cloud is worked out four samples at a time where the processor allows
    // it, eight where it has AVX2 and sixteen where it has AVX-512. All must give exactly the samples of the one-at-a-time
    // loop, for any number of channels, either direction, any block lengths, grains reading
    // across the ring's end, and a ring captured only in part, within which grains wrap.
    struct Case { int channels; bool reverse; int writePosition; int blockSize; float grainSizeMs; bool filled = true; float lfoDepth = 100.0f; float lfoRateHz = 0.5f; };
    const Case cases[] {
        { 2, false, 200000, 480, 1000.0f },
        { 2, true, 200000, 37, 1000.0f },
        { 2, true, 30000, 512, 1000.0f },      // reverse grains run back past index 0
        { 2, false, ring - 5000, 61, 1000.0f }, // forward grains run past the ring's end
        { 1, true, 20000, 256, 90.0f },
        { 3, false, ring - 2000, 100, 90.0f },
        { 2, false, 30000, 64, 400.0f, false }, // forward grains run past the captured part's end
        { 2, true, 30000, 200, 400.0f, false },
        { 2, false, ring - 5000, 64, 1000.0f, true, 0.0f }, // drift at rest: the widest path throughout, past the ring's end
        { 2, true, 30000, 128, 1000.0f, true, 0.0f },       // and back past index 0
        { 2, true, 200000, 512, 1000.0f, true, 100.0f, 2.0f },  // drift sweeping up to six samples per sample
        { 2, false, 200000, 480, 1000.0f, true, 100.0f, 2.0f },
    };
    constexpr int length = 72000;
    enum class Width { one, four, eight, widest };

    auto render = [] (const Case& c, Width width)
    {
        AmbertideAudioProcessor processor;
        AmbertideEngineProbe probe (processor);
        probe.cloudInFours() = width != Width::one;
        probe.cloudInEights() = width == Width::eight || width == Width::widest;
        probe.cloudInSixteens() = width == Width::widest;
        processor.setRandomSeed (17);
        processor.setPlayConfigDetails (c.channels, c.channels, 48000.0, c.blockSize);
        processor.prepareToPlay (48000.0, c.blockSize);
        setWorstCase (processor, c.reverse, c.lfoDepth);
        setPlain (processor, "GRAIN_SIZE", c.grainSizeMs);
        setPlain (processor, "LFO_RATE", c.lfoRateHz);

        juce::AudioBuffer<float> output (c.channels, length);
        int written = 0;
        processInto (processor, output, written, 1, 1); // applies the geometry

        juce::Random noise (8);
        auto& ringBuffer = probe.captureBuffer();
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < ring; ++i)
                ringBuffer.setSample (ch, i, testSignal (ch, i) + 0.1f * (noise.nextFloat() - 0.5f));
        probe.placeWriteHeadInFullRing (c.writePosition);
        probe.ringFilled() = c.filled;

        // Frozen, released (the cloud fades out one sample at a time), and frozen again.
        setPlain (processor, "FREEZE", 1.0f);
        processInto (processor, output, written, 40000, c.blockSize);
        setPlain (processor, "FREEZE", 0.0f);
        processInto (processor, output, written, 8000, c.blockSize);
        setPlain (processor, "FREEZE", 1.0f);
        processInto (processor, output, written, length - written, c.blockSize);
        return output;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, " + (c.reverse ? "reverse" : "forward")
                      + ", write head at " + juce::String (c.writePosition) + (c.filled ? "" : " (ring not yet filled)")
                      + ", blocks of " + juce::String (c.blockSize) + ", LFO depth " + juce::String (c.lfoDepth)
                      + " at " + juce::String (c.lfoRateHz) + " Hz");
        const auto oneAtATime = render (c, Width::one);
        EXPECT_GT (oneAtATime.getMagnitude (0, length), 0.01f);
        EXPECT_EQ (firstDifference (render (c, Width::four), oneAtATime), -1) << "four at a time";
        EXPECT_EQ (firstDifference (render (c, Width::eight), oneAtATime), -1) << "eight at a time where the processor has AVX2";
        EXPECT_EQ (firstDifference (render (c, Width::widest), oneAtATime), -1) << "sixteen at a time where it has AVX-512";
    }
}
