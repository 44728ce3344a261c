// What the ring has captured, and freeze engage and release: the crossfade between
// live input and grain cloud.
#include "PluginProcessor.h"

int AmbertideAudioProcessor::readableLength() const
{
    // A capture starts at index 0. Until the write head has gone once all round, the ring
    // beyond it holds nothing of this capture: grains read only what has been captured,
    // and wrap within it.
    return ringFilled ? captureLength : captureWritePosition;
}

//==============================================================================
// Hosts run a plug-in on digital silence before playback or an export starts (pre-roll),
// and many also while the transport stands still. Recorded as if it were audio, that
// silence would come back as holes in a frozen texture. So silence that the ring holds
// before any sound is not captured: while the ring holds nothing but exact zeros (since
// preparation, or after a silent stretch as long as the ring), exact zeros leave the
// capture empty, and the first sample that is not zero starts it again at index 0.

static bool isSilentSample (const float* const* channels, int numChannels, int index)
{
    for (int channel = 0; channel < numChannels; ++channel)
        if (! juce::exactlyEqual (channels[channel][index], 0.0f))
            return false;

    return true;
}

bool AmbertideAudioProcessor::holdsOnlySilence() const
{
    return ! ringFilled && captureWritePosition == 0;
}

void AmbertideAudioProcessor::forgetCapture()
{
    captureWritePosition = 0;
    ringFilled = false;
}

// Called before a stretch is captured, while the buffer still holds its input. Looks only
// at the silence at the stretch's ends, so sound costs a sample's look at each end.
AmbertideAudioProcessor::CaptureStretch AmbertideAudioProcessor::prepareCapture (const juce::AudioBuffer<float>& buffer,
                                                                                  int startSample, int numSamples, int numChannels)
{
    const auto* const* input = buffer.getArrayOfReadPointers();
    CaptureStretch stretch;

    while (stretch.leadingSilence < numSamples && isSilentSample (input, numChannels, startSample + stretch.leadingSilence))
        ++stretch.leadingSilence;

    stretch.startsAfresh = holdsOnlySilence() || capturedSilence + stretch.leadingSilence >= captureLength;

    if (stretch.leadingSilence == numSamples)
    {
        stretch.trailingSilence = numSamples;
        return stretch;
    }

    while (isSilentSample (input, numChannels, startSample + numSamples - 1 - stretch.trailingSilence))
        ++stretch.trailingSilence;

    // The silence before the first sound is written just before the ring's end, outside
    // what grains read, so that the sound itself lands at index 0.
    if (stretch.startsAfresh)
        captureWritePosition = (captureLength - stretch.leadingSilence % captureLength) % captureLength;

    return stretch;
}

// Called once the stretch has been captured.
void AmbertideAudioProcessor::finishCapture (const CaptureStretch& stretch, int numSamples)
{
    if (stretch.leadingSilence == numSamples)
    {
        capturedSilence = juce::jmin (captureLength, capturedSilence + numSamples);

        if (stretch.startsAfresh)
            forgetCapture();

        return;
    }

    if (stretch.startsAfresh)
        ringFilled = numSamples - stretch.leadingSilence >= captureLength;

    capturedSilence = juce::jmin (captureLength, stretch.trailingSilence);

    if (capturedSilence == captureLength)
        forgetCapture();
}

//==============================================================================
// The ring's seam at the write head. Frozen, the newest sample lies next to the oldest one
// (or, until the ring has been filled, next to the first one captured, where reads wrap),
// and after a release the capture joins audio from after the freeze to audio from before
// it: steps that every grain reading across the head would play as a click. So when
// freeze engages, the newest samples fade out and the ones that follow in reading order
// fade in, a few milliseconds each; after a release the first samples captured fade in.
// A grain reading across the seam then dips for a moment instead of stepping.

static float seamGain (int step, int fadeLength)
{
    return (float) step / (float) (fadeLength + 1);
}

void AmbertideAudioProcessor::softenRingSeam()
{
    const auto available = readableLength();
    const auto count = juce::jmin (seamFadeLength, available / 2);
    const auto followingStart = ringFilled ? captureWritePosition : 0;

    for (int channel = 0; channel < captureBuffer.getNumChannels(); ++channel)
    {
        auto* ring = captureBuffer.getWritePointer (channel);

        for (int k = 1; k <= count; ++k)
        {
            ring[(captureWritePosition - k + captureLength) % captureLength] *= seamGain (k, seamFadeLength);
            ring[(followingStart + k - 1) % captureLength] *= seamGain (k, seamFadeLength);
        }
    }
}

void AmbertideAudioProcessor::fadeInAfterSeam (int start, int numSamples, int numChannels)
{
    const auto count = juce::jmin (numSamples, seamFadeLength - seamFadeInDone);

    for (int channel = 0; count > 0 && channel < numChannels; ++channel)
    {
        auto* ring = captureBuffer.getWritePointer (channel);

        for (int k = 0; k < count; ++k)
            ring[(start + k) % captureLength] *= seamGain (seamFadeInDone + k + 1, seamFadeLength);
    }

    seamFadeInDone += juce::jmax (0, count);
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

// Samples until the last sounding grain ends: 0 when none sounds.
int AmbertideAudioProcessor::remainingCloudLife() const
{
    auto life = 0;

    for (int slot = 0; slot < grainCount; ++slot)
        if (grains[(size_t) slot].active)
            life = juce::jmax (life, grainLength - grains[(size_t) slot].age);

    return life;
}

void AmbertideAudioProcessor::engageFreeze (bool reverse)
{
    softenRingSeam();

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

        // Caught in the cloud's own fade-out at the end of a release: it comes back up over
        // 50 ms from where that fade has got to.
        const auto fadeNow = (float) remainingCloudLife() / (float) cloudFadeOutLength;

        if (fadeNow < 1.0f)
        {
            cloudEntryGain.setCurrentAndTargetValue (cloudEntryGain.getCurrentValue() * fadeNow);
            cloudEntryGain.setTargetValue (1.0f);
        }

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

    // The audio captured from now on joins what the freeze held: its first samples fade in.
    seamFadeInDone = readableLength() > 0 ? 0 : seamFadeLength;

    // Left alone, the last grain would sound at full level to its end (the cloud is its
    // grains' weighted mean, whatever their windows) and stop there with a click while the
    // freeze gain still lets it through; so the cloud fades out over its last samples.
    cloudFadeOutLength = juce::jlimit (1, juce::jmax (1, (int) (0.05 * currentSampleRate)), remainingCloudLife());
}
