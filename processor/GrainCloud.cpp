// The grain cloud: geometry, spawning, read positions, the weighted cloud value and retirement.
#include "PluginProcessor.h"

#include <algorithm>
#include <limits>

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

//==============================================================================
namespace
{
constexpr int ringLength = AmbertideAudioProcessor::captureLength;

/** A ring position brought into the ring: the same index as adding the ring length and
    taking the remainder. Read positions are rarely more than one lap out, so that case
    costs a compare and a subtraction instead of a division. */
inline int wrapToRing (int position)
{
    if (position >= ringLength)
        position -= ringLength;
    else if (position < 0)
        position += ringLength;

    if (position >= ringLength || position < 0)
        position = (position % ringLength + ringLength) % ringLength;

    return position;
}

/** The active grains during a run of samples, in slot order, copied out of their slots
    into small arrays; those in use (below the grain count) come first. */
struct Voices
{
    int count = 0;
    int sounding = 0;
    int slot[AmbertideAudioProcessor::maxGrains];
    const float* window[AmbertideAudioProcessor::maxGrains]; // window from the age at the run's start
    int base[AmbertideAudioProcessor::maxGrains];             // start plus own drift offset, in the ring
    float phase[AmbertideAudioProcessor::maxGrains];
    float rate[AmbertideAudioProcessor::maxGrains];

    /** True when, for the next numSamples samples with drift between minDrift and maxDrift,
        no sounding grain reads within reach of the ring's ends: its two read positions are
        then its unwrapped position and the neighbour in its direction of play. A grain moves
        by its rate per sample (below 2, plus rounding), so 3 per sample is a safe reach. */
    bool staysClearOfRingEnds (int numSamples, int minDrift, int maxDrift, bool reverse) const
    {
        for (int v = 0; v < sounding; ++v)
        {
            if (! (rate[v] >= 0.0f && rate[v] <= 2.0f && phase[v] >= 0.0f && phase[v] < 1.0e8f))
                return false;

            const auto first = (int) phase[v];
            const auto last = first + 3 * numSamples;
            const auto lowest = reverse ? minDrift + base[v] - last - 1 : first + minDrift + base[v];
            const auto highest = reverse ? maxDrift + base[v] - first : last + maxDrift + base[v] + 1;

            if (lowest < 0 || highest >= ringLength)
                return false;
        }

        return true;
    }
};

/** One sample of the cloud on Channels neighbouring channels: each sounding grain's sample,
    interpolated between its two ring positions and weighted by its window, summed in slot
    order; the cloud is that sum over the sum of the weights. The read positions are worked
    out once for all the channels. */
template <int Channels, bool Reverse, bool MayWrap>
void cloudSample (const Voices& voices, int runAge, int driftSamples, const float* const* ring, float* cloud)
{
    constexpr auto maxGrains = AmbertideAudioProcessor::maxGrains;
    int first[maxGrains], second[maxGrains];
    float fraction[maxGrains];

    // Where each grain reads: a loop of its own, simple enough to run several grains at once.
    for (int v = 0; v < voices.sounding; ++v)
    {
        const auto wholePhase = (int) voices.phase[v];
        fraction[v] = voices.phase[v] - (float) wholePhase;
        first[v] = Reverse ? driftSamples + voices.base[v] - wholePhase
                           : wholePhase + driftSamples + voices.base[v];
    }

    if constexpr (MayWrap)
    {
        for (int v = 0; v < voices.sounding; ++v)
        {
            first[v] = wrapToRing (first[v]);
            second[v] = wrapToRing (Reverse ? first[v] - 1 : first[v] + 1);
        }
    }

    static_assert (Channels == 1 || Channels == 2);
    float sum[2] = {};
    auto weightSum = 0.0f;

    for (int v = 0; v < voices.sounding; ++v)
    {
        const auto weight = voices.window[v][runAge];
        weightSum += weight;

        const auto a = first[v];
        const auto b = MayWrap ? second[v] : (Reverse ? a - 1 : a + 1);

        for (int channel = 0; channel < Channels; ++channel)
        {
            const auto sampleA = ring[channel][a];
            const auto sampleB = ring[channel][b];
            sum[channel] += (sampleA + (sampleB - sampleA) * fraction[v]) * weight;
        }
    }

    for (int channel = 0; channel < Channels; ++channel)
        cloud[channel] = weightSum > 1.0e-6f ? sum[channel] / weightSum : 0.0f;
}

template <int Channels>
void cloudSample (bool reverse, bool mayWrap, const Voices& voices, int runAge, int driftSamples,
                  const float* const* ring, float* cloud)
{
    if (reverse)
        mayWrap ? cloudSample<Channels, true, true> (voices, runAge, driftSamples, ring, cloud)
                : cloudSample<Channels, true, false> (voices, runAge, driftSamples, ring, cloud);
    else
        mayWrap ? cloudSample<Channels, false, true> (voices, runAge, driftSamples, ring, cloud)
                : cloudSample<Channels, false, false> (voices, runAge, driftSamples, ring, cloud);
}
} // namespace

bool AmbertideAudioProcessor::isCloudSilent() const
{
    if (freezeGain.isSmoothing() || freezeGain.getTargetValue() > 0.001f)
        return false;

    for (const auto& grain : grains)
        if (grain.active)
            return false;

    return true;
}

int AmbertideAudioProcessor::samplesUntilNextRetirement() const
{
    auto samples = std::numeric_limits<int>::max();

    for (const auto& grain : grains)
        if (grain.active)
            samples = juce::jmin (samples, juce::jmax (1, grainLength - grain.age));

    return samples;
}

void AmbertideAudioProcessor::retireFinishedGrains (int numChannels, bool reverse)
{
    // In slot order: when several grains end on the same sample, the highest slot's tail is kept.
    for (auto& grain : grains)
    {
        if (grain.active && grain.age >= grainLength)
        {
            captureSpliceTail (grain, numChannels, reverse);
            grain.active = false;
        }
    }
}

void AmbertideAudioProcessor::renderRun (float* const* channelData, int startSample, int numSamples,
                                         int numChannels, bool reverse)
{
    Voices voices;

    for (int slot = 0; slot < maxGrains; ++slot)
    {
        const auto& grain = grains[(size_t) slot];

        if (! grain.active)
            continue;

        const auto v = voices.count++;
        voices.slot[v] = slot;
        voices.window[v] = grainWindow.data() + grain.age;
        voices.base[v] = wrapToRing (grain.startPosition + grain.driftOffset);
        voices.phase[v] = grain.phase;
        voices.rate[v] = grain.rate;

        if (slot < grainCount)
            voices.sounding = voices.count;
    }

    auto* const* ring = captureBuffer.getArrayOfWritePointers();

    // A few dozen samples at a time: their drift and gain first, then the samples.
    constexpr int chunkLength = 32;
    int drift[chunkLength];
    float gain[chunkLength];

    for (int chunkStart = 0; chunkStart < numSamples; chunkStart += chunkLength)
    {
        const auto chunkSamples = juce::jmin (chunkLength, numSamples - chunkStart);

        for (int k = 0; k < chunkSamples; ++k)
        {
            drift[k] = (int) smoothedDrift.getNextValue();
            gain[k] = freezeGain.getNextValue();
        }

        const auto driftRange = std::minmax_element (drift, drift + chunkSamples);
        const auto mayWrap = ! voices.staysClearOfRingEnds (chunkSamples, *driftRange.first, *driftRange.second, reverse);

        for (int k = 0; k < chunkSamples; ++k)
        {
            const auto runAge = chunkStart + k;
            const auto i = startSample + runAge;

            if (! isFrozen)
                for (int channel = 0; channel < numChannels; ++channel)
                    ring[channel][captureWritePosition] = channelData[channel][i];

            // Not frozen and faded out: the output stays the input.
            if (isFrozen || gain[k] > 0.001f)
            {
                // Channels two at a time (the positions are shared), then a last odd one.
                for (int channel = 0; channel < numChannels; channel += 2)
                {
                    float cloud[2];
                    const auto pair = numChannels - channel >= 2;

                    if (pair)
                        cloudSample<2> (reverse, mayWrap, voices, runAge, drift[k], ring + channel, cloud);
                    else
                        cloudSample<1> (reverse, mayWrap, voices, runAge, drift[k], ring + channel, cloud);

                    for (int c = 0; c < (pair ? 2 : 1); ++c)
                    {
                        auto& sample = channelData[channel + c][i];
                        sample = sample * (1.0f - gain[k]) + cloud[c] * gain[k];
                    }
                }
            }

            for (int v = 0; v < voices.count; ++v)
                voices.phase[v] += voices.rate[v];

            if (! isFrozen)
                captureWritePosition = captureWritePosition == ringLength - 1 ? 0 : captureWritePosition + 1;
        }
    }

    for (int v = 0; v < voices.count; ++v)
    {
        auto& grain = grains[(size_t) voices.slot[v]];
        grain.age += numSamples;
        grain.phase = voices.phase[v];
    }
}
