// The editor host, its resource provider and the embedded page files.
#include "BinaryData.h"
#include "EditorProbe.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <unistd.h>

using namespace ambertide::test;

namespace
{
// The web view runs WebKit in a helper process that loads the running program as a shared
// library. A test executable cannot be loaded that way, so here the helper exits at once and
// the web view's later writes to it would raise SIGPIPE and end the whole test run. The page
// itself is exercised by the end-to-end program, which starts its helper the Standalone's way.
[[maybe_unused]] const bool brokenPipesIgnored = [] { std::signal (SIGPIPE, SIG_IGN); return true; }();

using Editor = AmbertideAudioProcessorEditor;
using Options = juce::WebBrowserComponent::Options;

/** Redirects file descriptor 2 into a temporary file for as long as it lives, so that
    anything written to standard error (by iostreams or stdio) can be inspected. */
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        // Flushes both the iostream and the stdio buffer before redirecting, so that text written
        // earlier reaches the real standard error and not the capture file.
        std::cerr.flush();
        std::fflush (stderr);
        // An anonymous temporary file that stdio removes when it is closed; it holds everything
        // written to descriptor 2 while the capture is active.
        file = std::tmpfile();
        // Keeps a duplicate of the real descriptor 2 so that restore can put it back; dup2 then
        // makes 2 refer to the temporary file.
        savedDescriptor = ::dup (2);
        ::dup2 (::fileno (file), 2);
    }

    // If finish was never called, restores descriptor 2 before closing the file, so that later
    // writes to standard error do not go to a closed descriptor.
    ~StandardErrorCapture()
    {
        restore();
        std::fclose (file);
    }

    // Ends the capture, then reads the file from its start in 4096-byte chunks until fread returns
    // 0. The result is every byte written while the capture was active; once it returns, writes go
    // to the real standard error again.
    std::string finish()
    {
        restore();
        std::string text;
        std::rewind (file);
        char chunk[4096];
        for (size_t n; (n = std::fread (chunk, 1, sizeof (chunk), file)) > 0;)
            text.append (chunk, n);
        return text;
    }

private:
    // Runs only while savedDescriptor holds a saved descriptor, so the destructor does nothing
    // after finish. It flushes before switching back so that output still buffered from the
    // capture period lands in the file, not on the terminal.
    void restore()
    {
        if (savedDescriptor < 0)
            return;

        std::cerr.flush();
        std::fflush (stderr);
        ::dup2 (savedDescriptor, 2);
        ::close (savedDescriptor);
        // -1 marks the capture as already restored.
        savedDescriptor = -1;
    }

    std::FILE* file = nullptr;
    int savedDescriptor = -1;
};

// Both overloads turn raw bytes into a std::string, so that EXPECT_EQ compares whole contents byte
// for byte and prints them on failure.
std::string bytes (const char* data, int size)                         { return { data, (size_t) size }; }
std::string bytes (const juce::WebBrowserComponent::Resource& resource) { return { (const char*) resource.data.data(), resource.data.size() }; }

//==============================================================================
struct ServedFile
{
    // The request path, which the provider must match exactly: case, query, fragment and slashes
    // all count.
    const char* path;
    const char* data;
    // Byte count of the embedded data. The first test requires it to be positive, so that the
    // comparison of contents cannot pass on two empty strings.
    int size;
    const char* mimeType;
};

// Every path the resource provider must answer, with the embedded bytes and MIME type it must
// return. "/" and "/index.html" name the same embedded page.
const ServedFile servedFiles[] {
    { "/",                                BinaryData::index_html,              BinaryData::index_htmlSize,              "text/html" },
    { "/index.html",                      BinaryData::index_html,              BinaryData::index_htmlSize,              "text/html" },
    { "/js/juce/index.js",                BinaryData::index_js,                BinaryData::index_jsSize,                "text/javascript" },
    { "/js/juce/check_native_interop.js", BinaryData::check_native_interop_js, BinaryData::check_native_interop_jsSize, "text/javascript" },
    { "/js/engine-view.js",               BinaryData::engineview_js,           BinaryData::engineview_jsSize,           "text/javascript" },
    { "/js/parameters.js",                BinaryData::parameters_js,           BinaryData::parameters_jsSize,           "text/javascript" },
    { "/assets/paper1.jpg",               BinaryData::paper1_jpg,              BinaryData::paper1_jpgSize,              "image/jpeg" },
    { "/assets/muscles.png",              BinaryData::muscles_png,             BinaryData::muscles_pngSize,             "image/png" },
};

// Each of these differs from a served path in one way the provider must not forgive.
const char* const unservedPaths[] {
    "",                              // empty
    "/Index.html",                   // letter case
    "/INDEX.HTML",
    "/assets/Paper1.jpg",
    "/JS/juce/index.js",
    "/index.htm",                    // shortened extension
    "/assets/muscles.pn",
    "/index.html?v=2",               // query string
    "/?page=1",
    "/assets/paper1.jpg#top",        // fragment
    "index.html",                    // no leading slash
    "js/juce/index.js",
    "/paper1.jpg",                   // an image outside its folder
    "/muscles.png",
    "/js/juce/paper1.jpg",
    "/assets/../index.html",         // dot segments are not resolved
    "/js/juce/../../index.html",
    "/../index.html",
    "/./index.html",
    "//index.html",                  // doubled or trailing slash
    "/index.html/",
    "/assets/",
    "/%69ndex.html",                 // escapes are not decoded
    "/\xc3\xafndex.html",            // non-ASCII (UTF-8) path
};

//==============================================================================
// Binding order of the editor's relays: ID, the relay kind's registration list, its event prefix.
struct Binding
{
    // Parameter ID. It is both the relay's initialisation value and the suffix of its event
    // identifier.
    const char* id;
    // Name of the page-side registration list that the relay's ID is placed in.
    const char* list;
    // Prefix of the event identifier. For example, MIX listens on "__juce__slider" followed by
    // "MIX", which gives "__juce__sliderMIX".
    const char* eventPrefix;
};

// Rows must follow the order in which the probe returns relays, because the tests index relays by
// row. The twelve rows match the attachment count checked in FixedSizeAndFilledByItsWebView.
const Binding bindings[] {
    { "THRESHOLD",   "__juce__sliders",    "__juce__slider" },
    { "DRIFT",       "__juce__sliders",    "__juce__slider" },
    { "GRAIN_SIZE",  "__juce__sliders",    "__juce__slider" },
    { "GRAIN_COUNT", "__juce__sliders",    "__juce__slider" },
    { "MIX",         "__juce__sliders",    "__juce__slider" },
    { "DETUNE",      "__juce__sliders",    "__juce__slider" },
    { "FREEZE",      "__juce__toggles",    "__juce__toggle" },
    { "REVERSE",     "__juce__toggles",    "__juce__toggle" },
    { "MODE",        "__juce__comboBoxes", "__juce__comboBox" },
    { "LFO_RATE",    "__juce__sliders",    "__juce__slider" },
    { "LFO_DEPTH",   "__juce__sliders",    "__juce__slider" },
    { "LFO_SHAPE",   "__juce__comboBoxes", "__juce__comboBox" },
};

// Snapshots every parameter in ambertide::parameterTable, in plain units and keyed by ID.
// Comparing two whole snapshots reveals a change to any parameter, not only to the one a test
// expects.
std::map<std::string, float> plainValues (AmbertideAudioProcessor& processor)
{
    std::map<std::string, float> values;
    for (const auto& info : ambertide::parameterTable)
        values[info.id] = plain (processor, info.id);
    return values;
}

/** The page-side event handler that a relay registers, found the way the web view finds it. */
juce::WebBrowserComponent::NativeEventListener relayEventHandler (AmbertideEditorProbe::Relay& relay, const juce::String& eventId)
{
    // Applies the relay to empty options, so the event listeners found are the ones that relay
    // adds.
    const auto options = relay.buildOptions (Options {});
    for (const auto& [identifier, listener] : options.getEventListeners())
        if (identifier.toString() == eventId)
            return listener;
    // An empty listener means no identifier matched; callers compare the result with nullptr.
    return {};
}

// Builds the object a page state object sends. It has an eventType and, only when a value is
// given, a value property; drag start and end events carry no value.
juce::var pageEvent (const char* type, std::optional<juce::var> value = {})
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("eventType", type);
    if (value.has_value())
        object->setProperty ("value", *value);
    // The var takes a reference to the reference-counted DynamicObject, which is freed with the
    // last var.
    return juce::var (object);
}

/** Records the value changes and gestures of one parameter, in order. */
struct ParameterEventLog : juce::AudioProcessorParameter::Listener
{
    // Listens from construction to destruction, so the log must not outlive its parameter.
    explicit ParameterEventLog (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~ParameterEventLog() override { parameter.removeListener (this); }

    // Ignores the index and value and records only the kind of event and its order. A knob drag,
    // for example, gives begin, value, value, end.
    void parameterValueChanged (int, float) override      { events.push_back ("value"); }
    void parameterGestureChanged (int, bool begins) override { events.push_back (begins ? "begin" : "end"); }

    juce::AudioProcessorParameter& parameter;
    std::vector<std::string> events;
};

// Takes ownership of whatever createEditorIfNeeded returns. If it is not an
// AmbertideAudioProcessorEditor, that editor is deleted and an empty pointer is returned, so the
// tests fail on an ASSERT rather than crash.
std::unique_ptr<Editor> openEditor (AmbertideAudioProcessor& processor)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
    auto* ours = dynamic_cast<Editor*> (editor.get());
    if (ours == nullptr)
        return {};
    // Released before being wrapped again; otherwise two owners would delete the same editor.
    editor.release();
    return std::unique_ptr<Editor> (ours);
}
} // namespace

//==============================================================================
TEST (ResourceProvider, ServesEveryPageFileAsACompleteCopyWithItsType)
{
    for (const auto& file : servedFiles)
    {
        SCOPED_TRACE (file.path);
        // One capture per path, so each check sees only the output of its own request; a served
        // file must write nothing.
        StandardErrorCapture standardError;
        const auto resource = Editor::getResource (file.path);
        EXPECT_EQ (standardError.finish(), "");

        ASSERT_TRUE (resource.has_value());
        EXPECT_EQ (resource->mimeType, file.mimeType);
        ASSERT_GT (file.size, 0);
        EXPECT_EQ (bytes (*resource), bytes (file.data, file.size));
    }

    // The root path must yield exactly the same bytes as /index.html.
    const auto root = Editor::getResource ("/");
    const auto page = Editor::getResource ("/index.html");
    ASSERT_TRUE (root.has_value() && page.has_value());
    EXPECT_EQ (root->data, page->data);
}

TEST (ResourceProvider, AnythingElseIsNotFoundWithOneLineOnStandardError)
{
    for (const auto* path : unservedPaths)
    {
        SCOPED_TRACE (std::string ("path \"") + path + "\"");
        StandardErrorCapture standardError;
        // fromUTF8 makes the non-ASCII entry arrive as its UTF-8 characters rather than as
        // separate bytes.
        const auto resource = Editor::getResource (juce::String::fromUTF8 (path));
        const auto written = standardError.finish();

        // One line that names what was asked for; the wording is free.
        EXPECT_FALSE (resource.has_value());
        // Exactly one newline, at the end of the output, and the requested path must appear in the
        // text.
        EXPECT_EQ (std::count (written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_EQ (written.back(), '\n');
        EXPECT_NE (written.find (path), std::string::npos) << written;
    }
}

TEST (ResourceProvider, EveryRequestGetsItsOwnBuffer)
{
    // Reference copy of the embedded image, taken before any request is made.
    const std::string embedded = bytes (BinaryData::muscles_png, BinaryData::muscles_pngSize);
    auto first = Editor::getResource ("/assets/muscles.png");
    auto second = Editor::getResource ("/assets/muscles.png");
    ASSERT_TRUE (first.has_value() && second.has_value());
    // Two requests must not share storage, and neither may point into the embedded array itself.
    EXPECT_NE (first->data.data(), second->data.data());
    EXPECT_NE ((const void*) first->data.data(), (const void*) BinaryData::muscles_png);

    // Overwriting the first copy with 0x5a must leave the second copy, the embedded data and a
    // third request unchanged.
    for (auto& b : first->data)
        b = std::byte { 0x5a };

    EXPECT_EQ (bytes (*second), embedded);
    EXPECT_EQ (bytes (BinaryData::muscles_png, BinaryData::muscles_pngSize), embedded);
    EXPECT_EQ (bytes (*Editor::getResource ("/assets/muscles.png")), embedded);
}

//==============================================================================
TEST (EmbeddedFiles, TableNamesFilesAndLookupsInOrder)
{
    struct Entry
    {
        const char* name;
        const char* fileName;
        const char* data;
        int size;
    };
    // Expected order of BinaryData's resource table. In these rows the resource name drops dashes
    // and turns dots into underscores: engine-view.js becomes engineview_js.
    const Entry entries[] {
        { "index_html",              "index.html",              BinaryData::index_html,              BinaryData::index_htmlSize },
        { "index_js",                "index.js",                BinaryData::index_js,                BinaryData::index_jsSize },
        { "check_native_interop_js", "check_native_interop.js", BinaryData::check_native_interop_js, BinaryData::check_native_interop_jsSize },
        { "engineview_js",           "engine-view.js",          BinaryData::engineview_js,           BinaryData::engineview_jsSize },
        { "parameters_js",           "parameters.js",           BinaryData::parameters_js,           BinaryData::parameters_jsSize },
        { "paper1_jpg",              "paper1.jpg",              BinaryData::paper1_jpg,              BinaryData::paper1_jpgSize },
        { "muscles_png",             "muscles.png",             BinaryData::muscles_png,             BinaryData::muscles_pngSize },
    };

    // The count is checked first so that the indexed loop stays within namedResourceList.
    ASSERT_EQ (BinaryData::namedResourceListSize, (int) std::size (entries));
    for (int i = 0; i < (int) std::size (entries); ++i)
    {
        const auto& entry = entries[i];
        SCOPED_TRACE (entry.name);
        EXPECT_STREQ (BinaryData::namedResourceList[i], entry.name);
        EXPECT_STREQ (BinaryData::originalFilenames[i], entry.fileName);

        // Starts at -1 so the test can tell that getNamedResource wrote the size.
        int size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (entry.name, size), entry.data);
        EXPECT_EQ (size, entry.size);
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (entry.name), entry.fileName);
    }
}

TEST (EmbeddedFiles, UnknownNamesFindNothing)
{
    // File names, other cases and near misses are not resource names.
    const char* const unknown[] { "index.html", "INDEX_HTML", "index_htm", "muscles.png", "", "index_html " };
    for (const auto* name : unknown)
    {
        SCOPED_TRACE (std::string ("name \"") + name + "\"");
        int size = -1;
        // An unknown name must yield nullptr, set the size to 0 and have no original file name.
        EXPECT_EQ (BinaryData::getNamedResource (name, size), nullptr);
        EXPECT_EQ (size, 0);
        EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename (name), nullptr);
    }

    int size = -1;
    // A null name is handled the same way as an unknown one.
    EXPECT_EQ (BinaryData::getNamedResource (nullptr, size), nullptr);
    EXPECT_EQ (size, 0);
}

TEST (EmbeddedFiles, ThePageLoadsTheFrontendLibraryWhichLoadsOurInteropChecker)
{
    const auto page = bytes (BinaryData::index_html, BinaryData::index_htmlSize);
    // rfind from position 0 is a prefix test: the page must begin with the doctype.
    EXPECT_EQ (page.rfind ("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE (page.find ("./js/juce/index.js"), std::string::npos);

    // The library from the JUCE tree, with its import of the checker and what the page uses.
    const auto library = bytes (BinaryData::index_js, BinaryData::index_jsSize);
    // Marks the library as the JUCE frontend file, which must import the checker and define the
    // three state getters the page uses.
    EXPECT_NE (library.find ("This file is part of the JUCE framework"), std::string::npos);
    EXPECT_NE (library.find ("import \"./check_native_interop.js\";"), std::string::npos);
    for (const auto* name : { "getSliderState", "getToggleState", "getComboBoxState" })
        EXPECT_NE (library.find (name), std::string::npos) << name;

    // The checker is imported for its effect only: a plain script that looks for the bridge.
    const auto checker = bytes (BinaryData::check_native_interop_js, BinaryData::check_native_interop_jsSize);
    EXPECT_NE (checker.find ("window.__JUCE__"), std::string::npos);
    // The search is over raw text, so the word "export" anywhere in the file, even inside a
    // comment, fails this check.
    EXPECT_EQ (checker.find ("export"), std::string::npos);
}

TEST (EmbeddedFiles, PicturesDecodeAndThePlateKeepsItsTransparency)
{
    // The page scales both to cover their boxes, so their sizes are free.
    const auto paper = juce::ImageFileFormat::loadFrom (BinaryData::paper1_jpg, (size_t) BinaryData::paper1_jpgSize);
    // loadFrom works out the format from the bytes; isValid is false when decoding fails.
    const auto plate = juce::ImageFileFormat::loadFrom (BinaryData::muscles_png, (size_t) BinaryData::muscles_pngSize);
    EXPECT_TRUE (paper.isValid());
    EXPECT_TRUE (plate.isValid());
    EXPECT_TRUE (plate.hasAlphaChannel());
}

//==============================================================================
TEST (Editor, FixedSizeAndFilledByItsWebView)
{
    // A fresh processor per test, so no parameter state carries over from another test.
    AmbertideAudioProcessor processor;
    ASSERT_TRUE (processor.hasEditor());
    auto editor = openEditor (processor);
    ASSERT_NE (editor, nullptr) << "createEditor does not make an AmbertideAudioProcessorEditor";
    // The processor must report this editor as its active one.
    EXPECT_EQ (processor.getActiveEditor(), editor.get());

    EXPECT_EQ (editor->getWidth(), 550);
    EXPECT_EQ (editor->getHeight(), 530);
    EXPECT_FALSE (editor->isResizable());

    auto* webView = AmbertideEditorProbe::webView (*editor);
    ASSERT_NE (webView, nullptr);
    // The web view is the editor's only child and covers its whole area.
    ASSERT_EQ (editor->getNumChildComponents(), 1);
    EXPECT_EQ (editor->getChildComponent (0), webView);
    EXPECT_TRUE (webView->isVisible());
    EXPECT_EQ (webView->getBounds(), editor->getLocalBounds());

    // One attachment per row of bindings.
    EXPECT_EQ (AmbertideEditorProbe::attachmentCount (*editor), 12);
    // Constructing the editor alone must not start loading the page.
    EXPECT_FALSE (AmbertideEditorProbe::navigationRequested (*editor));
}

TEST (Editor, RelaysAreNamedByParameterIdInBindingOrder)
{
    AmbertideAudioProcessor processor;
    auto editor = openEditor (processor);
    ASSERT_NE (editor, nullptr);

    const auto relays = AmbertideEditorProbe::relays (*editor);
    ASSERT_EQ (relays.size(), std::size (bindings));

    for (size_t row = 0; row < relays.size(); ++row)
    {
        const auto& binding = bindings[row];
        SCOPED_TRACE (binding.id);
        ASSERT_NE (relays[row], nullptr);

        // Each relay applied to empty options must register exactly one initialisation entry (its
        // list name and parameter ID) and a listener under its prefix plus ID.
        const auto options = relays[row]->buildOptions (Options {});
        ASSERT_EQ (options.getInitialisationData().size(), 1u);
        EXPECT_EQ (options.getInitialisationData()[0].first, binding.list);
        EXPECT_EQ (options.getInitialisationData()[0].second.toString(), binding.id);
        EXPECT_TRUE (relayEventHandler (*relays[row], juce::String (binding.eventPrefix) + binding.id) != nullptr);
    }
}

TEST (Editor, PageEventsReachOnlyTheirOwnParameter)
{
    // What the page's state objects send: slider values in plain units, toggles as booleans,
    // combo boxes as the choice's position from 0 to 1.
    struct Case
    {
        size_t row;
        juce::var sent;
        float expectedPlain;
    };
    // Row, value sent and expected plain value. Sliders send plain units directly; toggles send
    // true, which gives 1; combo boxes send a position, so LFO_SHAPE at position 0.5 must land on
    // choice 1.
    const Case cases[] {
        { 0, -23.5, -23.5f }, { 1, 37.0, 37.0f },  { 2, 250.0, 250.0f }, { 3, 13.0, 13.0f },
        { 4, 42.0, 42.0f },   { 5, 12.5, 12.5f },  { 6, true, 1.0f },     { 7, true, 1.0f },
        { 8, 1.0, 1.0f },     { 9, 2.5, 2.5f },    { 10, 75.0, 75.0f },   { 11, 0.5, 1.0f },
    };

    for (const auto& c : cases)
    {
        const auto& binding = bindings[c.row];
        SCOPED_TRACE (binding.id);

        // A new processor and editor per case, so that earlier cases cannot change the values
        // compared.
        AmbertideAudioProcessor processor;
        auto editor = openEditor (processor);
        ASSERT_NE (editor, nullptr);
        auto* relay = AmbertideEditorProbe::relays (*editor)[c.row];
        const auto handler = relayEventHandler (*relay, juce::String (binding.eventPrefix) + binding.id);
        ASSERT_TRUE (handler != nullptr);

        // Expected values are all current ones with only the bound parameter replaced. Comparing
        // whole maps catches a relay that writes to a different parameter.
        auto expected = plainValues (processor);
        expected[binding.id] = c.expectedPlain;

        handler (pageEvent ("valueChanged", c.sent));
        EXPECT_EQ (plainValues (processor), expected);
    }
}

TEST (Editor, KnobDragsAreGesturesAndClicksAreCompleteGestures)
{
    AmbertideAudioProcessor processor;
    auto editor = openEditor (processor);
    ASSERT_NE (editor, nullptr);
    // One editor serves all rows. Each row's log is created inside the loop, so it records only
    // that row's parameter, and only from that point on.
    const auto relays = AmbertideEditorProbe::relays (*editor);

    for (size_t row = 0; row < relays.size(); ++row)
    {
        const auto& binding = bindings[row];
        SCOPED_TRACE (binding.id);
        auto& parameter = *processor.apvts.getParameter (binding.id);
        const auto handler = relayEventHandler (*relays[row], juce::String (binding.eventPrefix) + binding.id);
        ASSERT_TRUE (handler != nullptr);

        ParameterEventLog log (parameter);
        // The range converts 25 % and 75 % of the slider's travel into plain values for the page
        // to send.
        const auto range = parameter.getNormalisableRange();

        if (std::string (binding.list) == "__juce__sliders")
        {
            handler (pageEvent ("sliderDragStarted"));
            handler (pageEvent ("valueChanged", range.convertFrom0to1 (0.25f)));
            handler (pageEvent ("valueChanged", range.convertFrom0to1 (0.75f)));
            handler (pageEvent ("sliderDragEnded"));
            EXPECT_EQ (log.events, (std::vector<std::string> { "begin", "value", "value", "end" }));
            // The final value is 75 % snapped to a legal step and normalised again, because
            // stepped parameters round what they are sent.
            EXPECT_NEAR (parameter.getValue(), range.convertTo0to1 (range.snapToLegalValue (range.convertFrom0to1 (0.75f))), 1.0e-6);
        }
        else
        {
            // A single valueChanged from a toggle or combo box must form a complete begin, value,
            // end gesture and reach normalised 1.
            const auto sent = std::string (binding.list) == "__juce__toggles" ? juce::var (true) : juce::var (1.0);
            handler (pageEvent ("valueChanged", sent));
            EXPECT_EQ (log.events, (std::vector<std::string> { "begin", "value", "end" }));
            EXPECT_EQ (parameter.getValue(), 1.0f);
        }
    }
}

// Showing needs a real window, which this test program cannot open (it is not a JUCE
// application); the end-to-end program checks the navigation when the window is shown.
TEST (Editor, DoesNotNavigateBeforeItIsOnScreen)
{
    AmbertideAudioProcessor processor;
    auto editor = openEditor (processor);
    ASSERT_NE (editor, nullptr);

    // Calls the notification directly while the editor has no parent, as a host might before
    // attaching it.
    editor->parentHierarchyChanged();
    EXPECT_FALSE (AmbertideEditorProbe::navigationRequested (*editor)) << "navigated while not on screen";

    // Hosts put the editor into their window's component tree before the window appears.
    juce::Component frame, window;
    // Neither component is on a desktop, so isShowing stays false even though every component is
    // visible.
    window.setSize (550, 530);
    window.addAndMakeVisible (frame);
    frame.setBounds (window.getLocalBounds());
    frame.addAndMakeVisible (*editor);
    EXPECT_FALSE (editor->isShowing());
    EXPECT_FALSE (AmbertideEditorProbe::navigationRequested (*editor)) << "navigated inside a window that is not on screen";

    // Adding the editor to window moves it out of frame; it is still not on screen.
    window.addAndMakeVisible (*editor);
    EXPECT_FALSE (AmbertideEditorProbe::navigationRequested (*editor));
    // Leaves the editor without a parent before frame and window, which were declared after it,
    // are destroyed first.
    window.removeChildComponent (editor.get());
}

TEST (Editor, ClosingAndReopeningLeavesParametersAlone)
{
    AmbertideAudioProcessor processor;
    // Plain values that differ from the defaults: toggles as 1, and MODE and LFO_SHAPE as choice
    // indices.
    const std::pair<const char*, float> settings[] {
        { "THRESHOLD", -12.5f }, { "DRIFT", 33.0f },   { "GRAIN_SIZE", 125.0f }, { "GRAIN_COUNT", 21.0f },
        { "MIX", 64.0f },        { "DETUNE", 7.5f },   { "FREEZE", 1.0f },       { "REVERSE", 1.0f },
        { "MODE", 1.0f },        { "LFO_RATE", 3.25f }, { "LFO_DEPTH", 12.0f },  { "LFO_SHAPE", 2.0f },
    };
    for (const auto& [id, value] : settings)
        setPlain (processor, id, value);
    const auto before = plainValues (processor);

    // Two rounds, so a second editor made for the same processor is checked as well.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round);
        auto editor = openEditor (processor);
        ASSERT_NE (editor, nullptr);
        EXPECT_FALSE (AmbertideEditorProbe::navigationRequested (*editor)) << "a new editor starts afresh";
        EXPECT_EQ (plainValues (processor), before) << "opening changed a parameter";

        // Destroying the editor must clear the processor's active editor and leave every parameter
        // as it was.
        editor.reset();
        EXPECT_EQ (processor.getActiveEditor(), nullptr);
        EXPECT_EQ (plainValues (processor), before) << "closing changed a parameter";
    }
}
