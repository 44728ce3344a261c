// Splice alignment: each new grain starts where its opening best matches the end
// of the grain that retired last.
#include "PluginProcessor.h"

float AmbertideAudioProcessor::channelAverage (int index, int numChannels) const
{
    auto sum = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
        sum += captureBuffer.getSample (channel, index);

    return sum / (float) numChannels;
}

void AmbertideAudioProcessor::captureSpliceTail (const Grain& grain, int numChannels, bool reverse)
{
    // Where the grain would have ended without drift.
    const auto wholePhase = (int) grain.phase;
    const auto end = reverse ? (2 * captureLength - wholePhase + grain.startPosition) % captureLength
                             : (wholePhase + grain.startPosition) % captureLength;

    // The last samples it played, in playing order.
    for (int k = 0; k < spliceLength; ++k)
    {
        const auto index = reverse ? (end + spliceLength - k + captureLength) % captureLength
                                   : (end - spliceLength + k + captureLength) % captureLength;
        spliceTail[(size_t) k] = channelAverage (index, numChannels);
    }

    hasSpliceTail = true;
}

int AmbertideAudioProcessor::findSpliceOffset (int nominalStart, int numChannels, bool reverse) const
{
    const auto quarterGrain = grainLength / 4;

    auto tailEnergy = 0.0f;
    for (auto sample : spliceTail)
        tailEnergy += sample * sample;

    auto best = -1.0f;
    auto bestOffset = 0;

    for (int offset = -quarterGrain; offset <= quarterGrain; offset += 4)
    {
        const auto candidateStart = (nominalStart + captureLength + offset) % captureLength;
        auto candidateEnergy = 0.0f;
        auto crossProduct = 0.0f;

        for (int k = 0; k < spliceLength; ++k)
        {
            const auto index = reverse ? (candidateStart + captureLength - k) % captureLength
                                       : (candidateStart + k) % captureLength;
            const auto v = channelAverage (index, numChannels);
            candidateEnergy += v * v;
            crossProduct += v * spliceTail[(size_t) k];
        }

        const auto norm = std::sqrt (tailEnergy * candidateEnergy);
        const auto correlation = norm > 1.0e-6f ? crossProduct / norm : 0.0f;

        if (correlation > best) // ties keep the earlier offset
        {
            best = correlation;
            bestOffset = offset;
        }
    }

    return bestOffset;
}
