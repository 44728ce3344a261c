// End-to-end checks of the editor with the real page in JUCE's Linux web view.
//
//   ambertide_e2e --out editor.png
//       Opens the editor in a window, waits for the page to load and bind, drives parameters
//       from C++ and controls from the page's script, checks the page is never reloaded, saves
//       a screenshot of the editor, right-clicks it and tries to navigate away (the page must
//       stay, bound, with no browser menu), closes it and reopens it.
//
//   ambertide_e2e --live-view --out <folder> [--cpu-seconds N]
//       Runs the engine on a paced audio thread with the editor open in Threshold mode: the page
//       shows the input level, then the automatic freeze within 200 ms of the input going silent
//       (the quickest of up to three tries) and the grains moving; reopening the editor sends the frozen overview again. Logs the CPU
//       time of the web view's processes over N s (default 20; 0 measures nothing) each with the
//       engine stopped, live and frozen, split per process and thread (the X server's too) with
//       how busy the machine was, and saves a screenshot of each (live.png, frozen.png) in the folder.
//
//   ambertide_e2e --standalone <Standalone executable> --out standalone.png
//       Starts the Standalone (its output goes to standalone.log beside the picture), waits until
//       its window shows the page and has come to rest, saves a screenshot, resizes the window from
//       outside (it must go back to the editor's fixed size), then interrupts it and checks that it
//       quits and that its web view helper processes end with it.
//
// Every wait is bounded; a failure names what was awaited and what was last seen.
// Needs an X display with a window manager (scripts/with-display).
#include "EditorProbe.h"
#include "TestHelpers.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace ambertide::test;

namespace
{
void log (const juce::String& text)
{
    std::cout << text << std::endl;
}

//==============================================================================
/** Runs a list of steps from a timer. Each step is polled until it passes, fails or runs out of time. */
class StepRunner : private juce::Timer
{
public:
    enum class Outcome { pending, passed, failed };

    struct Step
    {
        juce::String name;
        std::function<void()> begin;
        std::function<Outcome()> poll;
        std::function<juce::String()> lastSeen;
        int timeoutMs = 20000;
    };

    void add (Step step) { steps.push_back (std::move (step)); }

    /** A step that only does something. */
    void action (const juce::String& name, std::function<void()> fn)
    {
        add ({ name, std::move (fn), [] { return Outcome::passed; }, {}, 0 });
    }

    /** A step that checks something once. */
    void check (const juce::String& name, std::function<bool()> condition, std::function<juce::String()> seen = {})
    {
        add ({ name, {}, [condition] { return condition() ? Outcome::passed : Outcome::failed; }, std::move (seen), 0 });
    }

    /** A step that waits, boundedly, for a condition to hold. */
    void waitFor (const juce::String& name, std::function<bool()> condition, std::function<juce::String()> seen = {}, int timeoutMs = 20000)
    {
        add ({ name, {}, [condition] { return condition() ? Outcome::passed : Outcome::pending; }, std::move (seen), timeoutMs });
    }

    void run (std::function<void (bool)> onFinished)
    {
        finished = std::move (onFinished);
        startTimer (20);
    }

private:
    void timerCallback() override
    {
        if (current >= steps.size())
            return finish (true);

        auto& step = steps[current];
        const auto now = juce::Time::getMillisecondCounter();

        if (! started)
        {
            started = true;
            stepStart = now;
            if (step.begin)
                step.begin();
        }

        const auto outcome = step.poll();
        const auto elapsed = (int) (now - stepStart);

        if (outcome == Outcome::passed)
        {
            log ("  ok   " + step.name + (elapsed > 0 ? " (" + juce::String (elapsed) + " ms)" : juce::String()));
            ++current;
            started = false;
            return;
        }

        if (outcome == Outcome::failed || elapsed > step.timeoutMs)
        {
            log ("  FAIL " + step.name
                 + (outcome == Outcome::failed ? juce::String() : " (gave up after " + juce::String (step.timeoutMs) + " ms)")
                 + (step.lastSeen ? "\n       last seen: " + step.lastSeen() : juce::String()));
            finish (false);
        }
    }

    void finish (bool success)
    {
        stopTimer();
        if (finished)
            std::exchange (finished, nullptr) (success);
    }

    std::vector<Step> steps;
    size_t current = 0;
    bool started = false;
    juce::uint32 stepStart = 0;
    std::function<void (bool)> finished;
};

//==============================================================================
/** Evaluates one expression in the page again and again, keeping the latest answer as text. */
class PagePoll
{
public:
    PagePoll (std::function<juce::WebBrowserComponent*()> browserToUse, juce::String expressionToEvaluate)
        : browser (std::move (browserToUse)), expression (std::move (expressionToEvaluate))
    {
    }

    /** Asks again if no answer is outstanding; returns the latest answer. */
    juce::String latest()
    {
        if (! *outstanding)
            if (auto* b = browser())
            {
                *outstanding = true;
                b->evaluateJavascript ("(() => { try { return String(" + expression + "); } catch (e) { return 'threw: ' + e; } })()",
                                       [answer = answer, outstanding = outstanding, answers = answers] (juce::WebBrowserComponent::EvaluationResult result) {
                                           ++*answers;
                                           if (auto* value = result.getResult())
                                               *answer = value->toString();
                                           else if (auto* error = result.getError())
                                               *answer = "error: " + error->message;
                                           *outstanding = false;
                                       });
            }
        return *answer;
    }

    juce::String lastAnswer() const { return *answer; }

    /** True once the same answer has come back this many times in a row. */
    bool steady (int times)
    {
        const auto now = latest();
        if (now != steadyAnswer)
        {
            steadyAnswer = now;
            steadyFrom = *answers;
        }
        return ! now.startsWith ("(no answer") && *answers - steadyFrom >= times;
    }

private:
    std::function<juce::WebBrowserComponent*()> browser;
    juce::String expression;
    // Shared with the callbacks, which may outlive this object.
    std::shared_ptr<juce::String> answer = std::make_shared<juce::String> ("(no answer yet)");
    std::shared_ptr<bool> outstanding = std::make_shared<bool> (false);
    std::shared_ptr<int> answers = std::make_shared<int> (0);
    juce::String steadyAnswer;
    int steadyFrom = 0;
};

//==============================================================================
/** Records what a parameter reports to the host, on any thread. */
struct HostSide : juce::AudioProcessorParameter::Listener
{
    explicit HostSide (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~HostSide() override { parameter.removeListener (this); }

    void parameterValueChanged (int, float) override
    {
        const juce::ScopedLock sl (lock);
        if (events.isEmpty() || events[events.size() - 1] != "value")
            events.add ("value");
    }

    void parameterGestureChanged (int, bool starting) override
    {
        const juce::ScopedLock sl (lock);
        events.add (starting ? "begin" : "end");
    }

    juce::String summary() const
    {
        const juce::ScopedLock sl (lock);
        return events.joinIntoString (" ");
    }

    juce::AudioProcessorParameter& parameter;
    juce::CriticalSection lock;
    juce::StringArray events;
};

//==============================================================================
/** Runs a command-line tool (xdotool, for instance) and returns what it printed. */
juce::String runTool (const juce::StringArray& args)
{
    // Standard output only: an X error on standard error (a window that went away while
    // xdotool listed it) would otherwise be read as part of the answer.
    juce::ChildProcess tool;
    if (! tool.start (args, juce::ChildProcess::wantStdOut))
        return {};
    auto output = tool.readAllProcessOutput();
    tool.waitForProcessToFinish (10000);
    return output;
}

/** Where an X window is on the screen, as the X server has it (under a window manager
    the frame moves the window after its program last heard of its position). */
juce::Rectangle<int> screenArea (const juce::String& windowId)
{
    const auto info = runTool ({ "xwininfo", "-id", windowId });
    const auto valueOf = [&info] (const char* label) { return info.fromFirstOccurrenceOf (label, false, false).trim().getIntValue(); };
    return { valueOf ("Absolute upper-left X:"), valueOf ("Absolute upper-left Y:"), valueOf ("Width:"), valueOf ("Height:") };
}

//==============================================================================
/** Saves the given screen area with ImageMagick and loads it back. */
juce::Image captureScreen (juce::Rectangle<int> area, const juce::File& file, juce::String& problem)
{
    file.deleteFile();
    juce::ChildProcess import;
    const juce::StringArray args { "import", "-window", "root",
                                   "-crop", juce::String (area.getWidth()) + "x" + juce::String (area.getHeight())
                                                + "+" + juce::String (area.getX()) + "+" + juce::String (area.getY()),
                                   "+repage", file.getFullPathName() };
    if (! import.start (args) || ! import.waitForProcessToFinish (20000) || import.getExitCode() != 0)
    {
        problem = "ImageMagick's import could not capture the screen";
        return {};
    }
    return juce::ImageFileFormat::loadFrom (file);
}

/** The freeze blob's resting fill, #3a5a4a: a page that has loaded and styled itself shows a
    solid patch of it; a blank or unstyled web view has none. */
int freezeBlobPixels (const juce::Image& image)
{
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = image.getPixelAt (x, y);
            if (std::abs (c.getRed() - 0x3a) <= 6 && std::abs (c.getGreen() - 0x5a) <= 6 && std::abs (c.getBlue() - 0x4a) <= 6)
                ++count;
        }
    return count;
}

// About half of the 140 by 140 blob; its label and outline take some of it.
constexpr int minimumBlobPixels = 6000;

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

constexpr int editorHeight = 530; // the editor's fixed size is 550 by 530

/** The same picture in the bottom `rows` rows, but for a few pixels that the web view may
    rasterise differently after a resize (anti-aliased edges): at most one in 200. A page
    stuck in a corner beside a blank band differs in tens of thousands. */
bool nearlySamePixelsAtBottom (const juce::Image& a, const juce::Image& b, int rows)
{
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds() || a.getHeight() < rows)
        return false;
    int differing = 0;
    for (int y = a.getHeight() - rows; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                ++differing;
    return differing * 200 <= a.getWidth() * rows;
}

/** The page's paper runs to the bottom edge of the window (a few rows above it, clear of the
    border): a row of it has many colours, the blank band below a misplaced editor has one. */
bool pageReachesBottom (const juce::Image& image)
{
    if (! image.isValid() || image.getHeight() < 10)
        return false;
    std::set<juce::uint32> colours;
    const auto y = image.getHeight() - 8;
    for (int x = 0; x < image.getWidth(); ++x)
        colours.insert (image.getPixelAt (x, y).getARGB());
    return colours.size() >= 16;
}

juce::String pixelSummary (const juce::Image& image)
{
    if (! image.isValid())
        return "no image";
    return juce::String (image.getWidth()) + "x" + juce::String (image.getHeight()) + " image with "
         + juce::String (freezeBlobPixels (image)) + " freeze-blob pixels (need " + juce::String (minimumBlobPixels) + ")";
}

//==============================================================================
class EditorWindow : public juce::DocumentWindow
{
public:
    explicit EditorWindow (juce::AudioProcessorEditor& editor)
        : DocumentWindow ("Ambertide editor test", juce::Colours::black, 0)
    {
        setUsingNativeTitleBar (true);
        setContentNonOwned (&editor, true);
        setTopLeftPosition (100, 100);
    }

    void closeButtonPressed() override {}
};

//==============================================================================
/** The editor, in a window, with the page driven from both sides. */
class EditorScenario
{
public:
    explicit EditorScenario (juce::File screenshotFile) : screenshot (std::move (screenshotFile)) {}

    void run (std::function<void (bool)> onFinished)
    {
        // Values the page cannot show before it has bound to the parameters.
        setPlain (processor, "THRESHOLD", -23.5f);
        setPlain (processor, "GRAIN_SIZE", 640.0f);

        openEditor ("first editor", "-23.5 dB", "640 ms");
        checkRegistrations();
        runner.action ("mark the loaded page", [this] { evaluate ("window.__ambertideFirstLoad = true"); });
        hostToPage();
        pageToHost();
        noSecondNavigation();
        takeScreenshot();
        staysOnItsPage();
        closeAndReopen();

        runner.run ([this, onFinished] (bool ok) {
            closeEditor();
            onFinished (ok);
        });
    }

private:
    juce::WebBrowserComponent* browser() const
    {
        return editor != nullptr ? AmbertideEditorProbe::webView (*editor) : nullptr;
    }

    void evaluate (const juce::String& script)
    {
        if (auto* b = browser())
            b->evaluateJavascript (script);
    }

    /** Waits until a page expression reads as expected. */
    void waitForPage (const juce::String& name, const juce::String& expression, const juce::String& expected, int timeoutMs = 20000)
    {
        auto poll = std::make_shared<PagePoll> ([this] { return browser(); }, expression);
        runner.waitFor (name, [poll, expected] { return poll->latest() == expected; },
                        [poll, expression, expected] { return expression + " is \"" + poll->lastAnswer() + "\", expected \"" + expected + "\""; },
                        timeoutMs);
    }

    void waitForPlain (const juce::String& name, const char* id, float expected, float tolerance = 1.0e-4f)
    {
        runner.waitFor (name, [this, id, expected, tolerance] { return std::abs (plain (processor, id) - expected) <= tolerance; },
                        [this, id, expected] { return juce::String (id) + " is " + juce::String (plain (processor, id)) + ", expected " + juce::String (expected); });
    }

    void openEditor (const juce::String& which, const juce::String& thresholdText, const juce::String& grainSizeText)
    {
        runner.check ("create the " + which + " and put it in a window that is not shown yet", [this] {
            editor.reset (dynamic_cast<AmbertideAudioProcessorEditor*> (processor.createEditorIfNeeded()));
            if (editor == nullptr)
                return false;
            window = std::make_unique<EditorWindow> (*editor);
            return window->isOnDesktop() && ! editor->isShowing();
        });
        runner.check ("it has not navigated yet", [this] { return ! AmbertideEditorProbe::navigationRequested (*editor); });
        waitForPage ("the hidden web view has no page", "location.href", "about:blank");
        runner.action ("show the window", [this] { window->setVisible (true); });
        runner.check ("the " + which + " is 550 by 530, filled by its web view, and has navigated", [this] {
            return editor->getWidth() == 550 && editor->getHeight() == 530 && editor->isShowing()
                && browser() != nullptr && browser()->getBounds() == editor->getLocalBounds()
                && AmbertideEditorProbe::navigationRequested (*editor);
        });

        // Loaded, the library present, and the initial values arrived (the markup says -40.0 dB and 400 ms).
        waitForPage ("the page loads and binds", "document.readyState + ' ' + typeof window.__JUCE__ + ' '"
                                                 " + document.querySelector('#threshold-knob .knob-value').textContent"
                                                 " + ' ' + document.querySelector('#grain-size-knob .knob-value').textContent",
                     "complete object " + thresholdText + " " + grainSizeText,
                     60000);
    }

    void checkRegistrations()
    {
        waitForPage ("the page knows the twelve relays by parameter ID, in binding order",
                     "JSON.stringify([window.__JUCE__.initialisationData.__juce__sliders,"
                     " window.__JUCE__.initialisationData.__juce__toggles,"
                     " window.__JUCE__.initialisationData.__juce__comboBoxes])",
                     R"([["THRESHOLD","DRIFT","GRAIN_SIZE","GRAIN_COUNT","MIX","DETUNE","LFO_RATE","LFO_DEPTH"],)"
                     R"(["FREEZE","REVERSE"],["MODE","LFO_SHAPE"]])");
    }

    void hostToPage()
    {
        struct Case
        {
            const char* id;
            float value;
            const char* expression;
            const char* expected;
            bool fromOtherThread;
        };

        static const Case cases[] {
            { "THRESHOLD",   -12.0f, "document.querySelector('#threshold-knob .knob-value').textContent", "-12.0 dB", false },
            { "DRIFT",        37.0f, "document.querySelector('#drift-knob .knob-value').textContent",     "37%",      false },
            { "GRAIN_SIZE",  250.0f, "document.querySelector('#grain-size-knob .knob-value').textContent", "250 ms",  false },
            { "GRAIN_COUNT",  13.0f, "document.querySelector('#grain-count-knob .knob-value').textContent", "13",     false },
            { "DETUNE",       12.5f, "document.querySelector('#detune-knob .knob-value').textContent",    "12.5 ct",  false },
            { "MIX",          42.0f, "document.querySelector('#mix-knob .knob-value').textContent",       "42%",      true },
            { "LFO_RATE",      2.5f, "document.querySelector('#lfo-rate-knob .knob-value').textContent",  "2.50 Hz",  false },
            { "LFO_DEPTH",    75.0f, "document.querySelector('#lfo-depth-knob .knob-value').textContent", "75%",      true },
            { "REVERSE",       1.0f, "document.querySelector('#reverse-toggle').classList.contains('active')", "true", false },
            { "FREEZE",        1.0f, "[document.querySelector('#freeze-button').classList.contains('active'),"
                                     " document.querySelector('#grain-particles').classList.contains('active')].join()", "true,true", false },
            { "MODE",          1.0f, "[document.querySelector('.mode-option.active').textContent.trim(),"
                                     " document.querySelector('#threshold-knob').classList.contains('disabled'),"
                                     " document.querySelector('#freeze-button').classList.contains('disabled')].join()",
                                     "Threshold,false,true", false },
            { "LFO_SHAPE",     2.0f, "document.querySelector('.lfo-shape-option.active').textContent.trim()", "Rnd", false },
        };

        for (const auto& c : cases)
        {
            runner.action (juce::String ("set ") + c.id + " to " + juce::String (c.value) + (c.fromOtherThread ? " from another thread" : ""),
                           [this, c] {
                               if (c.fromOtherThread)
                                   std::thread ([this, c] { setPlain (processor, c.id, c.value); }).join();
                               else
                                   setPlain (processor, c.id, c.value);
                           });
            waitForPage (juce::String ("the page shows ") + c.id, c.expression, c.expected);
        }
    }

    void pageToHost()
    {
        auto click = [this] (const juce::String& selector) {
            return [this, selector] { evaluate ("document.querySelector('" + selector + "').click()"); };
        };

        // Still in Threshold mode with FREEZE on: a click on the freeze button must send nothing.
        // The page's messages arrive in order, so once the later click on Manual has arrived,
        // anything the freeze click sent would have arrived too.
        runner.action ("in Threshold mode, click the freeze button and then Manual", [this] {
            evaluate ("document.querySelector('#freeze-button').click();"
                      " document.querySelector('.mode-option[data-mode=\"0\"]').click()");
        });
        waitForPlain ("MODE becomes Manual", "MODE", 0.0f);
        runner.check ("FREEZE stayed on", [this] { return plain (processor, "FREEZE") > 0.5f; });
        waitForPage ("the page shows Manual mode", "document.querySelector('.mode-option.active').textContent.trim()", "Manual");

        runner.check ("FREEZE is on before the click", [this] { return plain (processor, "FREEZE") > 0.5f; });
        runner.action ("click the freeze button", click ("#freeze-button"));
        waitForPlain ("FREEZE turns off", "FREEZE", 0.0f);
        runner.check ("REVERSE is on before the click", [this] { return plain (processor, "REVERSE") > 0.5f; });
        runner.action ("click the reverse toggle", click ("#reverse-toggle"));
        waitForPlain ("REVERSE turns off", "REVERSE", 0.0f);
        runner.action ("click the Tri shape", click (".lfo-shape-option[data-shape=\"1\"]"));
        waitForPlain ("LFO_SHAPE becomes Triangle", "LFO_SHAPE", 1.0f);
        waitForPage ("the page shows Tri", "document.querySelector('.lfo-shape-option.active').textContent.trim()", "Tri");

        // Drag the Drift knob 60 pixels up from 37%: 0.005 per pixel makes 67%.
        runner.action ("listen to DRIFT as a host", [this] { drift = std::make_unique<HostSide> (*processor.apvts.getParameter ("DRIFT")); });
        runner.action ("drag the Drift knob 60 pixels up", [this] {
            evaluate ("(() => {"
                      " const visual = document.querySelector('#drift-knob .knob-visual');"
                      " const at = (y) => ({ bubbles: true, cancelable: true, clientX: 100, clientY: y, button: 0 });"
                      " visual.dispatchEvent(new MouseEvent('mousedown', at(400)));"
                      " for (const y of [390, 370, 340]) document.dispatchEvent(new MouseEvent('mousemove', at(y)));"
                      " document.dispatchEvent(new MouseEvent('mouseup', at(340)));"
                      "})()");
        });
        runner.waitFor ("the host sees one gesture around the drag, ending at 67%",
                        [this] { return drift->summary() == "begin value end" && std::abs (plain (processor, "DRIFT") - 67.0f) < 0.05f; },
                        [this] { return "events \"" + drift->summary() + "\", DRIFT " + juce::String (plain (processor, "DRIFT")); });
        waitForPage ("the page shows the dragged value", "document.querySelector('#drift-knob .knob-value').textContent", "67%");
        runner.action ("stop listening", [this] { drift.reset(); });
    }

    void noSecondNavigation()
    {
        runner.action ("hide the window, show it again and move the editor to a new parent", [this] {
            window->setVisible (false);
            window->setVisible (true);
            frame = std::make_unique<juce::Component>();
            frame->setSize (550, 530);
            window->setContentNonOwned (frame.get(), true);
            frame->addAndMakeVisible (*editor);
        });
        runner.action ("change MIX from the host", [this] { setPlain (processor, "MIX", 55.0f); });
        waitForPage ("the page follows it", "document.querySelector('#mix-knob .knob-value').textContent", "55%");
        // A second navigation would replace the document and lose the mark; it is watched over
        // 25 fresh reads so that a reload started by the re-show has time to take effect.
        auto mark = std::make_shared<PagePoll> ([this] { return browser(); }, "window.__ambertideFirstLoad === true");
        runner.add ({ "the page was not loaded a second time", {},
                      [mark] {
                          const auto steady = mark->steady (25);
                          if (mark->lastAnswer() == "false")
                              return StepRunner::Outcome::failed;
                          return steady && mark->lastAnswer() == "true" ? StepRunner::Outcome::passed : StepRunner::Outcome::pending;
                      },
                      [mark] { return "the first page's mark reads " + mark->lastAnswer(); } });
    }

    void takeScreenshot()
    {
        // Let the knobs' vines settle before the picture.
        auto vines = std::make_shared<PagePoll> ([this] { return browser(); },
                                                 "[...document.querySelectorAll('.knob-vine')].map(v => v.getAttribute('stroke-dashoffset')).join()");
        runner.waitFor ("the knobs' vines come to rest", [vines] { return vines->steady (5); },
                        [vines] { return "dash offsets " + vines->lastAnswer(); });
        runner.add ({ "screenshot of the editor shows the page",
                      {},
                      [this] {
                          juce::String problem;
                          shot = captureScreen (editor->getScreenBounds(), screenshot, problem);
                          if (problem.isNotEmpty())
                              return StepRunner::Outcome::failed;
                          return freezeBlobPixels (shot) >= minimumBlobPixels ? StepRunner::Outcome::passed : StepRunner::Outcome::pending;
                      },
                      [this] { return pixelSummary (shot) + ", saved as " + screenshot.getFullPathName(); },
                      20000 });
        runner.action ("saved " + screenshot.getFullPathName(), [] {});
    }

    /** Where the editor is on the screen, as the X server has it. */
    juce::Rectangle<int> editorArea() const
    {
        auto* peer = editor->getPeer();
        const auto windowArea = screenArea (juce::String ((juce::pointer_sized_int) peer->getNativeHandle()));
        return peer->getComponent().getLocalArea (editor.get(), editor->getLocalBounds()) + windowArea.getPosition();
    }

    /** Watches the first page's mark and address over 25 fresh reads after something that
        would have navigated; a page replaced, even for a moment, fails the step. */
    void waitWhilePageStays (const juce::String& name)
    {
        const auto expected = "true," + juce::WebBrowserComponent::getResourceProviderRoot();
        auto mark = std::make_shared<PagePoll> ([this] { return browser(); },
                                                "[window.__ambertideFirstLoad === true, location.href].join()");
        runner.add ({ name, {},
                      [mark, expected] {
                          const auto steady = mark->steady (25);
                          const auto answer = mark->lastAnswer();
                          // While the web view weighs a navigation an evaluation can come back
                          // empty; only an answer from a document says which page is there.
                          const auto fromADocument = answer.startsWith ("true,") || answer.startsWith ("false,");
                          if (fromADocument && answer != expected)
                              return StepRunner::Outcome::failed;
                          return steady && answer == expected ? StepRunner::Outcome::passed : StepRunner::Outcome::pending;
                      },
                      [mark, expected] { return "the page reads \"" + mark->lastAnswer() + "\", expected \"" + expected + "\""; } });
    }

    void staysOnItsPage()
    {
        // A right-click with the real mouse: the page refuses the browser's menu, so the
        // editor looks the same before and after it.
        const juce::Point<int> spot (40, 300); // plain background left of the freeze button
        runner.action ("watch the page's context menu events", [this] {
            evaluate ("window.__menus = [];"
                      " window.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented))");
        });
        runner.add ({ "move the mouse over the editor and take a picture", [this, spot] {
                          const auto at = editorArea().getTopLeft() + spot;
                          runTool ({ "xdotool", "mousemove", juce::String (at.x), juce::String (at.y) });
                          pauseUntil = juce::Time::getMillisecondCounter() + 500;
                      },
                      [this] {
                          if (juce::Time::getMillisecondCounter() < pauseUntil)
                              return StepRunner::Outcome::pending;
                          juce::String problem;
                          shot = captureScreen (editorArea(), screenshot.getSiblingFile ("before-right-click.png"), problem);
                          return problem.isEmpty() && shot.isValid() ? StepRunner::Outcome::passed : StepRunner::Outcome::failed;
                      },
                      {}, 5000 });
        runner.action ("right-click", [] { runTool ({ "xdotool", "click", "3" }); });
        // A menu stays open until it is dismissed, so the editor must look as before for good; the
        // window manager may still move the window a little, so each picture looks for it afresh.
        runner.add ({ "no menu appeared over the editor", [this] { pauseUntil = juce::Time::getMillisecondCounter() + 700; },
                      [this] {
                          if (juce::Time::getMillisecondCounter() < pauseUntil)
                              return StepRunner::Outcome::pending;
                          juce::String problem;
                          afterShot = captureScreen (editorArea(), screenshot.getSiblingFile ("after-right-click.png"), problem);
                          return samePixels (shot, afterShot) ? StepRunner::Outcome::passed : StepRunner::Outcome::pending;
                      },
                      [this] { return "the editor's pixels changed (see before-right-click.png and after-right-click.png beside "
                                      + screenshot.getFileName() + ")"; },
                      4000 });
        waitForPage ("the page saw the right-click and refused the menu", "window.__menus.join()", "true");
        runner.action ("press Escape, in case a menu is open", [] { runTool ({ "xdotool", "key", "Escape" }); });
        waitWhilePageStays ("the page is still in place after the right-click");

        // Navigation the page's script asks for, and a step back in the history: the editor
        // refuses each one and the first page stays, still bound.
        waitForPage ("the history has a step to go back to", "history.length > 1", "true");

        struct Attempt { const char* name; const char* script; };
        static const Attempt attempts[] {
            { "a script sets location to a blank page",          "location.href = 'about:blank'" },
            { "a script assigns another address of the page",    "location.assign('index.html')" },
            { "a script replaces the page with a data address",  "location.replace('data:text/html,gone')" },
            { "a history step back",                             "history.back()" },
            { "a history step back by number",                   "history.go(-1)" },
        };

        for (const auto& attempt : attempts)
        {
            runner.action (attempt.name, [this, script = juce::String (attempt.script)] { evaluate (script); });
            waitWhilePageStays ("the page stays after " + juce::String (attempt.name));
        }

        runner.action ("change GRAIN_COUNT from the host", [this] { setPlain (processor, "GRAIN_COUNT", 21.0f); });
        waitForPage ("the page still follows the host", "document.querySelector('#grain-count-knob .knob-value').textContent", "21");
        runner.action ("click the reverse toggle", [this] { evaluate ("document.querySelector('#reverse-toggle').click()"); });
        waitForPlain ("the host still follows the page", "REVERSE", 1.0f);
    }

    void closeAndReopen()
    {
        runner.action ("close the editor", [this] {
            before.clear();
            for (auto* p : processor.getParameters())
                before.add (p->getValue());
            closeEditor();
        });
        runner.check ("closing left every parameter as it was", [this] {
            for (int i = 0; i < before.size(); ++i)
                if (! juce::exactlyEqual (processor.getParameters()[i]->getValue(), before[i]))
                    return false;
            return processor.getActiveEditor() == nullptr;
        });

        openEditor ("second editor", "-12.0 dB", "250 ms");
        waitForPage ("the new page shows the current values",
                     "[document.querySelector('#drift-knob .knob-value').textContent,"
                     " document.querySelector('#mix-knob .knob-value').textContent,"
                     " document.querySelector('.lfo-shape-option.active').textContent.trim(),"
                     " document.querySelector('.mode-option.active').textContent.trim(),"
                     " String(window.__ambertideFirstLoad)].join()",
                     "67%,55%,Tri,Manual,undefined");
    }

    void closeEditor()
    {
        if (window != nullptr)
            window->clearContentComponent();
        window.reset();
        frame.reset();
        editor.reset();
    }

    AmbertideAudioProcessor processor;
    std::unique_ptr<AmbertideAudioProcessorEditor> editor;
    std::unique_ptr<EditorWindow> window;
    std::unique_ptr<juce::Component> frame;
    std::unique_ptr<HostSide> drift;
    juce::Array<float> before;
    juce::File screenshot;
    juce::Image shot, afterShot;
    juce::uint32 pauseUntil = 0;
    StepRunner runner;
};

//==============================================================================
/** The engine's audio thread, paced like a sound card: a 512-sample block every 10.67 ms,
    of the test signal or, once asked, of silence. */
class PacedAudio
{
public:
    explicit PacedAudio (AmbertideAudioProcessor& p) : processor (p)
    {
        processor.setPlayConfigDetails (2, 2, 48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        thread = std::thread ([this] { run(); });
    }

    ~PacedAudio()
    {
        stopRequested = true;
        thread.join();
    }

    std::atomic<bool> silent { false };

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::int64 position = 0;
        auto next = std::chrono::steady_clock::now();

        while (! stopRequested)
        {
            if (silent)
                buffer.clear();
            else
                fillTestSignal (buffer, position);

            {
                const juce::ScopedLock lock (processor.getCallbackLock());
                processBlock (processor, buffer);
            }

            position += buffer.getNumSamples();
            next += std::chrono::microseconds (10667);
            std::this_thread::sleep_until (next);
        }
    }

    AmbertideAudioProcessor& processor;
    std::atomic<bool> stopRequested { false };
    std::thread thread;
};

/** CPU time, in clock ticks, of every process descended from this one (the web view's helper
    and the browser engine's processes it starts). */
long long descendantCpuTicks()
{
    std::map<int, int> parentOf;
    std::map<int, long long> ticksOf;

    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto pid = entry.getFileName().getIntValue();
        if (pid <= 0)
            continue;

        // Files in /proc report no size, so they are read as streams.
        std::ifstream file (entry.getChildFile ("stat").getFullPathName().toStdString());
        std::string line;
        std::getline (file, line);
        const juce::String stat (line);
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
        if (fields.size() < 14)
            continue;

        // After the name: state, ppid, ... utime and stime are the 12th and 13th.
        parentOf[pid] = fields[1].getIntValue();
        ticksOf[pid] = fields[11].getLargeIntValue() + fields[12].getLargeIntValue();
    }

    const auto self = (int) getpid();
    long long total = 0;

    for (const auto& [pid, ticks] : ticksOf)
        for (auto ancestor = parentOf[pid]; ancestor > 1; ancestor = parentOf.count (ancestor) ? parentOf[ancestor] : 0)
            if (ancestor == self)
            {
                total += ticks;
                break;
            }

    return total;
}

/** Where the CPU time goes, thread by thread: the web view's processes (as above) and the
    X server the page is shown on, which the figure leaves out but which shows how much is
    painted. Run time comes from schedstat (nanoseconds, exact), wake-ups from the context
    switch counts. */
class ThreadCpuSample
{
public:
    static ThreadCpuSample take()
    {
        ThreadCpuSample sample;

        // The whole machine: user nice system idle iowait irq softirq steal, in ticks.
        std::istringstream machine (firstLine ("/proc/stat").substr (3));
        for (auto& field : sample.machineTicks)
            machine >> field;

        for (const auto pid : watchedProcesses())
        {
            const auto processName = firstLine ("/proc/" + std::to_string (pid) + "/comm");
            for (const auto& task : juce::File ("/proc/" + juce::String (pid) + "/task").findChildFiles (juce::File::findDirectories, false))
            {
                const auto dir = task.getFullPathName().toStdString();
                Thread thread;
                thread.process = juce::String (processName) + " (" + juce::String (pid) + ")";
                thread.name = firstLine (dir + "/comm");
                thread.nanoseconds = std::atoll (firstLine (dir + "/schedstat").c_str());
                std::ifstream status (dir + "/status");
                for (std::string line; std::getline (status, line);)
                    if (line.find ("ctxt_switches:") != std::string::npos)
                        thread.wakeUps += std::atoll (line.substr (line.find (':') + 1).c_str());
                sample.threads[{ pid, task.getFileName().getIntValue() }] = thread;
            }
        }
        return sample;
    }

    /** Per process, then the threads that used at least 0.1 % of a core, as log lines. */
    juce::StringArray describeSince (const ThreadCpuSample& start, double seconds) const
    {
        std::map<juce::String, double> perProcess;
        std::vector<std::pair<double, juce::String>> busyThreads;

        for (const auto& [id, now] : threads)
        {
            const auto before = start.threads.find (id);
            const auto ns = now.nanoseconds - (before != start.threads.end() ? before->second.nanoseconds : 0);
            const auto wakeUps = now.wakeUps - (before != start.threads.end() ? before->second.wakeUps : 0);
            const auto percent = 100.0 * (double) ns * 1.0e-9 / seconds;
            perProcess[now.process] += percent;
            if (percent >= 0.1)
                busyThreads.push_back ({ percent, "         " + now.process + " / " + juce::String (now.name) + ": "
                                                     + juce::String (percent, 2) + " %, " + juce::String (juce::roundToInt ((double) wakeUps / seconds)) + " wake-ups/s" });
        }

        // Other work on the machine inflates every thread's CPU time for the same work (shared
        // caches, a busy or overcommitted host), so the log says how busy the machine was.
        std::array<double, 8> share {};
        double total = 0.0;
        for (size_t i = 0; i < share.size(); ++i)
            total += share[i] = (double) (machineTicks[i] - start.machineTicks[i]);
        const auto idle = share[3] + share[4];

        juce::StringArray lines;
        lines.add ("       machine: " + juce::String (total > 0.0 ? juce::roundToInt (100.0 * (total - idle) / total) : 0) + " % busy, "
                   + juce::String (total > 0.0 ? 100.0 * share[7] / total : 0.0, 1) + " % stolen by the host, load "
                   + juce::String (firstLine ("/proc/loadavg")).upToFirstOccurrenceOf (" ", false, false));
        for (const auto& [process, percent] : perProcess)
            lines.add ("       " + process + ": " + juce::String (percent, 2) + " %");
        std::sort (busyThreads.begin(), busyThreads.end(), [] (const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& thread : busyThreads)
            lines.add (thread.second);
        return lines;
    }

private:
    struct Thread
    {
        juce::String process;
        std::string name;
        long long nanoseconds = 0, wakeUps = 0;
    };
    std::map<std::pair<int, int>, Thread> threads;
    std::array<long long, 8> machineTicks {};

    static std::string firstLine (const std::string& path)
    {
        std::ifstream file (path);
        std::string line;
        std::getline (file, line);
        return line;
    }

    /** This process's descendants and the X server of our display. */
    static std::vector<int> watchedProcesses()
    {
        std::map<int, int> parentOf;
        const auto* display = getenv ("DISPLAY");
        int xServer = 0;

        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            const auto pid = entry.getFileName().getIntValue();
            if (pid <= 0)
                continue;
            const juce::String stat (firstLine (entry.getChildFile ("stat").getFullPathName().toStdString()));
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
            if (fields.size() > 1)
                parentOf[pid] = fields[1].getIntValue();

            // The command line's words are separated by NULs: "Xvfb\0:93\0...".
            const auto cmdline = firstLine (entry.getChildFile ("cmdline").getFullPathName().toStdString());
            if (display != nullptr && juce::String (cmdline.c_str()).endsWith ("Xvfb")
                && cmdline.size() > std::strlen (cmdline.c_str()) + 1 && std::string (cmdline.c_str() + std::strlen (cmdline.c_str()) + 1) == display)
                xServer = pid;
        }

        std::vector<int> pids;
        const auto self = (int) getpid();
        for (const auto& [pid, parent] : parentOf)
            for (auto ancestor = parent; ancestor > 1; ancestor = parentOf.count (ancestor) ? parentOf[ancestor] : 0)
                if (ancestor == self)
                {
                    pids.push_back (pid);
                    break;
                }
        if (xServer > 0)
            pids.push_back (xServer);
        return pids;
    }
};

/** The editor on a running engine, looked at while it captures and while it is frozen. */
class LiveViewScenario
{
public:
    LiveViewScenario (juce::File folderToUse, int cpuSecondsToUse)
        : folder (std::move (folderToUse)), cpuSeconds (cpuSecondsToUse) {}

    void run (std::function<void (bool)> onFinished)
    {
        setPlain (processor, "MODE", 1.0f);
        setPlain (processor, "THRESHOLD", -30.0f);
        setPlain (processor, "GRAIN_COUNT", 32.0f);
        setPlain (processor, "DRIFT", 35.0f);
        setPlain (processor, "DETUNE", 20.0f);
        setPlain (processor, "LFO_DEPTH", 70.0f);

        openEditor ("editor");
        runner.add (pause ("let the page settle", 1000));
        measureCpu ("engine stopped");
        runner.action ("start the engine", [this] { audio = std::make_unique<PacedAudio> (processor); });
        waitForPage ("the page shows the live input level", "stateLabel().startsWith('Live, level -')", "true");
        waitForPage ("the capture overview is drawn", "inkPixels() > 400", "true");
        runner.add (pause ("let it run for a second", 1000));
        measureCpu ("live, capturing");
        screenshot ("live.png");

        // The page notes the time it draws the freeze; both sides read the same wall clock.
        // On a loaded machine the scheduler alone can hold one try up, so the freeze gets
        // up to three tries, thawing in between, and the quickest counts: a page or relay
        // that is slow every time still fails.
        auto quickestMs = std::make_shared<juce::int64> (std::numeric_limits<juce::int64>::max());
        const auto shownInTime = [quickestMs] { return *quickestMs <= 200; };

        for (int attempt = 1; attempt <= freezeAttempts; ++attempt)
        {
            const auto lastAttempt = attempt == freezeAttempts;
            const auto suffix = " (try " + juce::String (attempt) + ")";

            if (attempt > 1)
            {
                runner.action ("let the input back in" + suffix, [this, shownInTime] { if (! shownInTime()) audio->silent = false; });
                waitForPage ("the page shows the input live again" + suffix,
                             "stateLabel().startsWith('Live')", "true", 5000, shownInTime);
            }

            runner.action ("silence the input" + suffix, [this, shownInTime] {
                if (shownInTime())
                    return;
                if (auto* b = browser())
                    b->evaluateJavascript ("window.frozenDrawnAt = 0");
                audio->silent = true;
                silencedAt = juce::Time::currentTimeMillis();
            });

            auto frozen = std::make_shared<PagePoll> ([this] { return browser(); }, "frozenDrawnAt");
            runner.add ({ "the page shows the automatic freeze within 200 ms" + suffix,
                          {},
                          [this, frozen, quickestMs, shownInTime, lastAttempt] {
                              if (shownInTime())
                                  return StepRunner::Outcome::passed;
                              const auto drawnAt = frozen->latest().getLargeIntValue();
                              if (drawnAt < silencedAt)
                                  return StepRunner::Outcome::pending;
                              const auto shownAfterMs = drawnAt - silencedAt;
                              log ("       drawn " + juce::String (shownAfterMs) + " ms after the input went silent");
                              *quickestMs = std::min (*quickestMs, shownAfterMs);
                              return shownInTime() || ! lastAttempt ? StepRunner::Outcome::passed : StepRunner::Outcome::failed;
                          },
                          [frozen] { return "frozenDrawnAt is " + frozen->lastAnswer(); },
                          2000 });
        }

        waitForPage ("grains are drawn", "grainCount() >= 16", "true", 5000);

        auto picture = std::make_shared<PagePoll> ([this] { return browser(); }, "captureHash()");
        auto first = std::make_shared<juce::String>();
        runner.add ({ "the grains move",
                      {},
                      [picture, first] {
                          const auto now = picture->latest();
                          if (now.startsWith ("(no answer"))
                              return StepRunner::Outcome::pending;
                          if (first->isEmpty())
                              *first = now;
                          return now != *first ? StepRunner::Outcome::passed : StepRunner::Outcome::pending;
                      },
                      [picture] { return "capture picture " + picture->lastAnswer(); },
                      5000 });
        runner.add (pause ("let the cloud fill", 1000));
        screenshot ("frozen.png");
        measureCpu ("frozen, 32 grains");

        runner.action ("close the editor", [this] { closeEditor(); });
        runner.add (pause ("wait with the editor closed", 500));
        openEditor ("second editor");
        waitForPage ("the reopened page shows the freeze", "stateLabel()", "Frozen by the threshold");
        waitForPage ("and the frozen capture, sent again in full", "inkPixels() > 400", "true");

        runner.run ([this, onFinished] (bool ok) {
            closeEditor();
            audio.reset();
            onFinished (ok);
        });
    }

private:
    // Page-side helpers, defined in the page once it has loaded.
    static constexpr const char* helpers =
        "window.stateLabel = () => document.getElementById('state-view').getAttribute('aria-label');"
        "window.grainCount = () => parseInt(document.getElementById('capture-view').getAttribute('aria-label').replace(/^\\D*/, ''), 10);"
        "window.capturePixels = () => { const c = document.getElementById('capture-view');"
        "  return c.width ? c.getContext('2d').getImageData(0, 0, c.width, c.height).data : []; };"
        "window.inkPixels = () => { const d = capturePixels(); let n = 0;"
        "  for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 195 && d[i] < 110) n++; return n; };"
        "window.frozenDrawnAt = 0;"
        "new MutationObserver(() => { if (!frozenDrawnAt && stateLabel() === 'Frozen by the threshold') frozenDrawnAt = Date.now(); })"
        "  .observe(document.getElementById('state-view'), { attributes: true });"
        "window.captureHash = () => { const d = capturePixels(); let h = 0;"
        "  for (let i = 0; i < d.length; i += 7) h = (h * 31 + d[i]) | 0; return h; };"
        "true";

    juce::WebBrowserComponent* browser() const
    {
        return editor != nullptr ? AmbertideEditorProbe::webView (*editor) : nullptr;
    }

    /** Waits for the page's answer; a step that is not needed (skip() is true) passes at once. */
    void waitForPage (const juce::String& name, const juce::String& expression, const juce::String& expected, int timeoutMs = 20000,
                      std::function<bool()> skip = {})
    {
        auto poll = std::make_shared<PagePoll> ([this] { return browser(); }, expression);
        runner.waitFor (name, [poll, expected, skip] { return (skip != nullptr && skip()) || poll->latest() == expected; },
                        [poll, expression, expected] { return expression + " is \"" + poll->lastAnswer() + "\", expected \"" + expected + "\""; },
                        timeoutMs);
    }

    static StepRunner::Step pause (const juce::String& name, int ms)
    {
        auto start = std::make_shared<juce::uint32>();
        return { name, [start] { *start = juce::Time::getMillisecondCounter(); },
                 [start, ms] { return (int) (juce::Time::getMillisecondCounter() - *start) >= ms ? StepRunner::Outcome::passed
                                                                                                 : StepRunner::Outcome::pending; },
                 {}, ms + 5000 };
    }

    void openEditor (const juce::String& which)
    {
        runner.check ("open the " + which, [this] {
            editor.reset (dynamic_cast<AmbertideAudioProcessorEditor*> (processor.createEditorIfNeeded()));
            if (editor == nullptr)
                return false;
            window = std::make_unique<EditorWindow> (*editor);
            window->setVisible (true);
            return true;
        });
        waitForPage ("the page has loaded", "document.readyState === 'complete' && !!document.getElementById('state-view')", "true");
        waitForPage ("the page's helpers are in place", juce::String ("(() => { ") + "return eval(" + juce::JSON::toString (helpers) + "); })()", "true");
    }

    void measureCpu (const juce::String& what)
    {
        if (cpuSeconds <= 0)
            return;

        struct Sample { long long ticks = 0; double at = 0.0; ThreadCpuSample threads; };
        auto start = std::make_shared<Sample>();
        const auto intervalMs = 1000.0 * cpuSeconds;
        runner.add ({ "CPU of the web view's processes over " + juce::String (cpuSeconds) + " s, " + what,
                      [start] { *start = { descendantCpuTicks(), juce::Time::getMillisecondCounterHiRes(), ThreadCpuSample::take() }; },
                      [start, what, intervalMs] {
                          const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start->at;
                          if (elapsed < intervalMs)
                              return StepRunner::Outcome::pending;
                          const auto seconds = (double) (descendantCpuTicks() - start->ticks) / (double) sysconf (_SC_CLK_TCK);
                          log ("       " + what + ": " + juce::String (100.0 * seconds / (elapsed / 1000.0), 1) + " % of one core");
                          for (const auto& line : ThreadCpuSample::take().describeSince (start->threads, elapsed / 1000.0))
                              log (line);
                          return StepRunner::Outcome::passed;
                      },
                      {}, (int) intervalMs + 10000 });
    }

    void screenshot (const juce::String& name)
    {
        runner.add ({ "screenshot " + name,
                      {},
                      [this, name] {
                          juce::String problem;
                          const auto file = folder.getChildFile (name);
                          captureScreen (editor->getScreenBounds(), file, problem);
                          if (problem.isNotEmpty())
                              return StepRunner::Outcome::failed;
                          log ("       saved " + file.getFullPathName());
                          return StepRunner::Outcome::passed;
                      },
                      {}, 20000 });
    }

    void closeEditor()
    {
        if (window != nullptr)
            window->clearContentComponent();
        window.reset();
        editor.reset();
    }

    AmbertideAudioProcessor processor;
    std::unique_ptr<PacedAudio> audio;
    std::unique_ptr<AmbertideAudioProcessorEditor> editor;
    std::unique_ptr<EditorWindow> window;
    static constexpr int freezeAttempts = 3;

    juce::File folder;
    int cpuSeconds;
    juce::int64 silencedAt = 0;
    StepRunner runner;
};

//==============================================================================
/** A program started by the test, with its output in a log file. */
class LaunchedProgram
{
public:
    ~LaunchedProgram() { killAll(); }

    bool start (const juce::File& executable, const juce::File& logFile)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        const auto log = logFile.getFullPathName();
        posix_spawn_file_actions_addopen (&actions, 1, log.toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);

        const auto path = executable.getFullPathName();
        char* const argv[] { const_cast<char*> (path.toRawUTF8()), nullptr };
        const auto result = posix_spawn (&pid, path.toRawUTF8(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy (&actions);
        return result == 0;
    }

    bool isRunning()
    {
        if (pid <= 0)
            return false;
        int status = 0;
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            exitStatus = status;
            return false;
        }
        return true;
    }

    int getPid() const { return pid; }
    int getExitStatus() const { return exitStatus; }

    /** Notes every process started from this one (the web view's helper and WebKit's processes). */
    void recordDescendants()
    {
        std::map<int, int> parentOf;
        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
            const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
            if (stat.isNotEmpty() && afterName.isNotEmpty())
                parentOf[entry.getFile().getFileName().getIntValue()] = juce::StringArray::fromTokens (afterName, " ", "")[1].getIntValue();
        }

        for (bool grew = true; grew;)
        {
            grew = false;
            for (const auto& [child, parent] : parentOf)
                if ((parent == pid || descendants.contains (parent)) && ! descendants.contains (child))
                {
                    descendants.add (child);
                    grew = true;
                }
        }
    }

    juce::Array<int> liveDescendants() const
    {
        juce::Array<int> alive;
        for (auto p : descendants)
        {
            const auto stat = juce::File ("/proc/" + juce::String (p) + "/stat").loadFileAsString();
            if (stat.isNotEmpty() && ! stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z"))
                alive.add (p);
        }
        return alive;
    }

    const juce::Array<int>& getDescendants() const { return descendants; }

    void interrupt()
    {
        if (pid > 0)
            ::kill (pid, SIGINT);
    }

    /** Ends the program and what it started, if they are still there. */
    void killAll()
    {
        for (auto p : liveDescendants())
            ::kill (p, SIGKILL);
        if (isRunning())
        {
            ::kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }

private:
    pid_t pid = -1;
    int exitStatus = -1;
    juce::Array<int> descendants;
};

//==============================================================================
/** The Standalone application, started as its own process. */
class StandaloneScenario
{
public:
    StandaloneScenario (juce::File app, juce::File screenshotFile)
        : executable (std::move (app)), screenshot (std::move (screenshotFile))
    {
    }

    void run (std::function<void (bool)> onFinished)
    {
        const auto logFile = screenshot.withFileExtension ("log");
        runner.check ("start " + executable.getFullPathName() + " (output in " + logFile.getFileName() + ")", [this, logFile] {
            return executable.existsAsFile() && process.start (executable, logFile);
        });
        runner.waitFor ("its window appears", [this] { return findWindow(); }, [this] { return lastProblem; }, 30000);
        // The page draws its knobs before the parameters' values arrive and then glides them
        // there, so the picture is taken once two captures a moment apart are the same.
        runner.waitFor ("its window shows the page and comes to rest", [this] { return windowShowsSettledPage(); },
                        [this] { return lastProblem + ", saved as " + screenshot.getFullPathName(); }, 60000);
        runner.check ("the application is still running", [this] { return process.isRunning(); });
        runner.action ("saved " + screenshot.getFullPathName(), [] {});

        // The editor has a fixed size, so the window does too: resized from outside, it goes
        // back, and shows exactly what it showed before.
        runner.action ("resize the window to 798 by 642 from outside", [this] {
            restingImage = previous;
            restingSize = { windowBounds.getWidth(), windowBounds.getHeight() };
            // Window managers that do not publish their frame sizes (twm here) see JUCE move the
            // window down by its title bar when it takes its size back; from the top of the
            // screen it stays on the screen, where it can be captured whole.
            runTool ({ "xdotool", "windowmove", windowId, "0", "0" });
            runTool ({ "xdotool", "windowsize", windowId, "798", "642" });
            lookAfter = juce::Time::getMillisecondCounter() + 1500; // time for the resize to take hold
        });
        runner.waitFor ("the window goes back to its size and shows the same picture",
                        [this] { return juce::Time::getMillisecondCounter() >= lookAfter && windowBackAtRest(); },
                        [this] { return lastProblem; }, 20000);

        // JUCE applications quit on an interrupt; the web view's helper and WebKit go with them.
        runner.check ("it runs the web view in helper processes of its own", [this] {
            process.recordDescendants();
            return ! process.getDescendants().isEmpty();
        });
        runner.add ({ "it quits on an interrupt", [this] { process.interrupt(); },
                      [this] {
                          if (process.isRunning())
                              return StepRunner::Outcome::pending;
                          return WIFEXITED (process.getExitStatus()) ? StepRunner::Outcome::passed : StepRunner::Outcome::failed;
                      },
                      [this] { return "exit status " + juce::String (process.getExitStatus()); }, 20000 });
        runner.waitFor ("its helper processes end with it", [this] { return process.liveDescendants().isEmpty(); },
                        [this] {
                            juce::StringArray alive;
                            for (auto p : process.liveDescendants())
                                alive.add (juce::File ("/proc/" + juce::String (p) + "/cmdline").loadFileAsString() + " (" + juce::String (p) + ")");
                            return "still running: " + alive.joinIntoString (", ");
                        },
                        20000);

        runner.run ([this, onFinished] (bool ok) {
            process.killAll();
            onFinished (ok);
        });
    }

private:
    bool findWindow()
    {
        if (! process.isRunning())
        {
            lastProblem = "the application exited";
            return false;
        }

        // The application's window is the largest of that name: the editor's own window
        // inside it can carry the name too.
        const auto ids = juce::StringArray::fromLines (runTool ({ "xdotool", "search", "--onlyvisible", "--name", "^Ambertide$" }).trim());
        juce::Rectangle<int> largest;
        juce::String largestId;
        for (const auto& id : ids)
        {
            // Never hand xwininfo anything but a window number: without one it waits for
            // the user to click a window.
            if (id.isEmpty() || ! id.containsOnly ("0123456789"))
                continue;

            const auto bounds = screenArea (id);
            if (bounds.getWidth() * bounds.getHeight() > largest.getWidth() * largest.getHeight())
            {
                largest = bounds;
                largestId = id;
            }
        }

        if (largest.getWidth() >= 550 && largest.getHeight() >= 530)
        {
            windowBounds = largest;
            windowId = largestId;
            return true;
        }

        lastProblem = "no visible window named Ambertide of at least 550 by 530 (xdotool found: " + ids.joinIntoString (" ") + ")";
        return false;
    }

    bool windowBackAtRest()
    {
        if (! findWindow())
            return false;

        if (windowBounds.getWidth() != restingSize.x || windowBounds.getHeight() != restingSize.y)
        {
            lastProblem = "the window is " + windowBounds.toString() + ", was " + restingSize.toString();
            return false;
        }

        juce::String problem;
        const auto image = captureScreen (windowBounds, screenshot.getSiblingFile ("standalone-after-resize.png"), problem);
        lastProblem = problem.isNotEmpty() ? problem : "back at " + windowBounds.toString() + " but the picture differs"
                                                        " (standalone-after-resize.png beside " + screenshot.getFileName() + ")";
        // The editor fills the window below the application's own title and notice bars,
        // which JUCE lays out again after a resize; the editor's part must look as before.
        return problem.isEmpty() && nearlySamePixelsAtBottom (image, restingImage, editorHeight);
    }

    bool windowShowsSettledPage()
    {
        const auto now = juce::Time::getMillisecondCounter();
        if (previous.isValid() && now - previousTime < 300)
            return false;

        juce::String problem;
        const auto image = captureScreen (windowBounds, screenshot, problem);
        lastProblem = problem.isNotEmpty() ? problem : "window at " + windowBounds.toString() + ": " + pixelSummary (image);
        if (problem.isNotEmpty() || freezeBlobPixels (image) < minimumBlobPixels)
        {
            previous = {};
            return false;
        }

        // While the application lays out its notice bar, the window can show the editor at the
        // top above a blank band for a moment: not yet the picture the window comes to.
        if (! pageReachesBottom (image))
        {
            lastProblem << ", a blank band at the bottom";
            previous = {};
            return false;
        }

        const auto settled = samePixels (image, previous);
        if (! settled)
            lastProblem << ", still changing";
        previous = image;
        previousTime = now;
        return settled;
    }

    juce::File executable;
    juce::File screenshot;
    LaunchedProgram process;
    juce::Rectangle<int> windowBounds;
    juce::String windowId;
    juce::Image restingImage;
    juce::Point<int> restingSize;
    juce::uint32 lookAfter = 0;
    juce::String lastProblem;
    juce::Image previous;
    juce::uint32 previousTime = 0;
    StepRunner runner;
};

//==============================================================================
class EndToEndApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "ambertide_e2e"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override          { return true; }

    void initialise (const juce::String&) override
    {
        const auto args = getCommandLineParameterArray();
        const auto valueOf = [&args] (const juce::String& flag) {
            const auto index = args.indexOf (flag);
            return index >= 0 && index + 1 < args.size() ? args[index + 1] : juce::String();
        };

        const auto out = valueOf ("--out");
        if (out.isEmpty() || ! juce::File::isAbsolutePath (out))
            return fail ("usage: ambertide_e2e [--standalone <app>] --out <absolute path of the screenshot>");

        const juce::File screenshot (out);
        screenshot.getParentDirectory().createDirectory();

        if (args.contains ("--live-view"))
            screenshot.createDirectory();

        auto finished = [this] (bool ok) {
            log (ok ? "PASSED" : "FAILED");
            setApplicationReturnValue (ok ? 0 : 1);
            // Let the web view's helper process wind down before leaving.
            juce::Timer::callAfterDelay (100, [] { quit(); });
        };

        if (args.contains ("--live-view"))
        {
            log ("Live view");
            const auto cpuSeconds = args.contains ("--cpu-seconds") ? valueOf ("--cpu-seconds").getIntValue() : 20;
            liveView = std::make_unique<LiveViewScenario> (screenshot, cpuSeconds);
            liveView->run (finished);
        }
        else if (const auto app = valueOf ("--standalone"); app.isNotEmpty())
        {
            log ("Standalone window");
            standalone = std::make_unique<StandaloneScenario> (juce::File (app), screenshot);
            standalone->run (finished);
        }
        else
        {
            log ("Editor end to end");
            editor = std::make_unique<EditorScenario> (screenshot);
            editor->run (finished);
        }
    }

    void shutdown() override
    {
        editor.reset();
        standalone.reset();
        liveView.reset();
    }

private:
    void fail (const juce::String& message)
    {
        log (message);
        setApplicationReturnValue (2);
        quit();
    }

    std::unique_ptr<EditorScenario> editor;
    std::unique_ptr<StandaloneScenario> standalone;
    std::unique_ptr<LiveViewScenario> liveView;
};
} // namespace

// This program links the plug-in's code, which is also built for the Standalone, so
// START_JUCE_APPLICATION refuses to expand; these are the two halves it would give.
JUCE_CREATE_APPLICATION_DEFINE (EndToEndApplication)
JUCE_MAIN_FUNCTION_DEFINITION
