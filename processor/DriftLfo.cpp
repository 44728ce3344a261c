// Drift: a common forward read offset for all grains, moved by an LFO while frozen.
#include "PluginProcessor.h"

void AmbertideAudioProcessor::updateDriftLfo (int numSamples, float rateHz, float depth, int shape)
{
    if (isFrozen && depth > 0.0f)
    {
        lfoPhase += (float) numSamples * rateHz / (float) currentSampleRate;

        if (lfoPhase >= 1.0f)
        {
            lfoPhase -= std::floor (lfoPhase);
            lfoHeldValue = 2.0f * random.nextFloat() - 1.0f; // drawn at every wrap, whatever the shape
        }

        switch (shape)
        {
            case 0:  lfoValue = std::sin (lfoPhase * juce::MathConstants<float>::twoPi); break;
            case 1:  lfoValue = std::abs (lfoPhase - 0.5f) * 4.0f - 1.0f; break;
            case 2:  lfoValue = lfoHeldValue; break;
            default: lfoValue = 0.0f; break;
        }
    }
    else if (! isFrozen)
    {
        lfoValue = 0.0f;
    }
}

void AmbertideAudioProcessor::updateDriftTarget (float driftAmount, float depth)
{
    const auto position = juce::jlimit (0.0f, 1.0f, driftBase + depth * lfoValue);
    smoothedDrift.setTargetValue ((float) grainLength * driftAmount * position);
}
