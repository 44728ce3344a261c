// Everything a host and the editor do at once: the audio thread renders while
// another thread automates every parameter, a third saves and restores the state,
// and the message thread builds, drives and tears down the editor's parameter
// bindings and reads the engine's live view as the editor does. Meant to run under
// ThreadSanitizer; elsewhere it still checks that
// nothing crashes, deadlocks or renders garbage.
#include "PageBindings.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <thread>

#if JUCE_LINUX || JUCE_BSD
namespace juce::detail
{
// JUCE's own event-loop step on Linux, the one its plug-in wrappers use to pump messages.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}
#endif

using namespace ambertide::test;

namespace
{
/** Delivers whatever is waiting on the message queue, as the host's event loop would. */
void dispatchPendingMessages()
{
   #if JUCE_LINUX || JUCE_BSD
    for (int i = 0; i < 1000 && juce::detail::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
   #elif JUCE_MODAL_LOOPS_PERMITTED
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
   #endif
}

/** What the editor reads of the live view on each of its timer ticks, checked for
    values that could only come from a torn or stale snapshot. Returns true when a new
    snapshot arrived. */
bool readEngineView (AmbertideAudioProcessor& processor, std::uint32_t& lastBlockCount)
{
    auto& view = processor.getEngineView();

    for (int bucket = 0; bucket < ambertide::RingOverview::numBuckets; ++bucket)
    {
        EXPECT_LE (view.overview.minimum (bucket), 0.0f);
        EXPECT_GE (view.overview.maximum (bucket), 0.0f);
    }

    if (! view.exchange.fetch())
        return false;

    const auto& s = view.exchange.current();
    EXPECT_NE (s.blockCount, lastBlockCount) << "a snapshot is delivered once";
    lastBlockCount = s.blockCount;
    EXPECT_TRUE (s.fadeGain >= 0.0f && s.fadeGain <= 1.0f);
    EXPECT_TRUE (s.writePosition >= 0 && s.writePosition < AmbertideAudioProcessor::captureLength);
    EXPECT_TRUE (s.numGrains >= 0 && s.numGrains <= AmbertideAudioProcessor::maxGrains);

    for (int i = 0; i < juce::jlimit (0, AmbertideAudioProcessor::maxGrains, s.numGrains); ++i)
    {
        const auto& grain = s.grains[(size_t) i];
        EXPECT_TRUE (grain.position >= 0 && grain.position < AmbertideAudioProcessor::captureLength);
        EXPECT_TRUE (grain.weight >= 0.0f && grain.weight <= 1.0f);
    }

    return true;
}

/** The editor's page bindings without its web view, and the page's side of each relay. */
class HeadlessBindings
{
public:
    explicit HeadlessBindings (AmbertideAudioProcessor& processor)
    {
        const auto options = bindings.addRelaysTo ({});
        bindings.attach (processor.apvts);

        // The page talks to each relay through the event listener it registered, in binding order.
        for (const auto& listener : options.getEventListeners())
            pageListeners.push_back (listener.second);

        for (auto parameter : ambertide::PageBindings::order)
        {
            const auto& info = ambertide::infoFor (parameter);
            pageControls.push_back ({ info.kind, processor.apvts.getParameter (info.id)->getNormalisableRange() });
        }

        jassert (pageControls.size() == pageListeners.size());
    }

    /** What the page sends when the user moves one of its controls. */
    void movePageControl (juce::Random& r)
    {
        using Kind = ambertide::ParameterKind;

        const auto index = (size_t) r.nextInt ((int) pageListeners.size());
        const auto& control = pageControls[index];
        const auto isSlider = control.kind == Kind::number || control.kind == Kind::wholeNumber;

        juce::DynamicObject::Ptr event { new juce::DynamicObject };

        if (isSlider && r.nextInt (4) == 0)
        {
            event->setProperty ("eventType", r.nextBool() ? "sliderDragStarted" : "sliderDragEnded");
        }
        else
        {
            event->setProperty ("eventType", "valueChanged");

            switch (control.kind)
            {
                case Kind::number:
                case Kind::wholeNumber: event->setProperty ("value", control.range.convertFrom0to1 (r.nextFloat())); break;
                case Kind::toggle:      event->setProperty ("value", r.nextBool()); break;
                case Kind::choice:      event->setProperty ("value", r.nextFloat()); break;
            }
        }

        pageListeners[index] (juce::var (event.get()));
    }

private:
    struct PageControl
    {
        ambertide::ParameterKind kind;
        juce::NormalisableRange<float> range;
    };

    ambertide::PageBindings bindings;
    std::vector<PageControl> pageControls;
    std::vector<juce::WebBrowserComponent::NativeEventListener> pageListeners;
};

/** A worker thread that repeats one job until told to stop, counting its rounds. */
class Worker
{
public:
    template <typename Job>
    explicit Worker (Job job)
        : thread ([this, job]() mutable
          {
              while (! stopRequested.load())
              {
                  job();
                  rounds.fetch_add (1);
              }
          })
    {
    }

    ~Worker() { stop(); }

    void stop()
    {
        stopRequested.store (true);
        if (thread.joinable())
            thread.join();
    }

    int roundsDone() const { return rounds.load(); }

private:
    std::atomic<bool> stopRequested { false };
    std::atomic<int> rounds { 0 };
    std::thread thread;
};
} // namespace

TEST (Concurrency, AudioAutomationStateAndEditorBindingsAtOnce)
{
    AmbertideAudioProcessor processor;
    processor.setRandomSeed (5);
    processor.prepareToPlay (48000.0, 256);

    std::atomic<bool> audioStayedFinite { true };

    // The host's render thread, holding the callback lock as the wrappers do.
    Worker audio ([&processor, &audioStayedFinite, buffer = juce::AudioBuffer<float> (2, 256), position = juce::int64 { 0 }]() mutable
    {
        fillTestSignal (buffer, position);
        position += buffer.getNumSamples();
        {
            const juce::ScopedLock lock (processor.getCallbackLock());
            processBlock (processor, buffer);
        }

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    audioStayedFinite = false;
    });

    // Host automation of every parameter, some of it inside gestures.
    Worker automation ([&processor, r = juce::Random (6)]() mutable
    {
        auto& parameters = processor.getParameters();
        auto* parameter = parameters[r.nextInt (parameters.size())];
        const auto gesture = r.nextInt (4) == 0;

        if (gesture)
            parameter->beginChangeGesture();

        parameter->setValueNotifyingHost (r.nextFloat());

        if (gesture)
            parameter->endChangeGesture();
    });

    // The host saving and restoring the project, now and then with a damaged block.
    Worker state ([&processor, r = juce::Random (7), saved = juce::MemoryBlock()]() mutable
    {
        juce::MemoryBlock current;
        processor.getStateInformation (current);

        if (saved.isEmpty() || r.nextInt (3) == 0)
            saved = current;

        if (r.nextInt (8) == 0)
        {
            auto damaged = saved;
            damaged[(size_t) r.nextInt ((int) damaged.getSize())] ^= (char) (1 + r.nextInt (255));
            processor.setStateInformation (damaged.getData(), (int) damaged.getSize());
        }
        else
        {
            processor.setStateInformation (saved.getData(), (int) saved.getSize());
        }
    });

    // The message thread: the editor's bindings come and go while the page moves controls
    // and the parameter tree flushes its values.
    juce::Random page (8);
    int editorsOpened = 0;
    int snapshotsRead = 0;
    std::uint32_t lastBlockCount = 0;

    auto everyoneHasWorked = [&]
    {
        return audio.roundsDone() >= 1000 && automation.roundsDone() >= 5000 && state.roundsDone() >= 300;
    };

    while (editorsOpened < 50 || ! everyoneHasWorked())
    {
        ASSERT_LT (editorsOpened, 100000) << "a worker is stuck";

        HeadlessBindings bindings (processor);
        ambertide::EngineView::Watch watch (processor.getEngineView());
        ++editorsOpened;

        for (int step = 0; step < 20; ++step)
        {
            bindings.movePageControl (page);

            if (readEngineView (processor, lastBlockCount))
                ++snapshotsRead;

            dispatchPendingMessages();
            std::this_thread::yield();
        }
    }

    audio.stop();
    automation.stop();
    state.stop();
    dispatchPendingMessages();

    EXPECT_TRUE (audioStayedFinite.load());
    EXPECT_GT (snapshotsRead, 0);

    // The processor still works on its own afterwards.
    setPlain (processor, "MODE", 0.0f);
    setPlain (processor, "MIX", 100.0f);
    setPlain (processor, "FREEZE", 0.0f);
    juce::int64 position = 0;
    run (processor, position, 48000 * 3, 256);
    juce::AudioBuffer<float> buffer (2, 256), input (2, 256);
    fillTestSignal (input, position);
    buffer.makeCopyOf (input);
    processBlock (processor, buffer);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i));
}
