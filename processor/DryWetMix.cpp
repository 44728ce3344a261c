#include "DryWetMix.h"
#include "PluginProcessor.h" // the processor's vector support, asked at run time

namespace
{
constexpr double glideSeconds = 0.05;

// Plain loops, which the compiler works out several samples at a time; every lane forms
// the same two products and their sum as one sample at a time would (no fused
// multiply-add in this code).
inline void mixSteady (float* out, const float* dry, int numSamples, float wetGain, float dryGain)
{
    for (int i = 0; i < numSamples; ++i)
        out[i] = out[i] * wetGain + dry[i] * dryGain;
}

inline void mixGliding (float* out, const float* dry, int numSamples, const float* wetGains, const float* dryGains)
{
    for (int i = 0; i < numSamples; ++i)
        out[i] = out[i] * wetGains[i] + dry[i] * dryGains[i];
}

#if AMBERTIDE_AVX2
// The same loops, eight samples to a vector where the processor has AVX2.
__attribute__ ((target ("avx2"))) void mixSteadyAvx2 (float* out, const float* dry, int numSamples, float wetGain, float dryGain)
{
    mixSteady (out, dry, numSamples, wetGain, dryGain);
}

__attribute__ ((target ("avx2"))) void mixGlidingAvx2 (float* out, const float* dry, int numSamples,
                                                      const float* wetGains, const float* dryGains)
{
    mixGliding (out, dry, numSamples, wetGains, dryGains);
}
#endif
} // namespace

namespace ambertide
{
DryWetMix::DryWetMix()
{
    // All wet until told otherwise: with no glide length yet the gains take it at once.
    setWetProportion (1.0f);
    dryGain.reset (44100.0, glideSeconds);
    wetGain.reset (44100.0, glideSeconds);
}

void DryWetMix::prepare (double sampleRate, int maximumBlockSize, int numChannels)
{
    const auto capacity = juce::jmax (1, maximumBlockSize);
    dry.setSize (juce::jmax (0, numChannels), capacity);
    dry.clear();
    dryGains.assign ((size_t) capacity, 0.0f);
    wetGains.assign ((size_t) capacity, 0.0f);

    // Both gains stand at the current setting; a later change glides over 50 ms.
    dryGain.reset (sampleRate, glideSeconds);
    wetGain.reset (sampleRate, glideSeconds);
}

void DryWetMix::setWetProportion (float proportion)
{
    jassert (proportion >= 0.0f && proportion <= 1.0f);
    wetProportion = juce::jlimit (0.0f, 1.0f, proportion);
    dryGain.setTargetValue (1.0f - wetProportion);
    wetGain.setTargetValue (wetProportion);
}

void DryWetMix::storeDry (const float* const* channels, int startSample, int numSamples, int numChannels)
{
    jassert (numChannels <= dry.getNumChannels() && numSamples <= dry.getNumSamples());

    for (int channel = 0; channel < numChannels; ++channel)
        std::copy_n (channels[channel] + startSample, numSamples, dry.getWritePointer (channel));
}

// A gain at rest gives its setting on every sample; a gliding one moves on sample by sample.
void DryWetMix::fillGains (int numSamples)
{
    for (int i = 0; i < numSamples; ++i)
    {
        wetGains[(size_t) i] = wetGain.getNextValue();
        dryGains[(size_t) i] = dryGain.getNextValue();
    }
}

void DryWetMix::mixWet (float* const* channels, int startSample, int numSamples, int numChannels)
{
    jassert (numChannels <= dry.getNumChannels() && numSamples <= dry.getNumSamples());
    const auto gliding = dryGain.isSmoothing() || wetGain.isSmoothing();

    if (gliding)
        fillGains (numSamples);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* out = channels[channel] + startSample;
        const auto* drySamples = dry.getReadPointer (channel);

       #if AMBERTIDE_AVX2
        if (ambertide::useAvx2())
        {
            if (gliding)
                mixGlidingAvx2 (out, drySamples, numSamples, wetGains.data(), dryGains.data());
            else
                mixSteadyAvx2 (out, drySamples, numSamples, wetGain.getTargetValue(), dryGain.getTargetValue());

            continue;
        }
       #endif

        if (gliding)
            mixGliding (out, drySamples, numSamples, wetGains.data(), dryGains.data());
        else
            mixSteady (out, drySamples, numSamples, wetGain.getTargetValue(), dryGain.getTargetValue());
    }
}
} // namespace ambertide
