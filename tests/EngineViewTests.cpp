// The live view an editor draws: the snapshot published after each block and the
// overview of the capture ring, as seen from the message thread's side.
#include "EngineProbe.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace ambertide::test;

namespace
{
// The ring length comes from the processor, so the index loops and the wraparound arithmetic below
// always match the capture buffer's real size.
constexpr int ringLength = AmbertideAudioProcessor::captureLength;
constexpr int blockSize = 512;

/** Fills a block with a sine whose amplitude the caller picks. */
void fillSine (juce::AudioBuffer<float>& buffer, juce::int64 position, float amplitude)
{
    // The "+ ch" term shifts each channel's phase, so left and right differ. Starting from the
    // running position keeps the sine continuous across blocks, and an amplitude of 0 gives exact
    // silence.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, amplitude * (float) std::sin (0.01 * (double) (position + i) + ch));
}

/** Blocks of sine, each block's amplitude from its number. */
void runSine (AmbertideAudioProcessor& processor, juce::int64& position, int numBlocks,
              std::function<float (juce::int64)> amplitudeOfBlock)
{
    juce::AudioBuffer<float> buffer (2, blockSize);

    for (int block = 0; block < numBlocks; ++block)
    {
        // The callback is given the block number, position / blockSize. For example, at position
        // 3584 it gets block 7, which in the overview test gives 0.2 + 0.7 * 0 / 6 = 0.2.
        fillSine (buffer, position, amplitudeOfBlock (position / blockSize));
        processBlock (processor, buffer);
        position += blockSize;
    }
}

// fetch pulls in a newer snapshot if one was published, and current returns whichever snapshot the
// exchange now holds. So when nothing new arrived, the previous snapshot comes back.
const ambertide::EngineSnapshot& latest (AmbertideAudioProcessor& processor)
{
    auto& view = processor.getEngineView();
    view.exchange.fetch();
    return view.exchange.current();
}
} // namespace

// Snapshots must appear only while a Watch exists. A fetch that returns false means nothing new
// was published since the last fetch.
TEST (EngineView, NothingIsPublishedWhileNobodyWatches)
{
    AmbertideAudioProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);
    juce::int64 position = 0;

    run (processor, position, 20 * blockSize);
    EXPECT_FALSE (processor.getEngineView().exchange.fetch());

    {
        // While this Watch lives, each block publishes exactly one snapshot. The second fetch,
        // with no block in between, must find nothing.
        ambertide::EngineView::Watch watch (processor.getEngineView());
        run (processor, position, blockSize);
        EXPECT_TRUE (processor.getEngineView().exchange.fetch());
        EXPECT_FALSE (processor.getEngineView().exchange.fetch()) << "one block, one snapshot";
    }

    // Once the Watch has gone out of scope, publishing stops again.
    run (processor, position, 4 * blockSize);
    EXPECT_FALSE (processor.getEngineView().exchange.fetch());
}

TEST (EngineView, SnapshotShowsTheFreezeWhateverEngagedIt)
{
    struct Case { const char* name; bool threshold; bool reverse; };
    // Freeze is engaged three ways: by the switch in Manual mode, by silence in Threshold mode,
    // and by silence in Threshold mode with reversed grains.
    const Case cases[] { { "manual", false, false }, { "threshold", true, false }, { "threshold reversed", true, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AmbertideAudioProcessor processor;
        // A fixed seed makes the grain scheduling repeat from run to run.
        processor.setRandomSeed (3);
        processor.prepareToPlay (48000.0, blockSize);
        // Detune and drift are set to zero, and the grain count to 16, which is the upper bound
        // checked for numGrains below.
        setPlain (processor, "DETUNE", 0.0f);
        setPlain (processor, "DRIFT", 0.0f);
        setPlain (processor, "GRAIN_COUNT", 16.0f);
        setPlain (processor, "REVERSE", c.reverse ? 1.0f : 0.0f);
        setPlain (processor, "MODE", c.threshold ? 1.0f : 0.0f);
        // A sine of amplitude 0.5 has an RMS of about 0.354, roughly -9 dB, so a -30 dB threshold
        // is well below the loud input.
        setPlain (processor, "THRESHOLD", -30.0f);
        ambertide::EngineView::Watch watch (processor.getEngineView());
        AmbertideEngineProbe probe (processor);

        // Loud input: live, and in Threshold mode the level is well above the threshold.
        juce::int64 position = 0;
        // 200 blocks are 102400 samples, fewer than the ring holds, so everything written is still
        // readable and capturedLength is the whole run.
        runSine (processor, position, 200, [] (juce::int64) { return 0.5f; });
        {
            const auto& s = latest (processor);
            EXPECT_FALSE (s.frozen);
            EXPECT_EQ (s.automatic, c.threshold);
            // While live, nothing fades in and no grain sounds.
            EXPECT_EQ (s.fadeGain, 0.0f);
            EXPECT_EQ (s.numGrains, 0);
            EXPECT_EQ (s.writePosition, probe.captureWritePosition());
            EXPECT_EQ (s.capturedLength, 200 * blockSize);
            EXPECT_FLOAT_EQ (s.thresholdDb, -30.0f);

            if (c.threshold)
            {
                // The expected level is the sine's RMS in dB: 20 * log10(0.5 / sqrt 2) ≈ -9.03 dB,
                // allowed to be off by 0.5 dB.
                EXPECT_NEAR (s.inputLevelDb, 20.0f * std::log10 (0.5f / std::sqrt (2.0f)), 0.5f);
            }
        }

        // Then silence in Threshold mode, the switch in Manual mode.
        if (! c.threshold)
            setPlain (processor, "FREEZE", 1.0f);

        // The fade starts at 0, so the first frozen snapshot only has to be non-negative. A write
        // position of -1 marks that no frozen snapshot has been seen yet.
        float previousFade = 0.0f;
        int previousWrite = -1;
        // The previous block's grain positions are keyed by slot, so a grain can be followed from
        // one snapshot to the next.
        std::map<int, int> previousPositions; // by slot

        // 60 silent blocks. In Threshold mode the silence itself must engage the freeze within
        // them, because the final checks expect it frozen.
        for (int block = 0; block < 60; ++block)
        {
            runSine (processor, position, 1, [] (juce::int64) { return 0.0f; });
            const auto& s = latest (processor);

            if (! s.frozen)
                continue;

            EXPECT_EQ (s.automatic, c.threshold);
            EXPECT_GE (s.fadeGain, previousFade) << "the cloud fades in";
            previousFade = s.fadeGain;

            if (previousWrite >= 0)
            {
                EXPECT_EQ (s.writePosition, previousWrite) << "the ring holds still";
            }
            previousWrite = s.writePosition;

            EXPECT_GE (s.numGrains, 1);
            EXPECT_LE (s.numGrains, 16);

            for (int i = 0; i < s.numGrains; ++i)
            {
                const auto& grain = s.grains[(size_t) i];
                EXPECT_EQ (grain.reverse, c.reverse);
                EXPECT_GE (grain.weight, 0.0f);
                EXPECT_LE (grain.weight, 1.0f);
                EXPECT_TRUE (grain.position >= 0 && grain.position < ringLength);

                // A grain still sounding a block later has moved one block in its direction.
                if (auto known = previousPositions.find (grain.slot); known != previousPositions.end())
                {
                    // This is the signed shortest distance around the ring, in [-ringLength/2,
                    // ringLength/2). Adding ringLength keeps the left operand of % non-negative.
                    // With a ring of 384000, going from 383800 to 312 gives (312 - 383800 + 384000
                    // + 192000) % 384000 - 192000 = 512.
                    const auto moved = (grain.position - known->second + ringLength + ringLength / 2) % ringLength - ringLength / 2;

                    // Only steps of exactly one block are checked for direction; any other
                    // distance is left unchecked.
                    if (std::abs (moved) == blockSize)
                    {
                        EXPECT_EQ (moved, c.reverse ? -blockSize : blockSize);
                    }
                }
            }

            // The map is rebuilt from this snapshot, so comparisons are always against the block
            // just before.
            previousPositions.clear();
            for (int i = 0; i < s.numGrains; ++i)
                previousPositions[s.grains[(size_t) i].slot] = s.grains[(size_t) i].position;
        }

        // After 60 blocks the fade has fully completed, and more than half of the 16 slots are
        // sounding.
        const auto& s = latest (processor);
        EXPECT_TRUE (s.frozen);
        EXPECT_FLOAT_EQ (s.fadeGain, 1.0f);
        EXPECT_GT (s.numGrains, 8);
    }
}

TEST (EngineView, CapturedLengthIsWhatTheGrainsRead)
{
    // The host's silence before the sound is not captured, and the view says so: it shows the
    // part of the ring that grains read.
    AmbertideAudioProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);
    ambertide::EngineView::Watch watch (processor.getEngineView());
    AmbertideEngineProbe probe (processor);
    juce::int64 position = 0;

    // Silence from the start writes nothing into the ring. Both the length and the write position
    // stay at 0.
    runSine (processor, position, 100, [] (juce::int64) { return 0.0f; });
    EXPECT_EQ (latest (processor).capturedLength, 0);
    EXPECT_EQ (latest (processor).writePosition, 0);

    runSine (processor, position, 50, [] (juce::int64) { return 0.5f; });
    // The probe's readable length and the snapshot agree on the 50 loud blocks: 25600 samples.
    EXPECT_EQ (probe.readableLength(), 50 * blockSize);
    EXPECT_EQ (latest (processor).capturedLength, 50 * blockSize);
    EXPECT_EQ (latest (processor).writePosition, 50 * blockSize);
}

TEST (EngineView, OverviewFollowsWhatTheRingHolds)
{
    // Watched from the start, or only once the ring has filled (the overview is then
    // rebuilt over the next blocks); in both the ring wraps with quieter audio.
    for (const auto watchedFromStart : { true, false })
    {
        SCOPED_TRACE (watchedFromStart ? "watched from the start" : "watched later");
        AmbertideAudioProcessor processor;
        processor.prepareToPlay (48000.0, blockSize);
        std::optional<ambertide::EngineView::Watch> watch;

        if (watchedFromStart)
            watch.emplace (processor.getEngineView());

        // A first lap loud and varied, then a third of a lap quiet.
        const auto blocksPerLap = ringLength / blockSize + 1;
        juce::int64 position = 0;
        // Amplitude cycles through seven steps from 0.2 to 0.9 by block number. blocksPerLap is
        // one block more than fits in the ring, so this first lap already wraps.
        runSine (processor, position, blocksPerLap, [] (juce::int64 block) { return 0.2f + 0.7f * (float) (block % 7) / 6.0f; });
        // A third of a lap at 0.1 overwrites the start of the loud lap.
        runSine (processor, position, blocksPerLap / 3, [] (juce::int64) { return 0.1f; });

        if (! watchedFromStart)
            watch.emplace (processor.getEngineView());

        // These 40 extra blocks give a Watch created late time to rebuild the whole overview.
        runSine (processor, position, 40, [] (juce::int64) { return 0.1f; });

        AmbertideEngineProbe probe (processor);
        const auto& ring = probe.captureBuffer();
        const auto& overview = processor.getEngineView().overview;
        const auto bucketLength = overview.getBucketLength();

        // The bucket the capture is writing into shows only what it has written so far.
        const auto bucketBeingWritten = probe.captureWritePosition() / bucketLength;

        for (int bucket = 0; bucket < ambertide::RingOverview::numBuckets; ++bucket)
        {
            if (bucket == bucketBeingWritten)
                continue;

            // Both bounds start at 0, so a bucket's expected minimum is never above 0 and its
            // maximum never below 0.
            auto low = 0.0f, high = 0.0f;

            // Both channels are folded into one bucket. jmin clips the last bucket where the ring
            // length is not a multiple of the bucket length.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = bucket * bucketLength; i < juce::jmin (ringLength, (bucket + 1) * bucketLength); ++i)
                {
                    low = juce::jmin (low, ring.getSample (ch, i));
                    high = juce::jmax (high, ring.getSample (ch, i));
                }

            // The overview must hold the exact sample extremes, not approximations.
            ASSERT_EQ (overview.minimum (bucket), low) << "bucket " << bucket;
            ASSERT_EQ (overview.maximum (bucket), high) << "bucket " << bucket;
        }

        // After more than one full lap, the captured length is the whole ring.
        EXPECT_EQ (latest (processor).capturedLength, ringLength);
    }
}

TEST (EngineView, OverviewHoldsStillWhileFrozen)
{
    AmbertideAudioProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);
    ambertide::EngineView::Watch watch (processor.getEngineView());
    juce::int64 position = 0;
    runSine (processor, position, 100, [] (juce::int64) { return 0.5f; });

    // The freeze is engaged, then one block runs before the overview is sampled as the reference.
    setPlain (processor, "FREEZE", 1.0f);
    runSine (processor, position, 1, [] (juce::int64) { return 0.9f; });

    auto& overview = processor.getEngineView().overview;
    std::vector<float> before;
    for (int bucket = 0; bucket < ambertide::RingOverview::numBuckets; ++bucket)
        before.push_back (overview.maximum (bucket));

    // 200 blocks at 0.9, louder than the 0.5 captured before the freeze, must leave every bucket's
    // maximum untouched.
    runSine (processor, position, 200, [] (juce::int64) { return 0.9f; });

    for (int bucket = 0; bucket < ambertide::RingOverview::numBuckets; ++bucket)
        ASSERT_EQ (overview.maximum (bucket), before[(size_t) bucket]) << "bucket " << bucket;
}
