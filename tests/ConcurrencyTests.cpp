// Everything a host and the editor do at once: the audio thread renders while
// another thread automates every parameter, a third saves and restores the state,
// and the message thread builds, drives and tears down the editor's parameter
// bindings. Meant to run under ThreadSanitizer; elsewhere it still checks that
// nothing crashes, deadlocks or renders garbage.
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

/** The editor's parameter bindings without its web view: one relay and one
    attachment per parameter, and the page's side of each relay. */
class HeadlessBindings
{
public:
    enum class Kind { slider, toggle, comboBox };

    explicit HeadlessBindings (AmbertideAudioProcessor& processor)
    {
        struct Binding { const char* id; Kind kind; };
        const Binding bindings[] {
            { "THRESHOLD", Kind::slider }, { "DRIFT", Kind::slider },     { "GRAIN_SIZE", Kind::slider },
            { "GRAIN_COUNT", Kind::slider }, { "MIX", Kind::slider },     { "DETUNE", Kind::slider },
            { "FREEZE", Kind::toggle },    { "REVERSE", Kind::toggle },   { "MODE", Kind::comboBox },
            { "LFO_RATE", Kind::slider },  { "LFO_DEPTH", Kind::slider }, { "LFO_SHAPE", Kind::comboBox },
        };

        juce::WebBrowserComponent::Options options;

        for (const auto& binding : bindings)
        {
            auto& parameter = *processor.apvts.getParameter (binding.id);
            pageControls.push_back ({ binding.kind, parameter.getNormalisableRange() });

            switch (binding.kind)
            {
                case Kind::slider:
                    sliders.push_back (std::make_unique<juce::WebSliderRelay> (binding.id));
                    options = options.withOptionsFrom (*sliders.back());
                    sliderAttachments.push_back (std::make_unique<juce::WebSliderParameterAttachment> (parameter, *sliders.back(), nullptr));
                    break;

                case Kind::toggle:
                    toggles.push_back (std::make_unique<juce::WebToggleButtonRelay> (binding.id));
                    options = options.withOptionsFrom (*toggles.back());
                    toggleAttachments.push_back (std::make_unique<juce::WebToggleButtonParameterAttachment> (parameter, *toggles.back(), nullptr));
                    break;

                case Kind::comboBox:
                    comboBoxes.push_back (std::make_unique<juce::WebComboBoxRelay> (binding.id));
                    options = options.withOptionsFrom (*comboBoxes.back());
                    comboBoxAttachments.push_back (std::make_unique<juce::WebComboBoxParameterAttachment> (parameter, *comboBoxes.back(), nullptr));
                    break;
            }
        }

        // The page talks to each relay through the event listener it registered, in binding order.
        for (const auto& listener : options.getEventListeners())
            pageListeners.push_back (listener.second);
    }

    ~HeadlessBindings()
    {
        // Attachments before relays, as in the editor.
        sliderAttachments.clear();
        toggleAttachments.clear();
        comboBoxAttachments.clear();
    }

    /** What the page sends when the user moves one of its controls. */
    void movePageControl (juce::Random& r)
    {
        const auto index = (size_t) r.nextInt ((int) pageListeners.size());
        const auto& control = pageControls[index];

        juce::DynamicObject::Ptr event { new juce::DynamicObject };

        if (control.kind == Kind::slider && r.nextInt (4) == 0)
        {
            event->setProperty ("eventType", r.nextBool() ? "sliderDragStarted" : "sliderDragEnded");
        }
        else
        {
            event->setProperty ("eventType", "valueChanged");

            switch (control.kind)
            {
                case Kind::slider:   event->setProperty ("value", control.range.convertFrom0to1 (r.nextFloat())); break;
                case Kind::toggle:   event->setProperty ("value", r.nextBool()); break;
                case Kind::comboBox: event->setProperty ("value", r.nextFloat()); break;
            }
        }

        pageListeners[index] (juce::var (event.get()));
    }

private:
    struct PageControl
    {
        Kind kind;
        juce::NormalisableRange<float> range;
    };

    std::vector<std::unique_ptr<juce::WebSliderRelay>> sliders;
    std::vector<std::unique_ptr<juce::WebToggleButtonRelay>> toggles;
    std::vector<std::unique_ptr<juce::WebComboBoxRelay>> comboBoxes;
    std::vector<std::unique_ptr<juce::WebSliderParameterAttachment>> sliderAttachments;
    std::vector<std::unique_ptr<juce::WebToggleButtonParameterAttachment>> toggleAttachments;
    std::vector<std::unique_ptr<juce::WebComboBoxParameterAttachment>> comboBoxAttachments;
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

    auto everyoneHasWorked = [&]
    {
        return audio.roundsDone() >= 1000 && automation.roundsDone() >= 5000 && state.roundsDone() >= 300;
    };

    while (editorsOpened < 50 || ! everyoneHasWorked())
    {
        ASSERT_LT (editorsOpened, 100000) << "a worker is stuck";

        HeadlessBindings bindings (processor);
        ++editorsOpened;

        for (int step = 0; step < 20; ++step)
        {
            bindings.movePageControl (page);
            dispatchPendingMessages();
            std::this_thread::yield();
        }
    }

    audio.stop();
    automation.stop();
    state.stop();
    dispatchPendingMessages();

    EXPECT_TRUE (audioStayedFinite.load());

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
