// Freeze engage and release: the crossfade between live input and grain cloud.
#include "PluginProcessor.h"

int AmbertideAudioProcessor::readableLength() const
{
    // Until the write head has gone once all round, the ring beyond it has never been
    // written: grains read only what has been captured, and wrap within it.
    return ringFilled ? captureLength : captureWritePosition;
}

int AmbertideAudioProcessor::nominalGrainStart (bool reverse) const
{
    const auto length = readableLength();

    if (length == 0)
        return 0;

    // Forward grains replay the last grainLength samples captured; reversed ones
    // start at the newest sample and run backwards.
    const auto start = reverse ? captureWritePosition - 1 : captureWritePosition - grainLength;
    return (start % length + length) % length;
}

bool AmbertideAudioProcessor::isCloudSounding() const
{
    for (int slot = 0; slot < grainCount; ++slot)
        if (grains[(size_t) slot].active)
            return true;

    return false;
}

void AmbertideAudioProcessor::engageFreeze (bool reverse)
{
    // The cloud fades in over 50 ms from wherever a release has got to: from 0 after a
    // complete release, from part way when the release is still fading.
    const auto gainNow = freezeGain.getCurrentValue();
    freezeGain.reset (currentSampleRate, 0.05);
    freezeGain.setCurrentAndTargetValue (gainNow);
    freezeGain.setTargetValue (1.0f);

    if (gainNow > 0.0f && isCloudSounding())
    {
        // Caught while it fades out: the grains still sounding go on (cutting them would
        // click), and new grains join them from the newest capture, the first at once.
        spawnCounter = spawnInterval;
        return;
    }

    // A new cloud. If the input is still coming back from a release, the cloud would enter
    // at the part-way gain in one step, so it comes in from silence over the 50 ms instead.
    cloudEntryGain.setCurrentAndTargetValue (gainNow > 0.0f ? 0.0f : 1.0f);
    cloudEntryGain.setTargetValue (1.0f);

    hasSpliceTail = false; // never align to a grain of an earlier freeze
    driftBase = random.nextFloat();

    // The first grain starts at once, unaligned and without random variation; with
    // nothing captured yet there is nothing to play, and the freeze is silent.
    const auto length = readableLength();
    grains[0] = { 0, nominalGrainStart (reverse), 0, 1.0f, 0.0f, length > 0, length };

    for (size_t slot = 1; slot < grains.size(); ++slot)
        grains[slot].active = false;

    nextGrainSlot = 1;
    spawnCounter = 0;
    spawnInterval = baseSpawnInterval;
}

void AmbertideAudioProcessor::releaseFreeze()
{
    // The cloud fades out over one grain plus 50 ms, so the sounding grains can finish;
    // from wherever an engage fade has got to.
    const auto gainNow = freezeGain.getCurrentValue();
    freezeGain.reset (currentSampleRate, grainLength / (float) currentSampleRate + 0.05);
    freezeGain.setCurrentAndTargetValue (gainNow);
    freezeGain.setTargetValue (0.0f);
}
