// The live view: the ring overview kept while an editor watches, and the snapshot
// published at the end of each block.
#include "PluginProcessor.h"

namespace ambertide
{

// Zeroes every bucket's low and high; the audio thread calls it through resetEngineView().
void RingOverview::clear() noexcept
{
    for (int bucket = 0; bucket < numBuckets; ++bucket)
    {
        lows[(size_t) bucket].store (0.0f, std::memory_order_relaxed);
        highs[(size_t) bucket].store (0.0f, std::memory_order_relaxed);
    }
}

void RingOverview::updateBucket (const float* const* ring, int numChannels, int start, int count, bool replace) noexcept
{
    // The caller keeps the stretch inside one bucket, so its first sample names the bucket.
    // Starting a replaced bucket from 0 means its range always includes 0.
    const auto bucket = start / bucketLength;
    auto low = replace ? 0.0f : minimum (bucket);
    auto high = replace ? 0.0f : maximum (bucket);

    // With count 0 no channel is read, so a replaced bucket is stored as 0 to 0.
    for (int channel = 0; channel < numChannels && count > 0; ++channel)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (ring[channel] + start, count);
        low = juce::jmin (low, range.getStart());
        high = juce::jmax (high, range.getEnd());
    }

    lows[(size_t) bucket].store (low, std::memory_order_relaxed);
    highs[(size_t) bucket].store (high, std::memory_order_relaxed);
}

void RingOverview::noteWritten (const float* const* ring, int numChannels, int start, int count) noexcept
{
    // Clamping to one lap stops the loop from going around the ring more than once.
    count = juce::jmin (count, ringLength);

    while (count > 0)
    {
        const auto offsetInBucket = start % bucketLength;
        // Each stretch ends at the nearest of: the samples left, the bucket's end, or the ring's
        // end. Example with ringLength 1000 (bucketLength 2): start 999, count 3 gives 1 sample in
        // bucket 499, then 2 from index 0 in bucket 0, which is replaced.
        const auto length = juce::jmin (count, bucketLength - offsetInBucket, ringLength - start);

        updateBucket (ring, numChannels, start, length, offsetInBucket == 0);

        count -= length;
        // Reaching the ring's end wraps the next stretch to index 0.
        start = start + length == ringLength ? 0 : start + length;
    }
}

void RingOverview::rebuildBucket (const float* const* ring, int numChannels, int bucket, int writePosition) noexcept
{
    const auto start = bucket * bucketLength;
    // The last used bucket may be shorter than bucketLength.
    auto length = juce::jmin (bucketLength, ringLength - start);

    // The bucket being written holds the newest samples up to the write position and
    // the oldest after it; like one written from its start, it keeps only the newest.
    if (writePosition >= start && writePosition < start + length)
        length = writePosition - start;

    updateBucket (ring, numChannels, start, length, true);
}

} // namespace ambertide

//==============================================================================
void AmbertideAudioProcessor::resetEngineView()
{
    // Clearing both flags makes the next watched block start a full rebuild from bucket 0.
    auto& view = engineView;
    view.overview.clear();
    view.following = false;
    view.overviewCurrent = false;
    view.nextBucketToRebuild = 0;
}

void AmbertideAudioProcessor::noteCaptured (int start, int numSamples, int numChannels)
{
    auto& view = engineView;

    // While not following, captured samples leave the overview alone; publishEngineView() rebuilds
    // it later.
    if (view.following)
        view.overview.noteWritten (captureBuffer.getArrayOfReadPointers(), numChannels, start, numSamples);
}

void AmbertideAudioProcessor::publishEngineView (int numChannels)
{
    auto& view = engineView;

    if (! view.isWatched())
    {
        // Dropping both flags here is what restarts the rebuild once someone watches again.
        view.following = view.overviewCurrent = false;
        return;
    }

    // An overview left alone while nobody watched is brought up to date a few buckets per block.
    if (! view.overviewCurrent)
    {
        // On the first watched block the rebuild starts over. Later blocks continue where the last
        // one stopped, while noteCaptured keeps the buckets already rebuilt up to date.
        if (! view.following)
            view.nextBucketToRebuild = 0;

        constexpr int bucketsPerBlock = 16;
        // At 16 buckets a block, all 512 buckets are rebuilt within 32 blocks.
        const auto end = juce::jmin (ambertide::RingOverview::numBuckets, view.nextBucketToRebuild + bucketsPerBlock);

        for (auto bucket = view.nextBucketToRebuild; bucket < end; ++bucket)
            view.overview.rebuildBucket (captureBuffer.getArrayOfReadPointers(), numChannels, bucket, captureWritePosition);

        view.nextBucketToRebuild = end;
        view.overviewCurrent = end == ambertide::RingOverview::numBuckets;
    }

    view.following = true;

    // The back slot is filled in full before publish() hands it to the message thread.
    auto& snapshot = view.exchange.back();
    snapshot.blockCount = ++view.blockCount;
    snapshot.frozen = isFrozen;
    snapshot.automatic = parameters.mode.getIndex() != 0;
    snapshot.fadeGain = freezeGain.getCurrentValue();
    snapshot.inputLevelDb = inputLevelDb;
    snapshot.thresholdDb = parameters.threshold.get();
    snapshot.writePosition = captureWritePosition;
    snapshot.capturedLength = readableLength(); // what the grains read

    const auto reverse = parameters.reverse.get();
    const auto drift = (int) smoothedDrift.getCurrentValue();
    // Handles negative positions. With captureLength 1000, -5 gives -5 + 1000 = 995.
    auto wrap = [] (int position) { return (position % captureLength + captureLength) % captureLength; };
    auto count = 0;

    for (int slot = 0; slot < grainCount; ++slot)
    {
        const auto& grain = grains[(size_t) slot];

        if (! grain.active)
            continue;

        const auto base = wrap (grain.startPosition + grain.driftOffset);
        const auto travelled = (int) grain.phase;

        auto& grainView = snapshot.grains[(size_t) count++];
        grainView.position = wrap (reverse ? drift + base - travelled : base + drift + travelled);
        // Clamping the age keeps the window lookup inside grainWindow.
        grainView.weight = grainWindow[(size_t) juce::jlimit (0, grainLength - 1, grain.age)];
        grainView.reverse = reverse;
        grainView.slot = slot;
    }

    snapshot.numGrains = count;
    view.exchange.publish();
}
