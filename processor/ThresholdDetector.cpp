// Threshold mode: freeze while the input's RMS level sits below the threshold.
#include "PluginProcessor.h"

void AmbertideAudioProcessor::updateThresholdState (const juce::AudioBuffer<float>& buffer, int startSample,
                                                    int numChannels, int numSamples, float thresholdDb)
{
    // One entry per sample: the mean square over the channels, so that the ring always
    // spans the last 20 ms of every channel, however long the blocks are.
    if (numChannels > 0 && numSamples > 0)
    {
        const auto* const* input = buffer.getArrayOfReadPointers();

        for (int i = startSample; i < startSample + numSamples; ++i)
        {
            auto sum = 0.0f;

            for (int channel = 0; channel < numChannels; ++channel)
                sum += input[channel][i] * input[channel][i];

            levelHistory[(size_t) levelHistoryPosition] = sum / (float) numChannels;
            levelHistoryPosition = (levelHistoryPosition + 1) % levelHistoryLength;
        }
    }

    auto sum = 0.0f;
    for (auto squared : levelHistory)
        sum += squared;

    const auto mean = sum / (float) levelHistoryLength;
    inputLevelDb = 20.0f * std::log10 (std::sqrt (mean) + 1.0e-6f); // silence reads -120 dB

    // 3 dB of hysteresis; both comparisons strict.
    if (thresholdState == 0 && thresholdDb > inputLevelDb)
        thresholdState = 1;
    else if (thresholdState == 1 && inputLevelDb > thresholdDb + 3.0f)
        thresholdState = 0;
}
