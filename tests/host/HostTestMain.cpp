// The host tests run on the main thread, which is the message thread: hosted
// plug-ins and their editors are created, driven and destroyed there, and the
// tests let messages through with MessageManager::runDispatchLoopUntil.
//
// They deliberately do not run from inside a message callback (as a
// JUCEApplication's initialise would have them): a dispatch loop nested in a
// callback confuses the framework's Linux run loop, which then misses the quit
// message and never returns.

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace
{
class HostTestApplication final : public juce::JUCEApplicationBase
{
public:
    const juce::String getApplicationName() override       { return "Ambertide host tests"; }
    const juce::String getApplicationVersion() override    { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override             { return true; }
    void initialise (const juce::String&) override         {}
    void shutdown() override                               {}
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override                    {}
    void suspended() override                              {}
    void resumed() override                                {}
    void unhandledException (const std::exception*, const juce::String&, int) override {}
};

juce::JUCEApplicationBase* createHostTestApplication()   { return new HostTestApplication(); }
} // namespace

int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    // Declares this program a stand-alone application, as a host is: the window
    // system then sets Xlib up for threads and installs the framework's X error
    // handlers (without them, a harmless X error from a plug-in window ends the process).
    juce::JUCEApplicationBase::createInstance = &createHostTestApplication;

    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
