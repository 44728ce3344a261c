#pragma once

#include "PluginProcessor.h"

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
/** The editor is a web view showing the embedded page; one relay and one
    attachment per parameter keep the page and the parameters in step. */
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

    // Relays first and attachments last: members are destroyed in reverse order,
    // and both the web view and the attachments refer to the relays.
    std::unique_ptr<juce::WebSliderRelay> thresholdRelay;
    std::unique_ptr<juce::WebSliderRelay> driftRelay;
    std::unique_ptr<juce::WebSliderRelay> grainSizeRelay;
    std::unique_ptr<juce::WebSliderRelay> grainCountRelay;
    std::unique_ptr<juce::WebSliderRelay> mixRelay;
    std::unique_ptr<juce::WebSliderRelay> detuneRelay;
    std::unique_ptr<juce::WebToggleButtonRelay> freezeRelay;
    std::unique_ptr<juce::WebToggleButtonRelay> reverseRelay;
    std::unique_ptr<juce::WebComboBoxRelay> modeRelay;
    std::unique_ptr<juce::WebSliderRelay> lfoRateRelay;
    std::unique_ptr<juce::WebSliderRelay> lfoDepthRelay;
    std::unique_ptr<juce::WebComboBoxRelay> lfoShapeRelay;

    std::unique_ptr<SinglePageBrowser> webView;
    bool pageLoaded = false;

    std::unique_ptr<juce::WebSliderParameterAttachment> thresholdAttachment;
    std::unique_ptr<juce::WebSliderParameterAttachment> driftAttachment;
    std::unique_ptr<juce::WebSliderParameterAttachment> grainSizeAttachment;
    std::unique_ptr<juce::WebSliderParameterAttachment> grainCountAttachment;
    std::unique_ptr<juce::WebSliderParameterAttachment> mixAttachment;
    std::unique_ptr<juce::WebSliderParameterAttachment> detuneAttachment;
    std::unique_ptr<juce::WebToggleButtonParameterAttachment> freezeAttachment;
    std::unique_ptr<juce::WebToggleButtonParameterAttachment> reverseAttachment;
    std::unique_ptr<juce::WebComboBoxParameterAttachment> modeAttachment;
    std::unique_ptr<juce::WebSliderParameterAttachment> lfoRateAttachment;
    std::unique_ptr<juce::WebSliderParameterAttachment> lfoDepthAttachment;
    std::unique_ptr<juce::WebComboBoxParameterAttachment> lfoShapeAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AmbertideAudioProcessorEditor)
};
