#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace ambertide
{
/** The MIX control: each output sample is wet * wetGain + dry * dryGain, the two products
    rounded on their own and then added, with dryGain = 1 - mix and wetGain = mix, each
    gliding in a straight line to a new setting over 50 ms.

    These are the samples juce::dsp::DryWetMixer gives with its default (linear) rule and
    no wet latency, bit for bit and ramp step for ramp step; this does it in one pass over
    the block, where that mixer scales the wet, copies the dry through a FIFO, scales it
    and adds it in four. The dry samples are kept in a store sized by prepare().
*/
class DryWetMix
{
public:
    DryWetMix();

    /** Sizes the dry store (off the audio thread) and puts both gains at their settings. */
    void prepare (double sampleRate, int maximumBlockSize, int numChannels);

    /** The wet share, from 0 (all dry) to 1 (all wet); the gains glide to it from where they are. */
    void setWetProportion (float proportion);

    /** Keeps a stretch of the input (at most the prepared block size, on at most the prepared
        channels) to be mixed back in by the next mixWet(). */
    void storeDry (const float* const* channels, int startSample, int numSamples, int numChannels);

    /** Mixes the stored dry samples into the same stretch of wet samples, in place. */
    void mixWet (float* const* channels, int startSample, int numSamples, int numChannels);

private:
    void fillGains (int numSamples);

    float wetProportion = 1.0f;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> dryGain, wetGain;
    juce::AudioBuffer<float> dry;
    std::vector<float> dryGains, wetGains; // each sample's gains, while one of them glides

    JUCE_DECLARE_NON_COPYABLE (DryWetMix)
};
} // namespace ambertide
