// The engine's splice search against a literal, one-trial-at-a-time version of it:
// the same offset and the same correlation, bit for bit, for every trial.
#include "EngineProbe.h"
#include "TestHelpers.h"
#include "VectorWidths.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

using namespace ambertide::test;

namespace
{
constexpr int ring = AmbertideEngineProbe::ringLength;
using Tail = std::array<float, AmbertideAudioProcessor::spliceLength>;

/** The search as written down: every fourth start within a quarter grain of the nominal one,
    the channel mean of its first 64 samples in playing order, the normalised correlation with
    the tail in single precision, and the first best trial. Also hands out every correlation. */
int literalSpliceOffset (const juce::AudioBuffer<float>& buffer, const Tail& tail, int grainLength,
                         int nominalStart, int numChannels, bool reverse, std::vector<float>& correlations,
                         int readable = ring)
{
    auto channelMean = [&] (int index)
    {
        auto sum = 0.0f;
        for (int channel = 0; channel < numChannels; ++channel)
            sum += buffer.getSample (channel, index);
        return sum / (float) numChannels;
    };

    const auto q = grainLength / 4;
    auto tailEnergy = 0.0f;
    for (auto sample : tail)
        tailEnergy += sample * sample;

    auto best = -1.0f;
    auto bestOffset = 0;
    correlations.clear();

    for (int offset = -q; offset <= q; offset += 4)
    {
        const auto start = ((nominalStart + offset) % readable + readable) % readable;
        auto candidateEnergy = 0.0f;
        auto crossProduct = 0.0f;

        for (int k = 0; k < 64; ++k)
        {
            const auto index = reverse ? (start + readable - k) % readable : (start + k) % readable;
            const auto v = channelMean (index);
            candidateEnergy += v * v;
            crossProduct += v * tail[(size_t) k];
        }

        const auto norm = std::sqrt (tailEnergy * candidateEnergy);
        const auto correlation = norm > 1.0e-6f ? crossProduct / norm : 0.0f;
        correlations.push_back (correlation);

        if (correlation > best)
        {
            best = correlation;
            bestOffset = offset;
        }
    }

    return bestOffset;
}

juce::uint32 bitsOf (float value)
{
    juce::uint32 bits;
    std::memcpy (&bits, &value, sizeof bits);
    return bits;
}

enum class Signal { noise, silentRing, silentTail, periodic, plantedMatch };

const char* nameOf (Signal s)
{
    switch (s)
    {
        case Signal::noise:        return "noise";
        case Signal::silentRing:   return "silent ring";
        case Signal::silentTail:   return "silent tail";
        case Signal::periodic:     return "periodic";
        case Signal::plantedMatch: return "planted match";
    }
    return "?";
}

struct Geometry
{
    double sampleRate;
    float grainSizeMs;
    int expectedGrainLength;
};

/** A prepared engine whose grain length is set by GRAIN_SIZE and the rate. */
struct SearchEngine
{
    explicit SearchEngine (const Geometry& g, int channels = 2)
    {
        processor.setRandomSeed (7);
        processor.setPlayConfigDetails (channels, channels, g.sampleRate, 64);
        processor.prepareToPlay (g.sampleRate, 64);
        setPlain (processor, "GRAIN_SIZE", g.grainSizeMs);
        juce::AudioBuffer<float> one (channels, 1);
        one.clear();
        processBlock (processor, one); // applies the new geometry
        probe.ringFilled() = true;     // the tests lay out the whole ring
    }

    AmbertideAudioProcessor processor;
    AmbertideEngineProbe probe { processor };
};

void fillRing (juce::AudioBuffer<float>& buffer, Signal signal, juce::Random& random)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        for (int i = 0; i < ring; ++i)
        {
            float value = 0.0f;

            if (signal == Signal::periodic)
                value = (float) std::sin (juce::MathConstants<double>::twoPi * i / (101.3 + 7.0 * ch));
            else if (signal != Signal::silentRing)
                value = random.nextFloat() * 2.0f - 1.0f;

            buffer.setSample (ch, i, value);
        }
    }
}

/** A tail to search for: noise, silence, a waveform like the ring's, or exactly the first
    64 samples (in playing order, channel mean) of the trial plantedTrial. */
Tail makeTail (Signal signal, juce::Random& random, const juce::AudioBuffer<float>& buffer,
               int nominalStart, int q, int plantedTrial, int numChannels, bool reverse)
{
    Tail tail {};

    for (int k = 0; k < 64; ++k)
    {
        switch (signal)
        {
            case Signal::silentTail:
                break;
            case Signal::periodic:
                tail[(size_t) k] = 0.8f * (float) std::sin (0.0621 * k + 1.1);
                break;
            case Signal::plantedMatch:
            {
                const auto start = (nominalStart - q + 4 * plantedTrial + ring) % ring;
                const auto index = reverse ? (start - k + ring) % ring : (start + k) % ring;
                auto sum = 0.0f;
                for (int ch = 0; ch < numChannels; ++ch)
                    sum += buffer.getSample (ch, index);
                tail[(size_t) k] = sum / (float) numChannels;
                break;
            }
            case Signal::noise:
            case Signal::silentRing:
                tail[(size_t) k] = random.nextFloat() * 2.0f - 1.0f;
                break;
        }
    }

    return tail;
}
} // namespace

//==============================================================================
TEST (SpliceSearch, MatchesTheLiteralSearchTrialForTrial)
{
    atEveryVectorWidth ([&]
    {
        const Geometry geometries[] {
            { 60.0, 50.0f, 3 },         // a quarter grain of 0: the nominal start is the only trial
            { 44100.0, 50.0f, 2205 },   // an odd quarter grain
            { 48000.0, 400.0f, 19200 }, // the default grain
            { 48000.0, 1000.0f, 48000 } // the longest grain at 48 kHz
        };
        const Signal signals[] { Signal::noise, Signal::silentRing, Signal::silentTail, Signal::periodic, Signal::plantedMatch };
        // Nominal starts in the middle of the ring and close to either end, where the trials wrap.
        const int nominalStarts[] { 200000, 10, ring - 20 };

        for (const auto& geometry : geometries)
        {
            SearchEngine engine (geometry, 3); // three channels: the searches below average one, two or three
            ASSERT_EQ (engine.probe.captureBuffer().getNumChannels(), 3);
            ASSERT_EQ (engine.probe.grainLength(), geometry.expectedGrainLength);
            const auto q = geometry.expectedGrainLength / 4;
            const auto trials = q / 2 + 1;

            for (const auto signal : signals)
            {
                juce::Random random (int (signal) * 31 + geometry.expectedGrainLength);
                fillRing (engine.probe.captureBuffer(), signal, random);

                for (const auto reverse : { false, true })
                {
                    for (const auto channels : { 1, 2, 3 })
                    {
                        for (const auto nominal : nominalStarts)
                        {
                            // Two searches in a row on the same frozen ring, with different tails:
                            // the second one reuses what the first one worked out.
                            for (const auto plantedTrial : { trials / 3, trials - 1 })
                            {
                                SCOPED_TRACE (juce::String (nameOf (signal)) + (reverse ? ", reverse" : ", forward")
                                              + ", " + juce::String (channels) + " channel(s), grain "
                                              + juce::String (geometry.expectedGrainLength) + ", nominal "
                                              + juce::String (nominal) + ", planted trial " + juce::String (plantedTrial));

                                const auto tail = makeTail (signal, random, engine.probe.captureBuffer(), nominal, q,
                                                            plantedTrial, channels, reverse);
                                engine.probe.spliceTail() = tail;

                                std::vector<float> expected;
                                const auto expectedOffset = literalSpliceOffset (engine.probe.captureBuffer(), tail,
                                                                                 geometry.expectedGrainLength, nominal,
                                                                                 channels, reverse, expected);
                                ASSERT_EQ ((int) expected.size(), trials);

                                EXPECT_EQ (engine.probe.findSpliceOffset (nominal, channels, reverse), expectedOffset);

                                for (int t = 0; t < trials; ++t)
                                {
                                    ASSERT_EQ (bitsOf (engine.probe.spliceCorrelation (t, reverse)), bitsOf (expected[(size_t) t]))
                                        << "trial " << t << ": " << engine.probe.spliceCorrelation (t, reverse)
                                        << " instead of " << expected[(size_t) t];
                                }

                                if (signal == Signal::plantedMatch)
                                {
                                    EXPECT_NEAR (expected[(size_t) plantedTrial], 1.0f, 1e-5f);
                                }

                                if (signal == Signal::silentRing || signal == Signal::silentTail)
                                {
                                    EXPECT_EQ (expectedOffset, -q);
                                }
                            }
                        }
                    }
                }
            }
        }
    });
}

TEST (SpliceSearch, WrapsWithinThePartCapturedSoFar)
{
    // Before the ring has been filled once, the trials wrap within what has been captured,
    // and the audio beyond it is never read.
    constexpr int captured = 30001;
    SearchEngine engine ({ 48000.0, 400.0f, 19200 });
    auto& buffer = engine.probe.captureBuffer();
    juce::Random random (5);
    fillRing (buffer, Signal::noise, random);
    engine.probe.ringFilled() = false;
    engine.probe.captureWritePosition() = captured;

    for (const auto reverse : { false, true })
    {
        for (const auto channels : { 1, 2 })
        {
            for (const auto nominal : { 10, 15000, captured - 20 })
            {
                SCOPED_TRACE (juce::String (reverse ? "reverse, " : "forward, ") + juce::String (channels)
                              + " channel(s), nominal " + juce::String (nominal));
                const auto tail = makeTail (Signal::noise, random, buffer, nominal, 4800, 0, channels, reverse);
                engine.probe.spliceTail() = tail;

                std::vector<float> expected;
                const auto expectedOffset = literalSpliceOffset (buffer, tail, 19200, nominal, channels, reverse,
                                                                 expected, captured);
                EXPECT_EQ (engine.probe.findSpliceOffset (nominal, channels, reverse), expectedOffset);

                for (int t = 0; t < (int) expected.size(); ++t)
                    ASSERT_EQ (bitsOf (engine.probe.spliceCorrelation (t, reverse)), bitsOf (expected[(size_t) t]))
                        << "trial " << t;
            }
        }
    }
}

TEST (SpliceSearch, ForgetsTheRingOnceCaptureResumes)
{
    // What the searches of one freeze worked out must not carry over to the next freeze,
    // whose ring holds new audio, even when its nominal start is the same.
    SearchEngine engine ({ 48000.0, 400.0f, 19200 });
    auto& buffer = engine.probe.captureBuffer(); // taken once: later reads go around the probe
    juce::Random random (11);
    fillRing (buffer, Signal::noise, random);
    engine.probe.placeWriteHeadInFullRing (123456);
    const auto nominal = 123456 - 19200;

    auto searchMatchesTheLiteralOne = [&]
    {
        const auto tail = makeTail (Signal::plantedMatch, random, buffer, nominal, 4800, 900, 2, false);
        engine.probe.spliceTail() = tail;
        std::vector<float> expected;
        const auto expectedOffset = literalSpliceOffset (buffer, tail, 19200, nominal, 2, false, expected);
        EXPECT_EQ (expectedOffset, -4800 + 4 * 900);
        EXPECT_EQ (engine.probe.findSpliceOffset (nominal, 2, false), expectedOffset);
    };

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    setPlain (engine.processor, "FREEZE", 1.0f);
    processBlock (engine.processor, block);
    searchMatchesTheLiteralOne();

    // Release and capture exactly one ring length of new input: the write head is back where
    // it was, so the next freeze has the same nominal start over different audio.
    setPlain (engine.processor, "FREEZE", 0.0f);
    for (int done = 0; done < ring; done += 64)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                block.setSample (ch, i, random.nextFloat() - 0.5f);
        processBlock (engine.processor, block);
    }
    ASSERT_EQ (engine.probe.captureWritePosition(), 123456);

    setPlain (engine.processor, "FREEZE", 1.0f);
    block.clear();
    processBlock (engine.processor, block);
    ASSERT_TRUE (engine.probe.isFrozen());
    searchMatchesTheLiteralOne();
}

TEST (SpliceSearch, SearchesAgainWhenOnlyTheCandidatesChange)
{
    // A grain start with the same tail as the search before reuses its answer, but only over
    // the same candidates: read the other way round, or around another nominal start, the
    // same tail has its best match elsewhere.
    SearchEngine engine ({ 48000.0, 400.0f, 19200 });
    auto& buffer = engine.probe.captureBuffer();
    juce::Random random (23);
    fillRing (buffer, Signal::noise, random);
    const auto tail = makeTail (Signal::plantedMatch, random, buffer, 200000, 4800, 900, 2, false);

    struct Search { bool reverse; int nominal; };
    std::vector<int> offsets;

    for (const auto search : { Search { false, 200000 }, Search { true, 200000 }, Search { false, 200400 } })
    {
        SCOPED_TRACE (juce::String (search.reverse ? "reverse" : "forward") + ", nominal " + juce::String (search.nominal));
        engine.probe.spliceTail() = tail;
        std::vector<float> expected;
        const auto expectedOffset = literalSpliceOffset (buffer, tail, 19200, search.nominal, 2, search.reverse, expected);
        EXPECT_EQ (engine.probe.findSpliceOffset (search.nominal, 2, search.reverse), expectedOffset);
        offsets.push_back (expectedOffset);
    }

    EXPECT_NE (offsets[1], offsets[0]);
    EXPECT_NE (offsets[2], offsets[0]);
}
