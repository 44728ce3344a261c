#pragma once

#include "PluginProcessor.h"

#include <cmath>
#include <cstring>

namespace ambertide::test
{
/** Sets a parameter to a plain value, as a host would (normalised, with notification). */
inline void setPlain (AmbertideAudioProcessor& processor, const char* id, float plainValue)
{
    auto* parameter = processor.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}

inline float plain (AmbertideAudioProcessor& processor, const char* id)
{
    return processor.apvts.getRawParameterValue (id)->load();
}

/** A deterministic test signal: a few partials, different per channel. */
inline float testSignal (int channel, juce::int64 sampleIndex, double sampleRate = 48000.0)
{
    const auto t = (double) sampleIndex / sampleRate;
    const auto f = 220.0 * (channel + 1);
    return (float) (0.5 * std::sin (juce::MathConstants<double>::twoPi * f * t)
                    + 0.25 * std::sin (juce::MathConstants<double>::twoPi * f * 2.51 * t));
}

inline void fillTestSignal (juce::AudioBuffer<float>& buffer, juce::int64 firstSample, double sampleRate = 48000.0)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (ch, i, testSignal (ch, firstSample + i, sampleRate));
}

/** The first sample index at which two buffers differ in any bit on any channel, or -1. */
inline int firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int i = 0; i < a.getNumSamples(); ++i)
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            if (std::memcmp (a.getReadPointer (ch, i), b.getReadPointer (ch, i), sizeof (float)) != 0)
                return i;
    return -1;
}

/** Steps a copy of a smoothed value to its target and counts the steps. */
template <typename Smoothed>
int rampLength (Smoothed value)
{
    int steps = 0;
    while (value.isSmoothing())
    {
        value.getNextValue();
        ++steps;
    }
    return steps;
}

inline void processBlock (AmbertideAudioProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

/** Runs n samples of the test signal in blocks, returning the last block. */
inline juce::AudioBuffer<float> run (AmbertideAudioProcessor& processor, juce::int64& position,
                                     int numSamples, int blockSize = 512, int numChannels = 2)
{
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    for (int done = 0; done < numSamples; done += blockSize)
    {
        buffer.setSize (numChannels, juce::jmin (blockSize, numSamples - done), false, false, true);
        fillTestSignal (buffer, position);
        processBlock (processor, buffer);
        position += buffer.getNumSamples();
    }
    return buffer;
}
} // namespace ambertide::test
