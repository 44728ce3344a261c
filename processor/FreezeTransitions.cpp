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

void AmbertideAudioProcessor::engageFreeze (bool reverse)
{
    // reset() first completes any ramp still running, then the cloud fades in over 50 ms.
    freezeGain.reset (currentSampleRate, 0.05);
    freezeGain.setTargetValue (1.0f);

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
    // The cloud fades out over one grain plus 50 ms, so the sounding grains can finish.
    freezeGain.reset (currentSampleRate, grainLength / (float) currentSampleRate + 0.05);
    freezeGain.setTargetValue (0.0f);
}
