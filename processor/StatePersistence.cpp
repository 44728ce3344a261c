// Saving and restoring the parameter tree with the host's project.
#include "PluginProcessor.h"

void AmbertideAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void AmbertideAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything unusable is ignored and leaves every parameter as it was.
    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml != nullptr && xml->hasTagName (apvts.state.getType()))
        apvts.replaceState (juce::ValueTree::fromXml (*xml));
}
