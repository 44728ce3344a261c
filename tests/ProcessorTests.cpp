/*
 * These tests cover the processor as a host sees it: fixed answers, bus layouts, sizing on
 * preparation, reset on a second prepare and on release, exact pass-through when not frozen or not
 * prepared, splitting of oversized blocks, and the absence of allocation inside processBlock.
 * Audio goes through the test helpers, and internal state such as the capture ring, grains and
 * freeze flag is read through AmbertideEngineProbe. Each test builds its own processors. Where two
 * runs are compared, both get the same random seed.
 */
#include "AllocationCounter.h"
#include "EngineProbe.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ambertide::test;

TEST (Processor, ConstantAnswers)
{
    AmbertideAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Ambertide");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    EXPECT_EQ (processor.getBypassParameter(), nullptr);

    EXPECT_EQ (processor.getNumPrograms(), 1);
    // Out-of-range indices are included. Every call is ignored: the program stays 0 and every name
    // reads back empty.
    for (int index : { -1, 0, 1, 7 })
    {
        processor.setCurrentProgram (index);
        processor.changeProgramName (index, "renamed");
        EXPECT_EQ (processor.getCurrentProgram(), 0);
        EXPECT_EQ (processor.getProgramName (index), juce::String());
    }
}

TEST (Processor, TailStaysZeroWhileFrozen)
{
    AmbertideAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    setPlain (processor, "FREEZE", 1.0f);
    juce::int64 position = 0;
    // Even with the freeze on and 4096 samples processed, the reported tail stays zero.
    run (processor, position, 4096);
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
}

TEST (Processor, BusesAndLayouts)
{
    AmbertideAudioProcessor processor;
    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (processor.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (processor.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.getBus (true, 0)->isEnabled());
    EXPECT_FALSE (processor.canAddBus (true));
    EXPECT_FALSE (processor.canRemoveBus (false));

    // Each layout has one input bus and one output bus. A disabled input with a stereo output is
    // accepted.
    struct Case { juce::AudioChannelSet in, out; bool accepted; };
    const Case cases[] {
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), true },
        { juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo(), true },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false }, // nowhere to put the extra input
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST (Processor, OutputOnlyChannelsCarryTheInput)
{
    // With fewer inputs than outputs the host leaves the output-only channel holding anything
    // (here a constant). A mono input must be heard, captured and frozen on both sides; with
    // no input at all the output is silent. Never the leftovers.
    struct Case { juce::AudioChannelSet in; bool silent; };
    // A mono input must be copied to both outputs. A disabled input must give silence on both.
    const Case cases[] { { juce::AudioChannelSet::mono(), false }, { juce::AudioChannelSet::disabled(), true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in.getDescription() + " in, stereo out");
        AmbertideAudioProcessor processor;
        AmbertideEngineProbe probe (processor);
        processor.setRandomSeed (5);
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (juce::AudioChannelSet::stereo());
        ASSERT_TRUE (processor.setBusesLayout (layout));
        processor.prepareToPlay (48000.0, 512);
        setPlain (processor, "DRIFT", 40.0f);
        setPlain (processor, "REVERSE", 1.0f);

        juce::int64 position = 0;
        auto processSecond = [&]
        {
            float loudest = 0.0f;
            // 100 blocks of 480 samples make exactly one second at 48 kHz.
            for (int block = 0; block < 48000 / 480; ++block, position += 480)
            {
                juce::AudioBuffer<float> buffer (2, 480);
                for (int i = 0; i < 480; ++i)
                {
                    buffer.setSample (0, i, c.silent ? 0.0f : testSignal (0, position + i));
                    buffer.setSample (1, i, 0.3f); // left over by the host
                }
                processBlock (processor, buffer);

                // Channel 1 must equal channel 0 sample for sample, so the host's leftover 0.3
                // would show as a mismatch.
                for (int i = 0; i < 480; ++i)
                    EXPECT_EQ (buffer.getSample (1, i), buffer.getSample (0, i)) << "sample " << position + i;
                loudest = juce::jmax (loudest, buffer.getMagnitude (0, 480));
            }
            return loudest;
        };

        const auto heard = processSecond();
        // Audible means a peak above 0.5 while live. In the silent case the peak must stay at or
        // below 0.5.
        EXPECT_EQ (heard > 0.5f, ! c.silent);
        // The first second of the ring must hold identical channels, so the mono input was
        // captured on both sides.
        for (int i = 0; i < 48000; ++i)
            ASSERT_EQ (probe.captureBuffer().getSample (1, i), probe.captureBuffer().getSample (0, i)) << i;

        setPlain (processor, "FREEZE", 1.0f);
        const auto frozen = processSecond();
        // The frozen second uses a lower bar of 0.1, since the grains replay the captured input.
        EXPECT_EQ (frozen > 0.1f, ! c.silent);
    }
}

TEST (Processor, PreparationSizesEverythingForTheRate)
{
    // The window holds the longest grain, one second, but never more than the ring; the level
    // detector averages 20 ms, and at least one sample; the ring has one channel per output.
    struct Case { double rate; int windowCapacity, historyLength; };
    // Expected values at 44100 Hz: the window is 44100 (one second) and the history is 882 (0.02 *
    // 44100). At 768000 Hz the window is capped at the 384000-sample ring and the history is
    // 15360. At 10 Hz, 20 ms is 0.2 samples, raised to 1.
    const Case cases[] {
        { 44100.0, 44100, 882 },
        { 768000.0, 384000, 15360 }, // a second is longer than the ring
        { 10.0, 10, 1 },             // 20 ms is less than one sample
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        AmbertideAudioProcessor processor;
        AmbertideEngineProbe probe (processor);
        processor.prepareToPlay (c.rate, 512);

        EXPECT_EQ (probe.grainWindowCapacity(), c.windowCapacity);
        EXPECT_EQ ((int) probe.grainWindow().size(), c.windowCapacity);
        EXPECT_EQ (probe.levelHistoryLength(), c.historyLength);
        EXPECT_EQ ((int) probe.levelHistory().size(), c.historyLength);
        EXPECT_EQ (probe.captureBuffer().getNumChannels(), 2);
        // The ring is 384000 samples at every rate, with two channels for the stereo output.
        EXPECT_EQ (probe.captureBuffer().getNumSamples(), 384000);

        // The default grain's window rises from silence to full at its middle.
        EXPECT_EQ (probe.grainWindow()[0], 0.0f);
        // The sample at half the grain length must be exactly 1.
        EXPECT_EQ (probe.grainWindow()[(size_t) probe.grainLength() / 2], 1.0f);
    }
}

TEST (Processor, PrepareAgainAndReleaseResetTheEngine)
{
    AmbertideAudioProcessor processor;
    AmbertideEngineProbe probe (processor);
    processor.prepareToPlay (48000.0, 512);
    setPlain (processor, "FREEZE", 1.0f);
    juce::int64 position = 0;
    run (processor, position, 8192);
    ASSERT_TRUE (probe.isFrozen());

    // Preparing again while frozen must drop the freeze, rewind the write position, deactivate all
    // grains and zero the ring.
    processor.prepareToPlay (48000.0, 512);
    EXPECT_FALSE (probe.isFrozen());
    EXPECT_EQ (probe.captureWritePosition(), 0);
    for (const auto& grain : probe.grains())
        EXPECT_FALSE (grain.active);
    auto& ring = probe.captureBuffer();
    // An empty range from findMinMax means every sample in the channel is zero.
    for (int ch = 0; ch < ring.getNumChannels(); ++ch)
        EXPECT_EQ (ring.findMinMax (ch, 0, ring.getNumSamples()), juce::Range<float>());

    run (processor, position, 8192);
    // Release frees the ring completely and clears the freeze, the splice tail and the freeze
    // gain.
    processor.releaseResources();
    EXPECT_EQ (probe.captureBuffer().getNumSamples(), 0);
    EXPECT_EQ (probe.captureBuffer().getNumChannels(), 0);
    EXPECT_FALSE (probe.isFrozen());
    EXPECT_FALSE (probe.hasSpliceTail());
    EXPECT_EQ (probe.freezeGain().getCurrentValue(), 0.0f);

    // Prepared again, it works as before: frozen output differs from the input.
    processor.prepareToPlay (48000.0, 512);
    // FREEZE is still on from before, so after this refill the next block plays grains rather than
    // the input.
    run (processor, position, 4096);
    auto frozen = run (processor, position, 512);
    juce::AudioBuffer<float> input (2, 512);
    // The input is regenerated at the same position as the frozen block, so the two can be
    // compared sample by sample.
    fillTestSignal (input, position - 512);
    EXPECT_NE (frozen.getSample (0, 100), input.getSample (0, 100));
}

TEST (Processor, PassesAudioThroughExactlyWhenNotFrozen)
{
    // Block sizes include 1 and 480, neither a divisor of the prepared 512, and the full prepared
    // size.
    for (int blockSize : { 1, 64, 480, 512 })
    {
        SCOPED_TRACE (blockSize);
        AmbertideAudioProcessor processor;
        processor.prepareToPlay (48000.0, 512);
        juce::int64 position = 0;

        for (int block = 0; block < 20; ++block)
        {
            juce::AudioBuffer<float> buffer (2, blockSize), input (2, blockSize);
            fillTestSignal (input, position);
            buffer.makeCopyOf (input);
            processBlock (processor, buffer);
            position += blockSize;

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i));
        }
    }
}

TEST (Processor, UnpreparedOrReleasedProcessorPassesAudioThrough)
{
    AmbertideAudioProcessor processor;
    // Freeze and a partial mix are set before preparing. Without preparation, neither may change
    // the audio.
    setPlain (processor, "FREEZE", 1.0f);
    setPlain (processor, "MIX", 50.0f);

    auto check = [&processor]
    {
        juce::AudioBuffer<float> buffer (2, 256), input (2, 256);
        fillTestSignal (input, 0);
        buffer.makeCopyOf (input);
        processBlock (processor, buffer);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i));
    };

    check();
    // Preparing and then releasing must return the processor to the same pass-through behaviour.
    processor.prepareToPlay (48000.0, 256);
    processor.releaseResources();
    check();
}

TEST (Processor, EmptyBlockChangesNothing)
{
    AmbertideAudioProcessor processor;
    AmbertideEngineProbe probe (processor);
    processor.prepareToPlay (48000.0, 512);
    juce::int64 position = 0;
    run (processor, position, 1000);
    // The freeze is requested, but the only block that follows is empty. The freeze must not
    // engage and the write position must not move.
    setPlain (processor, "FREEZE", 1.0f);
    const auto writePosition = probe.captureWritePosition();
    ASSERT_GT (writePosition, 0);

    juce::AudioBuffer<float> empty (2, 0);
    processBlock (processor, empty);
    EXPECT_FALSE (probe.isFrozen());
    EXPECT_EQ (probe.captureWritePosition(), writePosition);
}

TEST (Processor, BlocksLongerThanPreparedAreProcessedInPieces)
{
    // A host that breaks its promise gets the same sound as if it had kept it.
    AmbertideAudioProcessor big, small;
    // Both processors get the same seed and mix, so any difference can come only from how the
    // blocks are split.
    for (auto* p : { &big, &small })
    {
        p->setRandomSeed (7);
        p->prepareToPlay (48000.0, 256);
        setPlain (*p, "MIX", 70.0f);
    }

    juce::int64 position = 0;
    for (int block = 0; block < 12; ++block)
    {
        // The freeze is on for blocks 3 to 8, so the splitting is also compared across engaging
        // and releasing the freeze.
        const auto freeze = block >= 3 && block < 9;
        setPlain (big, "FREEZE", freeze ? 1.0f : 0.0f);
        setPlain (small, "FREEZE", freeze ? 1.0f : 0.0f);

        juce::AudioBuffer<float> whole (2, 1024);
        fillTestSignal (whole, position);
        juce::AudioBuffer<float> pieces (whole);

        processBlock (big, whole);
        for (int start = 0; start < 1024; start += 256)
        {
            // Each piece points into the pieces buffer at the given offset, so processing writes
            // the result back into it in place.
            juce::AudioBuffer<float> piece (pieces.getArrayOfWritePointers(), 2, start, 256);
            processBlock (small, piece);
        }
        position += 1024;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 1024; ++i)
                ASSERT_EQ (whole.getSample (ch, i), pieces.getSample (ch, i)) << "block " << block << " sample " << i;
    }
}

TEST (Processor, NoAllocationOnTheAudioThread)
{
    // The counter cannot count allocations in sanitizer builds, so the test is skipped there.
    if (! AllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting is not available in sanitizer builds";

    // Alone, and with an editor watching (the engine then also publishes its live view).
    for (const auto watched : { false, true })
    {
        SCOPED_TRACE (watched ? "watched" : "unwatched");
        AmbertideAudioProcessor processor;
        processor.prepareToPlay (48000.0, 512);
        std::optional<ambertide::EngineView::Watch> watch;

        if (watched)
            watch.emplace (processor.getEngineView());

        struct Step { const char* id; float value; };
        // This automation covers every parameter and toggles the freeze and the mode. Each step
        // runs 30 blocks.
        const Step automation[] {
            { "FREEZE", 1.0f }, { "GRAIN_SIZE", 50.0f }, { "GRAIN_COUNT", 32.0f }, { "DRIFT", 100.0f },
            { "LFO_DEPTH", 100.0f }, { "LFO_SHAPE", 2.0f }, { "REVERSE", 1.0f }, { "DETUNE", 50.0f },
            { "GRAIN_SIZE", 1000.0f }, { "MIX", 30.0f }, { "MODE", 1.0f }, { "THRESHOLD", -10.0f },
            { "MODE", 0.0f }, { "FREEZE", 0.0f }, { "GRAIN_COUNT", 2.0f }, { "LFO_RATE", 10.0f },
            { "FREEZE", 1.0f }, { "REVERSE", 0.0f }, { "LFO_SHAPE", 1.0f }, { "FREEZE", 0.0f },
        };

        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        juce::int64 position = 0;
        long allocations = 0;

        for (const auto& step : automation)
        {
            setPlain (processor, step.id, step.value);

            for (int block = 0; block < 30; ++block)
            {
                fillTestSignal (buffer, position);
                position += 512;
                // The counter is created right before processBlock and read right after it, so
                // setting parameters and filling the buffer fall outside the counted span.
                AllocationCounter counter;
                processor.processBlock (buffer, midi);
                allocations += counter.count();
            }
        }

        // Longer-than-prepared and odd-sized blocks too.
        juce::AudioBuffer<float> large (2, 3000);
        fillTestSignal (large, position);
        {
            AllocationCounter counter;
            // 3000 samples exceed the prepared 512 and are not a multiple of it, so the split path
            // must not allocate either.
            processor.processBlock (large, midi);
            allocations += counter.count();
        }

        EXPECT_EQ (allocations, 0);
    }
}

TEST (Processor, AllocationCounterSeesAllocations)
{
    if (! AllocationCounter::isAvailable())
        GTEST_SKIP();

    AllocationCounter counter;
    juce::AudioBuffer<float> buffer (2, 100);
    auto vector = std::make_unique<std::vector<int>> (10);
    // The buffer's storage and the vector created through make_unique must together count as at
    // least two allocations, showing that the counter does count.
    EXPECT_GE (counter.count(), 2);
}
