#pragma once

// A narrow window onto the editor's private members, for tests only.
#include "PluginEditor.h"

#include <vector>

struct AmbertideEditorProbe
{
    using Editor = AmbertideAudioProcessorEditor;
    using Relay = ::OptionsBuilder<juce::WebBrowserComponent::Options>;

    static bool navigationRequested (const Editor& editor)           { return editor.navigationRequested; }
    static juce::WebBrowserComponent* webView (const Editor& editor) { return editor.webView.get(); }

    /** The relays in the order the editor creates and registers them. */
    static std::vector<Relay*> relays (const Editor& editor)
    {
        std::vector<Relay*> result;

        for (const auto& relay : editor.bindings.getRelays())
            result.push_back (std::visit ([] (const auto& r) -> Relay* { return r.get(); }, relay));

        return result;
    }

    /** How many attachments exist. */
    static int attachmentCount (const Editor& editor)
    {
        int count = 0;

        for (const auto& attachment : editor.bindings.getAttachments())
            count += std::visit ([] (const auto& a) { return a != nullptr ? 1 : 0; }, attachment);

        return count;
    }
};
