// What a careless or hostile host can throw at the processor: random automation,
// odd block sizes, sample rates and layouts, lifecycle calls in any order, sample
// rates too low to measure a level, and NaN or infinite input.
#include "AllocationCounter.h"
#include "EngineProbe.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace ambertide::test;

namespace
{
using juce::AudioChannelSet;

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// The cloud is a window-weighted average of captured samples and every mix is a
// convex blend, so output can never be louder than the loudest input since the
// engine was prepared; the allowance covers float rounding only.
constexpr double peakAllowance = 1.0e-5;

// Except while a fade runs. The freeze crossfade and the mixer's dry and wet gains
// are JUCE linear ramps, which add a rounded step once per sample: over a 0.05 s
// fade of n steps a gain strays from its straight line by up to about n roundings
// of 2^-25 each, and the two mixer gains stray independently. So for n samples
// after anything that can start such a fade, the blend may exceed 1 by that much
// (measured: up to 2.9e-4 at 185 kHz; bounded here by n x 2^-22, 4.6e-3 at 384 kHz).
double fadeDriftAllowance (double sampleRate)
{
    return std::floor (0.05 * sampleRate) * std::ldexp (1.0, -22);
}

// The levels the sessions play, from below the smallest normal float to 600 dB above
// full scale. Much higher, the weighted sum of overlapping grains overflows before it
// is divided by the summed weights: a constant input from about 2e37 (32 grains) or
// an alternating one from about 1.7e38 (two neighbours' difference) comes out infinite.
constexpr float quietestLevel = 1.0e-40f, loudestLevel = 1.0e30f;

struct Layout
{
    AudioChannelSet in, out;
};

juce::String describe (const Layout& layout)
{
    return layout.in.getDescription() + " -> " + layout.out.getDescription();
}

bool applyLayout (AmbertideAudioProcessor& processor, const Layout& layout)
{
    juce::AudioProcessor::BusesLayout buses;
    buses.inputBuses.add (layout.in);
    buses.outputBuses.add (layout.out);
    return processor.setBusesLayout (buses);
}

/** One test signal per episode: its shape and level are random, its samples deterministic. */
struct Signal
{
    enum Shape { sine, noise, square, impulses, alternating, constant, silence, numShapes };

    Signal (juce::Random& r, float peakLevel)
        : shape ((Shape) r.nextInt (numShapes)),
          level (peakLevel),
          step ((float) (0.001 + 0.2 * r.nextDouble())),
          period (1 + r.nextInt (500)),
          noiseSource (r.nextInt64())
    {
    }

    float sample (int channel, juce::int64 n)
    {
        const auto sign = channel % 2 == 0 ? 1.0f : -1.0f;

        switch (shape)
        {
            case sine:        return level * std::sin (step * (float) (n % 100000) + (float) channel);
            case noise:       return level * (2.0f * noiseSource.nextFloat() - 1.0f);
            case square:      return sign * ((n / period) % 2 == 0 ? level : -level);
            case impulses:    return n % period == 0 ? sign * level : 0.0f;
            case alternating: return n % 2 == 0 ? level : -level;
            case constant:    return sign * level;
            case silence:
            case numShapes:   break;
        }

        return 0.0f;
    }

    Shape shape;
    float level, step;
    int period;
    juce::Random noiseSource;
};

/** A random normalised value, with the ends of the range drawn often. */
float randomNormalised (juce::Random& r)
{
    switch (r.nextInt (5))
    {
        case 0:  return 0.0f;
        case 1:  return 1.0f;
        default: return r.nextFloat();
    }
}

double randomSampleRate (juce::Random& r)
{
    const double common[] { 8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 384000.0 };
    if (r.nextBool())
        return common[r.nextInt ((int) std::size (common))];

    return 8000.0 + r.nextDouble() * (384000.0 - 8000.0);
}

int randomBlockSize (juce::Random& r, int preparedMaximum)
{
    switch (r.nextInt (10))
    {
        case 0:  return 0;
        case 1:  return 1 + r.nextInt (8);
        case 2:
        case 3:  return juce::jmin (8192, preparedMaximum + 1 + r.nextInt (8192)); // beyond the host's promise
        case 4:  return preparedMaximum;
        default: return 1 + r.nextInt (preparedMaximum);
    }
}

/** Drives one processor through a random host session and checks every block it renders. */
class RandomHost
{
public:
    explicit RandomHost (juce::int64 seed) : r (seed), seedUsed (seed)
    {
        processor.setRandomSeed (seed);
    }

    void runSession (int episodes, juce::int64 sampleBudgetPerEpisode)
    {
        // Before the first preparation the audio passes through untouched.
        processBlocks (3, false);

        for (int episode = 0; episode < episodes && ! ::testing::Test::HasFatalFailure(); ++episode)
        {
            context = "seed " + juce::String (seedUsed) + ", episode " + juce::String (episode);

            if (! prepared || r.nextInt (3) == 0)
            {
                if (prepared)
                    processor.releaseResources();

                prepared = false;
                processBlocks (r.nextInt (3), false); // released: pass-through
                changeLayout();
            }

            prepare();

            if (r.nextInt (4) == 0)
                prepare(); // prepared twice without a release in between

            signal = std::make_unique<Signal> (r, randomLevel());

            for (juce::int64 rendered = 0; rendered < sampleBudgetPerEpisode && ! ::testing::Test::HasFatalFailure();)
            {
                automate();

                if (r.nextInt (40) == 0)
                    processor.reset();

                if (r.nextInt (60) == 0)
                    signal = std::make_unique<Signal> (r, randomLevel());

                rendered += juce::jmax (1, processOneBlock (true));
            }
        }

        processor.releaseResources();
        prepared = false;
        processBlocks (2, false);
    }

    long allocations = 0;
    juce::int64 blocks = 0, frozenBlocks = 0;

private:
    void changeLayout()
    {
        static const Layout layouts[] {
            { AudioChannelSet::mono(), AudioChannelSet::mono() },
            { AudioChannelSet::mono(), AudioChannelSet::stereo() },
            { AudioChannelSet::stereo(), AudioChannelSet::stereo() },
            { AudioChannelSet::disabled(), AudioChannelSet::stereo() },
            { AudioChannelSet::stereo(), AudioChannelSet::createLCR() },
            { AudioChannelSet::mono(), AudioChannelSet::quadraphonic() },
            { AudioChannelSet::stereo(), AudioChannelSet::create5point1() },
            { AudioChannelSet::disabled(), AudioChannelSet::disabled() },
        };

        layout = layouts[r.nextInt ((int) std::size (layouts))];
        ASSERT_TRUE (applyLayout (processor, layout)) << describe (layout);
    }

    float randomLevel()
    {
        // From below the smallest normal float up to far above full scale.
        const auto low = std::log10 (quietestLevel), high = std::log10 (loudestLevel);
        return std::pow (10.0f, low + (high - low) * r.nextFloat());
    }

    void prepare()
    {
        rate = randomSampleRate (r);
        const int maxima[] { 1, 16, 64, 256, 441, 512, 1024, 4096, 8192 };
        preparedMaximum = maxima[r.nextInt ((int) std::size (maxima))];
        processor.prepareToPlay (rate, preparedMaximum);
        prepared = true;
        peakSincePreparation = 0.0f;
        fadeMayStartNextBlock = true; // the mixer may ramp from its old proportion
    }

    void automate()
    {
        auto& parameters = processor.getParameters();
        const auto mixBefore = plain (processor, "MIX");

        for (auto* parameter : parameters)
            if (r.nextInt (8) == 0)
                parameter->setValueNotifyingHost (randomNormalised (r));

        // Freeze flips often enough that both directions happen at every rate.
        if (r.nextInt (6) == 0)
            processor.apvts.getParameter ("FREEZE")->setValueNotifyingHost (r.nextBool() ? 1.0f : 0.0f);

        if (! juce::exactlyEqual (plain (processor, "MIX"), mixBefore))
            fadeMayStartNextBlock = true;
    }

    int bufferChannels()
    {
        const auto channels = juce::jmax (layout.in.size(), layout.out.size());

        // Now and then a host hands over fewer or more channels than its layout has.
        switch (r.nextInt (25))
        {
            case 0:  return juce::jmax (0, channels - 1);
            case 1:  return channels + 1;
            default: return channels;
        }
    }

    void processBlocks (int count, bool isPrepared)
    {
        for (int i = 0; i < count; ++i)
            processOneBlock (isPrepared);
    }

    int processOneBlock (bool isPrepared)
    {
        const auto channels = bufferChannels();
        const auto numSamples = isPrepared ? randomBlockSize (r, preparedMaximum) : r.nextInt (2048);
        const auto inputChannels = layout.in.size();
        const auto clearOutputOnlyChannels = r.nextBool();

        buffer.setSize (channels, numSamples, false, false, true);
        auto& source = signal != nullptr ? *signal : fallbackSignal;

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample (ch, i, ch >= inputChannels && clearOutputOnlyChannels ? 0.0f
                                                                                          : source.sample (ch, position + i));

        input.makeCopyOf (buffer, true);

        for (int ch = 0; ch < channels; ++ch)
            peakSincePreparation = juce::jmax (peakSincePreparation, input.getMagnitude (ch, 0, numSamples));

        const auto wasFrozen = probe.isFrozen();

        {
            AllocationCounter counter;
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);
            allocations += counter.count();
        }

        // A freeze engages at most once per piece of a block, at the piece's start; a block
        // longer than prepared comes in several pieces, any of which may engage in threshold mode.
        const auto freezeMayHaveEngaged = probe.isFrozen() != wasFrozen
                                          || (numSamples > preparedMaximum && plain (processor, "MODE") > 0.5f);

        if (isPrepared && (fadeMayStartNextBlock || freezeMayHaveEngaged))
            fadeEnd = juce::jmax (fadeEnd, position + numSamples + (juce::int64) std::floor (0.05 * rate));

        fadeMayStartNextBlock = false;
        position += numSamples;
        ++blocks;
        frozenBlocks += probe.isFrozen() ? 1 : 0;

        if (isPrepared)
            checkBounded (numSamples);
        else
            checkUntouched (numSamples);

        return numSamples;
    }

    void checkBounded (int numSamples)
    {
        const auto blockStart = position - numSamples;
        const auto allowance = peakAllowance + (blockStart < fadeEnd ? fadeDriftAllowance (rate) : 0.0);
        const auto limit = (double) peakSincePreparation * (1.0 + allowance);

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            for (int i = 0; i < numSamples; ++i)
            {
                const auto out = buffer.getSample (ch, i);

                if (std::isfinite (out) && std::abs ((double) out) <= limit)
                    continue;

                FAIL() << context << ": channel " << ch << " sample " << i << " of " << numSamples
                       << " is " << out << " after a peak input of " << peakSincePreparation
                       << (blockStart < fadeEnd ? " during a fade" : "")
                       << " (" << describe (layout) << ", " << rate << " Hz, prepared for " << preparedMaximum
                       << ", frozen " << probe.isFrozen() << ", " << parameterSnapshot() << ")";
            }
        }
    }

    void checkUntouched (int numSamples)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < numSamples; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i)) << context << ": unprepared pass-through";
    }

    juce::String parameterSnapshot()
    {
        juce::StringArray values;
        for (auto* parameter : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                values.add (ranged->getParameterID() + "=" + juce::String (ranged->convertFrom0to1 (ranged->getValue())));
        return values.joinIntoString (" ");
    }

    juce::Random r;
    juce::int64 seedUsed;
    AmbertideAudioProcessor processor;
    AmbertideEngineProbe probe { processor };

    Layout layout { AudioChannelSet::stereo(), AudioChannelSet::stereo() };
    bool prepared = false;
    double rate = 44100.0;
    int preparedMaximum = 512;
    float peakSincePreparation = 0.0f;
    juce::int64 position = 0;
    bool fadeMayStartNextBlock = false;
    juce::int64 fadeEnd = 0; // fades may run in blocks that start before this position
    std::unique_ptr<Signal> signal;
    juce::Random fallbackRandom { 99 };
    Signal fallbackSignal { fallbackRandom, 0.5f };
    juce::AudioBuffer<float> buffer, input;
    juce::String context;
};

/** A prepared stereo processor fed with the test signal, block by block. */
struct Session
{
    Session (double rate, int samplesPerBlock) : blockSize (samplesPerBlock)
    {
        processor.setRandomSeed (3);
        processor.prepareToPlay (rate, blockSize);
    }

    /** Runs n samples of the test signal, or of a steady level; returns the largest
        output magnitude and checks that the output stays finite. */
    float run (int numSamples, std::optional<float> steadyLevel = {})
    {
        auto loudest = 0.0f;
        juce::AudioBuffer<float> block (2, blockSize);

        for (int done = 0; done < numSamples; done += blockSize)
        {
            fillTestSignal (block, position);
            if (steadyLevel.has_value())
                for (int ch = 0; ch < 2; ++ch)
                    juce::FloatVectorOperations::fill (block.getWritePointer (ch), *steadyLevel, blockSize);

            processBlock (processor, block);
            position += blockSize;

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    if (! std::isfinite (block.getSample (ch, i)))
                        ADD_FAILURE() << "non-finite output at sample " << position - blockSize + i;

            loudest = juce::jmax (loudest, block.getMagnitude (0, blockSize));
        }

        return loudest;
    }

    int blockSize;
    AmbertideAudioProcessor processor;
    AmbertideEngineProbe probe { processor };
    juce::int64 position = 0;
};

bool ringIsFinite (AmbertideEngineProbe& probe)
{
    auto& ring = probe.captureBuffer();
    for (int ch = 0; ch < ring.getNumChannels(); ++ch)
        for (int i = 0; i < ring.getNumSamples(); ++i)
            if (! std::isfinite (ring.getSample (ch, i)))
                return false;
    return true;
}
} // namespace

//==============================================================================
TEST (Stress, RandomHostSessionsStayBoundedAndNeverAllocate)
{
    // Fixed seeds: every run plays the same sessions, so a failure can be replayed.
    juce::int64 blocks = 0, frozenBlocks = 0;

    for (const juce::int64 seed : { 11, 2024, 70001, 987654321 })
    {
        SCOPED_TRACE (seed);
        RandomHost host (seed);
        host.runSession (10, 120000);
        ASSERT_FALSE (::testing::Test::HasFatalFailure());

        if (AllocationCounter::isAvailable())
        {
            EXPECT_EQ (host.allocations, 0) << "seed " << seed;
        }

        blocks += host.blocks;
        frozenBlocks += host.frozenBlocks;
    }

    // The sessions must really exercise the frozen engine, not only its pass-through.
    EXPECT_GT (frozenBlocks, blocks / 5);
}

TEST (HostileInput, SampleRatesBelowTheLevelDetectorsRangeStillRun)
{
    // From 1 Hz up the engine runs; below 50 Hz its level detector averages a single sample.
    struct Case { double rate; int historyLength; };
    const Case cases[] { { 1.0, 1 }, { 7.5, 1 }, { 49.9, 1 }, { 50.0, 1 }, { 120.0, 2 }, { 8000.0, 160 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        Session session (c.rate, 64);
        EXPECT_EQ (session.probe.levelHistoryLength(), c.historyLength);
        EXPECT_GE (session.probe.grainLength(), 1);
        EXPECT_LE (session.probe.grainLength(), session.probe.grainWindowCapacity());

        setPlain (session.processor, "DRIFT", 60.0f);
        setPlain (session.processor, "LFO_DEPTH", 100.0f);
        setPlain (session.processor, "LFO_RATE", 10.0f);
        setPlain (session.processor, "DETUNE", 50.0f);
        EXPECT_LE (session.run (4096), 1.0f);

        // Manual freeze, then threshold mode with a quiet input.
        setPlain (session.processor, "FREEZE", 1.0f);
        EXPECT_LE (session.run (4096), 1.0f);
        EXPECT_TRUE (session.probe.isFrozen());
        setPlain (session.processor, "REVERSE", 1.0f);
        setPlain (session.processor, "GRAIN_SIZE", 50.0f);
        EXPECT_LE (session.run (4096), 1.0f);

        setPlain (session.processor, "FREEZE", 0.0f);
        setPlain (session.processor, "MODE", 1.0f);
        setPlain (session.processor, "THRESHOLD", -20.0f);
        session.run (4096, 0.5f);
        EXPECT_FALSE (session.probe.isFrozen());
        session.run (4096, 0.001f);
        EXPECT_TRUE (session.probe.isFrozen());
    }
}

TEST (HostileInput, UnusableSampleRatesPassAudioThroughUntilARealPreparation)
{
    for (const double rate : { 0.0, -48000.0, 0.5, (double) notANumber, (double) infinity, -(double) infinity })
    {
        SCOPED_TRACE (rate);
        AmbertideAudioProcessor processor;
        AmbertideEngineProbe probe (processor);
        setPlain (processor, "FREEZE", 1.0f);
        setPlain (processor, "MIX", 50.0f);

        // Also after a good preparation: the unusable one replaces it.
        processor.prepareToPlay (48000.0, 256);
        processor.prepareToPlay (rate, 256);
        EXPECT_EQ (probe.captureBuffer().getNumSamples(), 0);

        juce::AudioBuffer<float> buffer (2, 256), input (2, 256);
        for (int block = 0; block < 8; ++block)
        {
            fillTestSignal (input, block * 256);
            buffer.makeCopyOf (input);
            processBlock (processor, buffer);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i));
        }

        processor.prepareToPlay (48000.0, 256);
        juce::int64 position = 0;
        run (processor, position, 2048, 256);
        EXPECT_TRUE (probe.isFrozen());
    }
}

TEST (HostileInput, NonFiniteInputCountsAsSilenceAndTheEngineRecovers)
{
    struct Case { const char* name; float bad; bool thresholdMode; bool frozenDuringBurst; bool wholeBlock; };
    const Case cases[] {
        { "NaN, passing through",  notANumber, false, false, false },
        { "+inf, passing through", infinity,   false, false, true  },
        { "-inf, while frozen",    -infinity,  false, true,  false },
        { "NaN, while frozen",     notANumber, false, true,  true  },
        { "NaN, threshold mode",   notANumber, true,  false, true  },
        { "+inf, threshold mode",  infinity,   true,  false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Session session (48000.0, 480);
        auto& processor = session.processor;
        setPlain (processor, "MIX", 80.0f);

        if (c.thresholdMode)
        {
            setPlain (processor, "MODE", 1.0f);
            setPlain (processor, "THRESHOLD", -30.0f);
        }

        session.run (48000);
        setPlain (processor, "FREEZE", c.frozenDuringBurst ? 1.0f : 0.0f);
        session.run (4800);

        // Half a second of input with non-finite samples in it: every fifth sample,
        // or whole blocks, on the left channel only or on both.
        for (int block = 0; block < 50; ++block)
        {
            juce::AudioBuffer<float> buffer (2, 480), input (2, 480);
            fillTestSignal (input, session.position);
            for (int i = 0; i < 480; ++i)
            {
                if (c.wholeBlock || i % 5 == 0)
                    input.setSample (0, i, c.bad);
                if (c.wholeBlock && block % 2 == 0)
                    input.setSample (1, i, c.bad);
            }

            buffer.makeCopyOf (input);
            processBlock (processor, buffer);
            session.position += 480;

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 480; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << "block " << block << " ch " << ch << " sample " << i;
        }

        EXPECT_TRUE (ringIsFinite (session.probe));
        EXPECT_TRUE (std::isfinite (session.probe.inputLevelDb()));

        // Clean input again, freeze released: after the fade the output is the input.
        setPlain (processor, "MODE", 0.0f);
        setPlain (processor, "FREEZE", 0.0f);
        setPlain (processor, "MIX", 100.0f);
        session.run (48000 + 4800);
        ASSERT_FALSE (session.probe.isFrozen());

        juce::AudioBuffer<float> buffer (2, 480), input (2, 480);
        fillTestSignal (input, session.position);
        buffer.makeCopyOf (input);
        processBlock (processor, buffer);
        session.position += 480;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 480; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i));

        // And a new freeze plays finite audio at the input's level.
        setPlain (processor, "FREEZE", 1.0f);
        EXPECT_LE (session.run (48000), 1.0f);
        EXPECT_TRUE (session.probe.isFrozen());
    }
}

TEST (HostileInput, NonFiniteSamplesPassingThroughComeOutAsSilence)
{
    Session session (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64), input (2, 64);
    fillTestSignal (input, 0);
    const float bad[] { notANumber, infinity, -infinity, -notANumber };
    for (int i = 0; i < 64; i += 7)
        input.setSample (i % 2, i, bad[(i / 7) % 4]);

    buffer.makeCopyOf (input);
    processBlock (session.processor, buffer);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
        {
            const auto in = input.getSample (ch, i);
            EXPECT_EQ (buffer.getSample (ch, i), std::isfinite (in) ? in : 0.0f) << ch << " " << i;
        }
}
