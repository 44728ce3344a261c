#pragma once

// The window a host opens for a plug-in's editor, shared by the editor soak and the
// hosted-editor tests.
#include <juce_gui_basics/juce_gui_basics.h>

namespace ambertide::test
{
/** A host's plug-in window: owns the editor and deletes it when closed. */
class PluginWindow final : public juce::DocumentWindow
{
public:
    explicit PluginWindow (juce::AudioProcessorEditor* editor)
        : DocumentWindow ("Ambertide", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (editor, true);
        setTopLeftPosition (40, 40);
        setVisible (true);
    }
};
} // namespace ambertide::test
