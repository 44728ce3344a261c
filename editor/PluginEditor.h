#pragma once

#include "PageBindings.h"
#include "PluginProcessor.h"
#include "EngineViewRelay.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <optional>

//==============================================================================
/** A web view that only ever shows the embedded page: links, scripts, keys and
    history steps that would take it anywhere else are refused. */
struct SinglePageBrowser : juce::WebBrowserComponent
{
    using WebBrowserComponent::WebBrowserComponent;

    bool pageAboutToLoad (const juce::String& newURL) override;
};

//==============================================================================
/** The editor is a web view showing the embedded page; its page bindings, one relay
    and one attachment per parameter, keep the page and the parameters in step. */
class AmbertideAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit AmbertideAudioProcessorEditor (AmbertideAudioProcessor&);
    ~AmbertideAudioProcessorEditor() override;

    void parentHierarchyChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

    /** Answers the web view's requests from the embedded page files. */
    static std::optional<juce::WebBrowserComponent::Resource> getResource (const juce::String& path);

private:
    friend struct AmbertideEditorProbe; // read-only window for the tests

    AmbertideAudioProcessor& audioProcessor;

    // Declared before the web view, which refers to the relays; the destructor detaches
    // them before the web view goes.
    ambertide::PageBindings bindings;
    std::unique_ptr<SinglePageBrowser> webView;
    bool navigationRequested = false; // the page has been asked for, not necessarily loaded
    std::unique_ptr<EngineViewRelay> engineViewRelay; // refers to the web view

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AmbertideAudioProcessorEditor)
};
