#pragma once

// The situations the benchmarks measure, shared by the Google Benchmark cases
// and the plain profiling run (for callgrind).
#include "PluginProcessor.h"

#include <cmath>
#include <memory>

namespace ambertide::bench
{
constexpr double sampleRate = 48000.0;
constexpr int numChannels = 2;

enum class Scenario
{
    capturing,    // freeze off: the input is recorded and passed on
    frozenDefault, // frozen with every other parameter at its default
    frozenWorst   // frozen with the most expensive settings
};

constexpr Scenario allScenarios[] { Scenario::capturing, Scenario::frozenDefault, Scenario::frozenWorst };

inline const char* nameOf (Scenario s)
{
    switch (s)
    {
        case Scenario::capturing:     return "capturing";
        case Scenario::frozenDefault: return "frozen-default";
        case Scenario::frozenWorst:   return "frozen-worst";
    }
    return "?";
}

inline void setPlain (AmbertideAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

/** The parameters that set a scenario apart from the defaults. */
inline void setScenarioParameters (AmbertideAudioProcessor& processor, Scenario scenario)
{
    if (scenario != Scenario::frozenWorst)
        return;

    setPlain (processor, "GRAIN_COUNT", 32.0f);
    setPlain (processor, "GRAIN_SIZE", 1000.0f);
    setPlain (processor, "DRIFT", 100.0f);
    setPlain (processor, "DETUNE", 50.0f);
    setPlain (processor, "LFO_DEPTH", 100.0f);
    setPlain (processor, "REVERSE", 1.0f);
}

/** Two partials and a little noise, different on each channel: something for the grains to play. */
inline void fillInput (juce::AudioBuffer<float>& buffer, juce::int64 firstSample, juce::Random& noise,
                       double baseFrequency = 110.0)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* out = buffer.getWritePointer (ch);
        const auto f = baseFrequency * (ch + 2);

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto t = (double) (firstSample + i) / sampleRate;
            out[i] = (float) (0.4 * std::sin (juce::MathConstants<double>::twoPi * f * t)
                              + 0.2 * std::sin (juce::MathConstants<double>::twoPi * f * 3.01 * t))
                     + 0.05f * (noise.nextFloat() - 0.5f);
        }
    }
}

/** A prepared stereo processor, its ring full of signal, set up for one scenario. Sessions
    with different input numbers hear different signals (pitch and noise) and draw different grains. */
struct Session
{
    Session (Scenario scenario, int blockSize, int input = 0) : buffer (numChannels, blockSize)
    {
        processor->setRandomSeed (1234 + input);
        processor->setPlayConfigDetails (numChannels, numChannels, sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);

        setScenarioParameters (*processor, scenario);

        // Fill the ring with more than its length of signal.
        juce::Random noise (99 + input);
        const auto baseFrequency = input == 0 ? 110.0 : 80.0 + 80.0 * noise.nextDouble();

        for (int done = 0; done < AmbertideAudioProcessor::captureLength + (int) sampleRate; done += blockSize)
        {
            fillInput (buffer, position, noise, baseFrequency);
            process();
        }

        if (scenario != Scenario::capturing)
        {
            // Engage, and let the cloud fill and the splice search start before measuring.
            setPlain (*processor, "FREEZE", 1.0f);
            for (int done = 0; done < 3 * (int) sampleRate; done += blockSize)
                process();
        }
    }

    /** One block. The buffer is processed in place and not refilled: while capturing at full
        mix the output is the input, and while frozen the cloud does not depend on the input. */
    void process()
    {
        processor->processBlock (buffer, midi);
        position += buffer.getNumSamples();
    }

    std::unique_ptr<AmbertideAudioProcessor> processor = std::make_unique<AmbertideAudioProcessor>();
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    juce::int64 position = 0;
};
} // namespace ambertide::bench
