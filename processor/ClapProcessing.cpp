#include "PluginProcessor.h"

// The CLAP process call, taken from the wrapper so that automation is sample-accurate.
//
// A CLAP host stamps every parameter event with the sample it belongs to. The block is
// cut at those samples: each stretch runs with the values in force from its first
// sample, just as a host block starting there would, so a change at sample k leaves
// samples 0 to k-1 exactly as they were and takes effect from sample k. The other
// formats keep JUCE's behaviour: a change applies from the start of the block that
// carries it.

namespace
{
constexpr int maxClapChannels = 64;

bool isParameterValueEvent (const clap_event_header& event)
{
    return event.space_id == CLAP_CORE_EVENT_SPACE_ID
        && event.type == CLAP_EVENT_PARAM_VALUE
        && event.size >= sizeof (clap_event_param_value);
}
} // namespace

clap_process_status AmbertideAudioProcessor::clap_direct_process (const clap_process* process) noexcept
{
    juce::ScopedNoDenormals noDenormals;

    const auto numSamples = (int) process->frames_count;

    // The output ports' channels, in order, each holding its input channel's samples
    // (the engine works in place, as in a JUCE block); an output without an input is
    // fed from the input below, as in the other formats.
    std::array<float*, maxClapChannels> channels {};
    int numChannels = 0;

    for (uint32_t port = 0; port < process->audio_outputs_count; ++port)
    {
        const auto& output = process->audio_outputs[port];

        if (output.data32 == nullptr)
            return CLAP_PROCESS_ERROR; // 32-bit float is all this processor announces

        for (uint32_t channel = 0; channel < output.channel_count && numChannels < maxClapChannels; ++channel)
            channels[(size_t) numChannels++] = output.data32[channel];
    }

    int channel = 0;

    for (uint32_t port = 0; port < process->audio_inputs_count; ++port)
    {
        const auto& input = process->audio_inputs[port];

        for (uint32_t i = 0; i < input.channel_count && channel < numChannels; ++i, ++channel)
        {
            const auto* source = input.data32 != nullptr ? input.data32[i] : nullptr;

            if (source == nullptr)
                juce::FloatVectorOperations::clear (channels[(size_t) channel], numSamples);
            else if (source != channels[(size_t) channel])
                juce::FloatVectorOperations::copy (channels[(size_t) channel], source, numSamples);
        }
    }

    for (; channel < numChannels; ++channel)
        juce::FloatVectorOperations::clear (channels[(size_t) channel], numSamples);

    juce::AudioBuffer<float> buffer (channels.data(), numChannels, numSamples);
    feedOutputOnlyChannels (buffer);

    if (isSuspended())
    {
        buffer.clear();
        return CLAP_PROCESS_CONTINUE;
    }

    // Events come in time order; one stamped past the block counts at its end.
    const auto* events = process->in_events;
    const auto numEvents = events->size (events);
    int done = 0;

    for (uint32_t i = 0; i < numEvents; ++i)
    {
        const auto* event = events->get (events, i);

        if (event == nullptr || ! isParameterValueEvent (*event))
            continue;

        const auto time = juce::jlimit (done, numSamples, (int) juce::jmin (event->time, (uint32_t) numSamples));
        processSamples (buffer, done, time - done);
        done = time;

        // The wrapper's own handling: sets the parameter and tells its listeners
        // without sending the change back to the host.
        handleParameterChange (reinterpret_cast<const clap_event_param_value*> (event));
    }

    processSamples (buffer, done, numSamples - done);
    return CLAP_PROCESS_CONTINUE;
}
