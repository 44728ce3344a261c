// Opens and closes the editor's window 50 times on one processor while audio runs
// and the host automates, then destroys the processor. Built as an application
// because windows need a real message loop; run it on a display with a window
// manager (scripts/with-display). In sanitizer builds the leak check at exit is
// part of the verdict. Exit code 0 means every round went as a host expects.
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "PluginWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace
{
constexpr int rounds = 50;

// How long each window stays open, in turn: from closing before the page can have
// loaded to well after.
constexpr int openMilliseconds[] { 0, 15, 60, 250, 700 };

using ambertide::test::PluginWindow;

/** The host's render thread: steady blocks under the callback lock, with some automation. */
class AudioThread
{
public:
    explicit AudioThread (AmbertideAudioProcessor& p) : processor (p), thread ([this] { run(); }) {}

    ~AudioThread()
    {
        stopRequested = true;
        thread.join();
    }

    int blocksRendered() const { return blocks.load(); }
    bool outputStayedFinite() const { return finite.load(); }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        auto* freeze = processor.apvts.getParameter ("FREEZE");
        auto* mix = processor.apvts.getParameter ("MIX");

        for (juce::int64 position = 0; ! stopRequested; position += 512)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (ch, i, 0.5f * std::sin (0.03f * (float) ((position + i) % 100000) * (float) (ch + 1)));

            // The host's automation lane: the page sees these changes while it is open.
            if (blocks % 40 == 0)
                freeze->setValueNotifyingHost (freeze->getValue() < 0.5f ? 1.0f : 0.0f);
            if (blocks % 25 == 0)
                mix->setValueNotifyingHost ((float) (blocks % 100) / 100.0f);

            {
                const juce::ScopedLock lock (processor.getCallbackLock());
                processor.processBlock (buffer, midi);
            }

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    if (! std::isfinite (buffer.getSample (ch, i)))
                        finite = false;

            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (5)); // about real time, leaving the web view some CPU
        }
    }

    AmbertideAudioProcessor& processor;
    std::atomic<bool> stopRequested { false }, finite { true };
    std::atomic<int> blocks { 0 };
    std::thread thread;
};

/** The host: its own event loop runs, and from it, the way a host's user interface does,
    a timer opens the editor's window, leaves it open for a while and closes it again,
    whatever the editor may still have queued. */
class EditorSoak final : public juce::JUCEApplication,
                         private juce::Timer
{
public:
    const juce::String getApplicationName() override    { return "Ambertide editor soak"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override          { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
       #if defined(__SANITIZE_ADDRESS__)
        // The web view runs in a child process started from this program. That process
        // is GTK and WebKit, whose caches live until it ends; the leak check is for
        // this process, which holds the processor, the editor and the relays.
        const auto options = juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {});
        ::setenv ("ASAN_OPTIONS", (options + (options.isEmpty() ? "" : ":") + "detect_leaks=0").toRawUTF8(), 1);
       #endif

        if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
            return finish ("needs a display: run under scripts/with-display");

        processor = std::make_unique<AmbertideAudioProcessor>();
        processor->prepareToPlay (48000.0, 512);
        audio = std::make_unique<AudioThread> (*processor);
        startTimer (5);
    }

    void shutdown() override
    {
        window = nullptr;
        audio = nullptr;
        processor = nullptr;
    }

    void systemRequestedQuit() override { quit(); }

private:
    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounter();

        if (window != nullptr)
        {
            if (now >= closeAt)
                closeWindow();
        }
        else if (round == rounds)
        {
            finishRounds();
        }
        else if (now >= nextOpenAt)
        {
            openWindow (now);
        }
    }

    juce::String context() const { return "round " + juce::String (round) + ": "; }

    void openWindow (juce::uint32 now)
    {
        auto* editor = processor->createEditorIfNeeded();

        if (editor == nullptr || processor->getActiveEditor() != editor)
            return finish (context() + "no editor");

        if (editor->getWidth() != 550 || editor->getHeight() != 530)
            return finish (context() + "the editor is " + editor->getBounds().toString());

        window = std::make_unique<PluginWindow> (editor);
        closeAt = now + (juce::uint32) openMilliseconds[round % (int) std::size (openMilliseconds)];
    }

    void closeWindow()
    {
        window = nullptr;

        if (processor->getActiveEditor() != nullptr)
            return finish (context() + "the editor outlived its window");

        ++round;
        nextOpenAt = juce::Time::getMillisecondCounter() + 10;
    }

    void finishRounds()
    {
        stopTimer();
        const auto blocks = audio->blocksRendered();
        const auto finite = audio->outputStayedFinite();
        audio = nullptr;
        processor->releaseResources();
        processor = nullptr;

        if (blocks < rounds)
            return finish ("audio hardly ran: " + juce::String (blocks) + " blocks");

        if (! finite)
            return finish ("audio went non-finite");

        std::cout << "editor soak: " << rounds << " editors opened and closed over " << blocks << " audio blocks" << std::endl;
        finish ({});
    }

    /** Ends the program, with what went wrong or nothing. */
    void finish (const juce::String& problem)
    {
        stopTimer();

        if (problem.isNotEmpty())
            std::cerr << "editor soak: " << problem << std::endl;

        setApplicationReturnValue (problem.isEmpty() ? 0 : 1);
        quit();
    }

    std::unique_ptr<AmbertideAudioProcessor> processor;
    std::unique_ptr<AudioThread> audio;
    std::unique_ptr<PluginWindow> window;
    int round = 0;
    juce::uint32 closeAt = 0, nextOpenAt = 0;
};

juce::JUCEApplicationBase* createSoak() { return new EditorSoak(); }
} // namespace

int main (int argc, char* argv[])
{
    // Also the entry point of the web view's child process, which JUCE starts from this program.
    juce::JUCEApplicationBase::createInstance = &createSoak;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
