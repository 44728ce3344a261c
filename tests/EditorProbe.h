#pragma once

// A narrow window onto the editor's private members, for tests only.
#include "PluginEditor.h"

#include <array>

struct AmbertideEditorProbe
{
    using Editor = AmbertideAudioProcessorEditor;
    using Relay = ::OptionsBuilder<juce::WebBrowserComponent::Options>;

    static bool pageLoaded (const Editor& editor)                    { return editor.pageLoaded; }
    static juce::WebBrowserComponent* webView (const Editor& editor) { return editor.webView.get(); }

    /** The relays in the order the editor declares and registers them. */
    static std::array<Relay*, 12> relays (const Editor& e)
    {
        return { e.thresholdRelay.get(), e.driftRelay.get(),  e.grainSizeRelay.get(), e.grainCountRelay.get(),
                 e.mixRelay.get(),       e.detuneRelay.get(), e.freezeRelay.get(),    e.reverseRelay.get(),
                 e.modeRelay.get(),      e.lfoRateRelay.get(), e.lfoDepthRelay.get(), e.lfoShapeRelay.get() };
    }

    /** How many of the twelve attachments exist. */
    static int attachmentCount (const Editor& e)
    {
        const void* attachments[] { e.thresholdAttachment.get(), e.driftAttachment.get(),  e.grainSizeAttachment.get(),
                                    e.grainCountAttachment.get(), e.mixAttachment.get(),   e.detuneAttachment.get(),
                                    e.freezeAttachment.get(),    e.reverseAttachment.get(), e.modeAttachment.get(),
                                    e.lfoRateAttachment.get(),   e.lfoDepthAttachment.get(), e.lfoShapeAttachment.get() };
        int count = 0;
        for (auto* a : attachments)
            count += a != nullptr ? 1 : 0;
        return count;
    }
};
