// The grain cloud: geometry, spawning, read positions, the weighted cloud value and retirement.
#include "PluginProcessor.h"

void AmbertideAudioProcessor::silenceGrains()
{
    grains.fill (Grain {});
}

void AmbertideAudioProcessor::fillGrainWindow()
{
    // Periodic Hann window, computed in double precision.
    for (int i = 0; i < grainLength; ++i)
        grainWindow[(size_t) i] = (float) ((1.0 - std::cos (juce::MathConstants<double>::twoPi
                                                             * ((double) i / grainLength)))
                                           * 0.5);
}

void AmbertideAudioProcessor::applyGrainGeometry (float grainSizeMs, int newGrainCount)
{
    appliedGrainSizeMs = grainSizeMs;
    appliedGrainCount = newGrainCount;
    grainCount = juce::jlimit (2, maxGrains, newGrainCount);

    grainLength = juce::jlimit (1, grainWindowCapacity,
                                (int) ((double) grainSizeMs * currentSampleRate / 1000.0));
    baseSpawnInterval = spawnInterval = grainLength / grainCount;
    fillGrainWindow();

    // Grains that no longer fit the new geometry stop at once.
    for (int slot = 0; slot < maxGrains; ++slot)
    {
        auto& grain = grains[(size_t) slot];

        if (grain.active && (grain.age >= grainLength || slot >= grainCount))
            grain.active = false;
    }

    if (nextGrainSlot >= grainCount)
        nextGrainSlot = 0;
}

void AmbertideAudioProcessor::spawnGrain (int numChannels, bool reverse, float detuneDepth, float driftAmount)
{
    auto& grain = grains[(size_t) nextGrainSlot];
    grain.active = true;
    grain.age = 0;

    const auto nominalStart = nominalGrainStart (reverse);
    grain.startPosition = hasSpliceTail
                              ? (nominalStart + captureLength + findSpliceOffset (nominalStart, numChannels, reverse))
                                    % captureLength
                              : nominalStart;

    // Three draws, always in this order: offset, rate, next interval.
    grain.driftOffset = (int) (random.nextFloat() * ((float) grainLength * driftAmount));
    grain.rate = (2.0f * random.nextFloat() - 1.0f) * detuneDepth + 1.0f;
    grain.phase = 0.0f;

    nextGrainSlot = (nextGrainSlot + 1) % grainCount;
    spawnCounter = 0;

    const auto jitter = (int) ((float) baseSpawnInterval * (2.0f * random.nextFloat() - 1.0f) * 0.3f);
    spawnInterval = juce::jmax (baseSpawnInterval / 2, baseSpawnInterval + jitter);
}

void AmbertideAudioProcessor::updateGrainReadPositions (int driftSamples, bool reverse)
{
    for (int slot = 0; slot < grainCount; ++slot)
    {
        const auto& grain = grains[(size_t) slot];

        if (! grain.active)
            continue;

        const auto wholePhase = (int) grain.phase;
        const auto offset = driftSamples + grain.startPosition + grain.driftOffset;

        grainWeights[(size_t) slot] = grainWindow[(size_t) grain.age];
        grainReadFraction[(size_t) slot] = grain.phase - (float) wholePhase;

        if (reverse)
        {
            const auto a = (2 * captureLength - wholePhase + offset) % captureLength;
            grainReadIndexA[(size_t) slot] = a;
            grainReadIndexB[(size_t) slot] = (a + captureLength - 1) % captureLength;
        }
        else
        {
            const auto a = (wholePhase + captureLength + offset) % captureLength;
            grainReadIndexA[(size_t) slot] = a;
            grainReadIndexB[(size_t) slot] = (a + 1) % captureLength;
        }
    }
}

float AmbertideAudioProcessor::cloudValue (int channel) const
{
    const auto* ring = captureBuffer.getReadPointer (channel);
    auto sum = 0.0f;
    auto weightSum = 0.0f;

    for (int slot = 0; slot < grainCount; ++slot)
    {
        if (! grains[(size_t) slot].active)
            continue;

        const auto a = ring[grainReadIndexA[(size_t) slot]];
        const auto b = ring[grainReadIndexB[(size_t) slot]];
        const auto weight = grainWeights[(size_t) slot];

        sum += (a + (b - a) * grainReadFraction[(size_t) slot]) * weight;
        weightSum += weight;
    }

    // A window-weighted average: its level does not depend on how many grains overlap.
    return weightSum > 1.0e-6f ? sum / weightSum : 0.0f;
}

void AmbertideAudioProcessor::advanceGrains (int numChannels, bool reverse)
{
    for (auto& grain : grains)
    {
        if (! grain.active)
            continue;

        ++grain.age;
        grain.phase += grain.rate;

        if (grain.age >= grainLength)
        {
            captureSpliceTail (grain, numChannels, reverse);
            grain.active = false;
        }
    }
}
