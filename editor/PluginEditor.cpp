/*
 * Builds the editor as a single web view that fills it and shows an embedded page, which is the
 * plug-in's whole interface. The constructor adds the parameter relays to the browser options,
 * makes the web view, makes the relay that streams the engine view into it, and only then attaches
 * the parameters; the destructor detaches before the web view goes. The page is requested once, on
 * the first showing, and every file it asks for is served from the embedded binary data by exact
 * path.
 */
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
    using Options = juce::WebBrowserComponent::Options;
    // The options pick the WebView2 backend with its user data in the temp directory, enable
    // native integration for the relays, serve files through getResource, and listen for the
    // page's engineViewReady so the next timer tick sends the whole picture.
    const auto options = bindings.addRelaysTo (Options {}
                                                   .withBackend (Options::Backend::webview2)
                                                   .withWinWebView2Options (Options::WinWebView2 {}.withUserDataFolder (
                                                       juce::File::getSpecialLocation (juce::File::tempDirectory)))
                                                   .withNativeIntegrationEnabled()
                                                   .withResourceProvider ([this] (const juce::String& path) { return getResource (path); })
                                                   .withEventListener ("engineViewReady", [this] (const juce::var&)
                                                                       {
                                                                           // The engine view relay is made only after the web
                                                                           // view, so an event arriving before that is ignored.
                                                                           if (engineViewRelay != nullptr)
                                                                               engineViewRelay->pageReady();
                                                                       }));

    ambertide::keepWebEngineLoaded(); // a host may unload us after this editor is gone
    webView = std::make_unique<SinglePageBrowser> (options);
    // The relay keeps a reference to the web view and starts its timer here.
    engineViewRelay = std::make_unique<EngineViewRelay> (audioProcessor.getEngineView(), *webView);

    // Attaching comes after the web view exists, since its options already carry every relay.
    bindings.attach (audioProcessor.apvts);

    addAndMakeVisible (*webView);
    setSize (550, 530);
}

AmbertideAudioProcessorEditor::~AmbertideAudioProcessorEditor()
{
    // The attachments go first, then the web view, then (with the bindings) the relays.
    bindings.detach();
    webView.reset();
}

//==============================================================================
void AmbertideAudioProcessorEditor::parentHierarchyChanged()
{
    // The page is requested once, the first time the editor is really on screen.
    if (! isShowing() || webView == nullptr || navigationRequested)
        return;

    webView->goToURL (juce::WebBrowserComponent::getResourceProviderRoot());
    // Once set, later hierarchy changes never navigate again, even after the editor is hidden and
    // shown.
    navigationRequested = true;
}

// Nothing to draw: resized keeps the web view covering the whole editor.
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

    // Both "/" and "/index.html" serve the same page, so the resource root and an explicit index
    // both load it.
    const EmbeddedFile files[] {
        { "/",                                BinaryData::index_html,              BinaryData::index_htmlSize,              "text/html" },
        { "/index.html",                      BinaryData::index_html,              BinaryData::index_htmlSize,              "text/html" },
        { "/js/juce/index.js",                BinaryData::index_js,                BinaryData::index_jsSize,                "text/javascript" },
        { "/js/juce/check_native_interop.js", BinaryData::check_native_interop_js, BinaryData::check_native_interop_jsSize, "text/javascript" },
        { "/js/engine-view.js",               BinaryData::engineview_js,           BinaryData::engineview_jsSize,           "text/javascript" },
        { "/js/parameters.js",                BinaryData::parameters_js,           BinaryData::parameters_jsSize,           "text/javascript" },
        { "/assets/paper1.jpg",               BinaryData::paper1_jpg,              BinaryData::paper1_jpgSize,              "image/jpeg" },
        { "/assets/muscles.png",              BinaryData::muscles_png,             BinaryData::muscles_pngSize,             "image/png" },
    };

    for (const auto& file : files)
    {
        // The path must match exactly; anything extra, such as a query string, finds no file.
        if (path == file.path)
        {
            // Every request gets its own copy of the file.
            std::vector<std::byte> data ((size_t) file.size);
            std::memcpy (data.data(), file.data, (size_t) file.size);
            return juce::WebBrowserComponent::Resource { std::move (data), file.mimeType };
        }
    }

    // An unknown path is logged, and returning nullopt leaves the web view with no resource for
    // that request.
    std::cerr << "Resource not found: " << path << std::endl;
    return std::nullopt;
}
