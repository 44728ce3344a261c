#pragma once

// Loads the built plug-in bundles the way a host does: through JUCE's own
// hosting classes, never through our own processor code.

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>

namespace ambertide::host
{
enum class Format { vst3, lv2 };

inline const char* formatName (Format format)   { return format == Format::vst3 ? "VST3" : "LV2"; }

inline std::ostream& operator<< (std::ostream& stream, Format format)   { return stream << formatName (format); }

/** The bundle in the build tree, as CMake passed it in, unless AMBERTIDE_VST3_BUNDLE or
    AMBERTIDE_LV2_BUNDLE in the environment names another copy (an installed one, say). */
inline juce::String bundlePath (Format format)
{
    const auto* variable = format == Format::vst3 ? "AMBERTIDE_VST3_BUNDLE" : "AMBERTIDE_LV2_BUNDLE";
    const auto* built = format == Format::vst3 ? AMBERTIDE_VST3_BUNDLE : AMBERTIDE_LV2_BUNDLE;
    return juce::SystemStats::getEnvironmentVariable (variable, built);
}

/** One format, one plug-in: the description a host's scan finds and instances made from it.
    The format manager outlives every instance it creates. */
class HostedPlugin
{
public:
    explicit HostedPlugin (Format formatIn) : format (formatIn)
    {
        formats.addDefaultFormats();

        for (auto* candidate : formats.getFormats())
            if (candidate->getName() == formatName (format))
                candidate->findAllTypesForFile (found, bundlePath (format));
    }

    /** The single plug-in found in the bundle, or nullptr. */
    const juce::PluginDescription* description() const
    {
        return found.size() == 1 ? found.getFirst() : nullptr;
    }

    std::unique_ptr<juce::AudioPluginInstance> create (double sampleRate = 44100.0, int blockSize = 512)
    {
        if (description() == nullptr)
        {
            ADD_FAILURE() << formatName (format) << ": expected one plug-in in " << bundlePath (format)
                          << ", found " << found.size();
            return {};
        }

        juce::String error;
        auto instance = formats.createPluginInstance (*description(), sampleRate, blockSize, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    const Format format;

private:
    juce::AudioPluginFormatManager formats;
    juce::OwnedArray<juce::PluginDescription> found;
};

/** The plug-in's own parameters, without the bypass switch some formats add for the host. */
inline juce::Array<juce::AudioProcessorParameter*> ownParameters (juce::AudioPluginInstance& instance)
{
    juce::Array<juce::AudioProcessorParameter*> result;

    for (auto* parameter : instance.getParameters())
        if (parameter != instance.getBypassParameter())
            result.add (parameter);

    return result;
}

inline juce::String parameterID (juce::AudioProcessorParameter* parameter)
{
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
        return hosted->getParameterID();

    return {};
}

/** Lets the message thread deliver what the plug-in and the hosting classes posted. */
inline void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

/** A stereo block of a deterministic signal, different per channel. */
inline void fillSignal (juce::AudioBuffer<float>& buffer, juce::int64 firstSample, double sampleRate)
{
    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto t = (double) (firstSample + i) / sampleRate;
            buffer.setSample (channel, i, (float) (0.5 * std::sin (juce::MathConstants<double>::twoPi * 330.0 * (channel + 1) * t)
                                                   + 0.2 * std::sin (juce::MathConstants<double>::twoPi * 1234.5 * t)));
        }
}

/** Runs a few blocks of silence so that values set by the host reach the plug-in
    (formats deliver parameter changes with the audio) and replies come back. */
inline void settle (juce::AudioPluginInstance& instance, int blockSize = 512)
{
    juce::AudioBuffer<float> buffer (juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()), blockSize);
    juce::MidiBuffer midi;

    for (int i = 0; i < 4; ++i)
    {
        buffer.clear();
        instance.processBlock (buffer, midi);
        pumpMessages (20);
    }
}
} // namespace ambertide::host
