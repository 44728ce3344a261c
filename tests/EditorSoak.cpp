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

namespace juce::detail
{
// JUCE's own event-loop step on Linux, the one its plug-in wrappers use to pump messages.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
constexpr int rounds = 50;

void dispatchPendingMessages()
{
    for (int i = 0; i < 10000 && juce::detail::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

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

/** Delivers messages for the given time, as a host's event loop would. */
void runEventLoopFor (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;

    do
    {
        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    while (juce::Time::getMillisecondCounter() < end);
}

/** The whole soak; returns what went wrong, or nothing. */
juce::String soak()
{
    AmbertideAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    {
        AudioThread audio (processor);

        for (int round = 0; round < rounds; ++round)
        {
            const auto context = "round " + juce::String (round) + ": ";
            auto* editor = processor.createEditorIfNeeded();

            if (editor == nullptr || processor.getActiveEditor() != editor)
                return context + "no editor";

            if (editor->getWidth() != 550 || editor->getHeight() != 530)
                return context + "the editor is " + editor->getBounds().toString();

            auto window = std::make_unique<PluginWindow> (editor);
            runEventLoopFor (openMilliseconds[round % (int) std::size (openMilliseconds)]);

            // Whatever is already queued is delivered before the window goes. JUCE's Linux web
            // view (XEmbedComponent in JUCE 8.0.6) answers each configure event of the embedded
            // page's window with a MessageManager::callAsync holding a raw pointer to itself, so
            // deleting the web view while such a message waits makes JUCE read freed memory when
            // it arrives. Once the queue is empty nothing can add to it before the delete.
            dispatchPendingMessages();
            window = nullptr;

            if (processor.getActiveEditor() != nullptr)
                return context + "the editor outlived its window";

            runEventLoopFor (10);
        }

        if (audio.blocksRendered() < rounds)
            return "audio hardly ran: " + juce::String (audio.blocksRendered()) + " blocks";

        if (! audio.outputStayedFinite())
            return "audio went non-finite";

        std::cout << "editor soak: " << rounds << " editors opened and closed over "
                  << audio.blocksRendered() << " audio blocks" << std::endl;
    }

    processor.releaseResources();
    return {};
}

class EditorSoak final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override    { return "Ambertide editor soak"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override          { return true; }
    void anotherInstanceStarted (const juce::String&) override {}
    void shutdown() override {}

    // The soak runs here, before the application's own event loop starts: its event loop is
    // the outermost one, because JUCE's Linux event loop must not be entered from inside a
    // message it is delivering.
    void initialise (const juce::String&) override
    {
       #if defined(__SANITIZE_ADDRESS__)
        // The web view runs in a child process started from this program. That process
        // is GTK and WebKit, whose caches live until it ends; the leak check is for
        // this process, which holds the processor, the editor and the relays.
        const auto options = juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {});
        ::setenv ("ASAN_OPTIONS", (options + (options.isEmpty() ? "" : ":") + "detect_leaks=0").toRawUTF8(), 1);
       #endif

        const auto problem = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty()
                                 ? juce::String ("needs a display: run under scripts/with-display")
                                 : soak();

        if (problem.isNotEmpty())
            std::cerr << "editor soak: " << problem << std::endl;

        setApplicationReturnValue (problem.isEmpty() ? 0 : 1);
        quit();
    }
};

juce::JUCEApplicationBase* createSoak() { return new EditorSoak(); }
} // namespace

int main (int argc, char* argv[])
{
    // Also the entry point of the web view's child process, which JUCE starts from this program.
    juce::JUCEApplicationBase::createInstance = &createSoak;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
