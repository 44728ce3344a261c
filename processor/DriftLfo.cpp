// Drift: a common forward read offset for all grains, moved by an LFO while the cloud plays.
#include "PluginProcessor.h"

void AmbertideAudioProcessor::updateDriftLfo (int numSamples, float rateHz, float depth, int shape)
{
    // The LFO runs for as long as grains sound, so through a release too: stopping it there
    // would glide every sounding grain's read position to a new place within 15 ms, a pitch
    // blip in the tail. Once the cloud has died away it rests at 0.
    const auto cloudPlays = isFrozen || isCloudSounding();

    if (cloudPlays && depth > 0.0f)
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
    else if (! cloudPlays)
    {
        lfoValue = 0.0f;
    }
}

void AmbertideAudioProcessor::updateDriftTarget (float driftAmount, float depth)
{
    const auto position = juce::jlimit (0.0f, 1.0f, driftBase + depth * lfoValue);
    smoothedDrift.setTargetValue ((float) grainLength * driftAmount * position);
}
