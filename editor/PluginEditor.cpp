#include "PluginEditor.h"
#include "BinaryData.h"
#include "WebEngineLifetime.h"

#include <iostream>

//==============================================================================
bool SinglePageBrowser::pageAboutToLoad (const juce::String& newURL)
{
    // The page is the plug-in's whole interface: a blank or foreign page would leave
    // the user with no controls and nothing bound to the parameters.
    return newURL == getResourceProviderRoot();
}

//==============================================================================
AmbertideAudioProcessorEditor::AmbertideAudioProcessorEditor (AmbertideAudioProcessor& p)
    : AudioProcessorEditor (p), audioProcessor (p)
{
    thresholdRelay  = std::make_unique<juce::WebSliderRelay> ("THRESHOLD");
    driftRelay      = std::make_unique<juce::WebSliderRelay> ("DRIFT");
    grainSizeRelay  = std::make_unique<juce::WebSliderRelay> ("GRAIN_SIZE");
    grainCountRelay = std::make_unique<juce::WebSliderRelay> ("GRAIN_COUNT");
    mixRelay        = std::make_unique<juce::WebSliderRelay> ("MIX");
    detuneRelay     = std::make_unique<juce::WebSliderRelay> ("DETUNE");
    freezeRelay     = std::make_unique<juce::WebToggleButtonRelay> ("FREEZE");
    reverseRelay    = std::make_unique<juce::WebToggleButtonRelay> ("REVERSE");
    modeRelay       = std::make_unique<juce::WebComboBoxRelay> ("MODE");
    lfoRateRelay    = std::make_unique<juce::WebSliderRelay> ("LFO_RATE");
    lfoDepthRelay   = std::make_unique<juce::WebSliderRelay> ("LFO_DEPTH");
    lfoShapeRelay   = std::make_unique<juce::WebComboBoxRelay> ("LFO_SHAPE");

    using Options = juce::WebBrowserComponent::Options;
    const auto options = Options {}
                             .withBackend (Options::Backend::webview2)
                             .withWinWebView2Options (Options::WinWebView2 {}.withUserDataFolder (
                                 juce::File::getSpecialLocation (juce::File::tempDirectory)))
                             .withNativeIntegrationEnabled()
                             .withResourceProvider ([this] (const juce::String& path) { return getResource (path); })
                             .withOptionsFrom (*thresholdRelay)
                             .withOptionsFrom (*driftRelay)
                             .withOptionsFrom (*grainSizeRelay)
                             .withOptionsFrom (*grainCountRelay)
                             .withOptionsFrom (*mixRelay)
                             .withOptionsFrom (*detuneRelay)
                             .withOptionsFrom (*freezeRelay)
                             .withOptionsFrom (*reverseRelay)
                             .withOptionsFrom (*modeRelay)
                             .withOptionsFrom (*lfoRateRelay)
                             .withOptionsFrom (*lfoDepthRelay)
                             .withOptionsFrom (*lfoShapeRelay);

    ambertide::keepWebEngineLoaded(); // a host may unload us after this editor is gone
    webView = std::make_unique<SinglePageBrowser> (options);

    auto& parameters = audioProcessor.apvts;
    auto parameter = [&parameters] (const char* id) -> juce::RangedAudioParameter& { return *parameters.getParameter (id); };

    thresholdAttachment  = std::make_unique<juce::WebSliderParameterAttachment> (parameter ("THRESHOLD"), *thresholdRelay, nullptr);
    driftAttachment      = std::make_unique<juce::WebSliderParameterAttachment> (parameter ("DRIFT"), *driftRelay, nullptr);
    grainSizeAttachment  = std::make_unique<juce::WebSliderParameterAttachment> (parameter ("GRAIN_SIZE"), *grainSizeRelay, nullptr);
    grainCountAttachment = std::make_unique<juce::WebSliderParameterAttachment> (parameter ("GRAIN_COUNT"), *grainCountRelay, nullptr);
    mixAttachment        = std::make_unique<juce::WebSliderParameterAttachment> (parameter ("MIX"), *mixRelay, nullptr);
    detuneAttachment     = std::make_unique<juce::WebSliderParameterAttachment> (parameter ("DETUNE"), *detuneRelay, nullptr);
    freezeAttachment     = std::make_unique<juce::WebToggleButtonParameterAttachment> (parameter ("FREEZE"), *freezeRelay, nullptr);
    reverseAttachment    = std::make_unique<juce::WebToggleButtonParameterAttachment> (parameter ("REVERSE"), *reverseRelay, nullptr);
    modeAttachment       = std::make_unique<juce::WebComboBoxParameterAttachment> (parameter ("MODE"), *modeRelay, nullptr);
    lfoRateAttachment    = std::make_unique<juce::WebSliderParameterAttachment> (parameter ("LFO_RATE"), *lfoRateRelay, nullptr);
    lfoDepthAttachment   = std::make_unique<juce::WebSliderParameterAttachment> (parameter ("LFO_DEPTH"), *lfoDepthRelay, nullptr);
    lfoShapeAttachment   = std::make_unique<juce::WebComboBoxParameterAttachment> (parameter ("LFO_SHAPE"), *lfoShapeRelay, nullptr);

    addAndMakeVisible (*webView);
    setSize (550, 530);
}

AmbertideAudioProcessorEditor::~AmbertideAudioProcessorEditor() = default;

//==============================================================================
void AmbertideAudioProcessorEditor::parentHierarchyChanged()
{
    // The page is requested once, the first time the editor is really on screen.
    if (! isShowing() || webView == nullptr || pageLoaded)
        return;

    webView->goToURL (juce::WebBrowserComponent::getResourceProviderRoot());
    pageLoaded = true;
}

void AmbertideAudioProcessorEditor::paint (juce::Graphics&)
{
}

void AmbertideAudioProcessorEditor::resized()
{
    webView->setBounds (0, 0, getWidth(), getHeight());
}

//==============================================================================
std::optional<juce::WebBrowserComponent::Resource> AmbertideAudioProcessorEditor::getResource (const juce::String& path)
{
    struct EmbeddedFile
    {
        const char* path;
        const char* data;
        int size;
        const char* mimeType;
    };

    const EmbeddedFile files[] {
        { "/",                                BinaryData::index_html,              BinaryData::index_htmlSize,              "text/html" },
        { "/index.html",                      BinaryData::index_html,              BinaryData::index_htmlSize,              "text/html" },
        { "/js/juce/index.js",                BinaryData::index_js,                BinaryData::index_jsSize,                "text/javascript" },
        { "/js/juce/check_native_interop.js", BinaryData::check_native_interop_js, BinaryData::check_native_interop_jsSize, "text/javascript" },
        { "/assets/paper1.jpg",               BinaryData::paper1_jpg,              BinaryData::paper1_jpgSize,              "image/jpeg" },
        { "/assets/muscles.png",              BinaryData::muscles_png,             BinaryData::muscles_pngSize,             "image/png" },
    };

    for (const auto& file : files)
    {
        if (path == file.path)
        {
            // Every request gets its own copy of the file.
            std::vector<std::byte> data ((size_t) file.size);
            std::memcpy (data.data(), file.data, (size_t) file.size);
            return juce::WebBrowserComponent::Resource { std::move (data), file.mimeType };
        }
    }

    std::cerr << "Resource not found: " << path << std::endl;
    return std::nullopt;
}
