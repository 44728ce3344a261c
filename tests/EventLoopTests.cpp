// The framework's Linux event loop, as the plug-in wrappers drive it (patches/juce).
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#if JUCE_LINUX || JUCE_BSD
 #include <fcntl.h>
 #include <unistd.h>

namespace juce::detail
{
// One step of the message thread's loop; what the LV2 and VST wrappers call when a host
// hands the plug-in time on its own loop.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
void runLoopUntilIdle()
{
    for (int i = 0; i < 1000 && juce::detail::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
}

/** A pipe watched by the event loop, counting the times its callback found data waiting. */
struct WatchedPipe
{
    WatchedPipe()
    {
        EXPECT_EQ (::pipe (fds), 0);
        ::fcntl (fds[0], F_SETFL, O_NONBLOCK);
    }

    ~WatchedPipe()
    {
        juce::LinuxEventLoop::unregisterFdCallback (fds[0]);
        ::close (fds[0]);
        ::close (fds[1]);
    }

    void watch (std::function<void()> alsoDo = {})
    {
        juce::LinuxEventLoop::registerFdCallback (fds[0], [this, alsoDo] (int fd) {
            char byte;
            bool found = false;
            while (::read (fd, &byte, 1) == 1)
                found = true;
            handled += found ? 1 : 0;
            if (alsoDo)
                alsoDo();
        });
    }

    void signal() { EXPECT_EQ (::write (fds[1], "x", 1), 1); }

    int fds[2] {};
    int handled = 0;
};
} // namespace

// A callback that runs the loop again before it returns, as a modal loop does, or a host that
// calls the plug-in's idle function from inside a call the plug-in made to it. The outer pass
// has two callbacks to run; the nested one handles far more descriptors than the loop has seen
// at once before. Every write must be handled exactly once, and the outer pass must go on with
// its own callbacks (before the fix it went on through a list the nested pass had replaced,
// which AddressSanitizer reports as a read of freed memory).
TEST (LinuxEventLoop, ACallbackCanRunTheLoopAgain)
{
    WatchedPipe first; // created first, so the lower descriptor: a pass runs its callback first
    std::vector<std::unique_ptr<WatchedPipe>> others;
    for (int i = 0; i < 64; ++i)
        others.push_back (std::make_unique<WatchedPipe>());

    first.watch ([&others] {
        for (size_t i = 1; i < others.size(); ++i)
            others[i]->signal();
        runLoopUntilIdle();
    });
    for (auto& p : others)
        p->watch();

    runLoopUntilIdle(); // whatever the message thread had waiting
    first.signal();
    others[0]->signal();
    runLoopUntilIdle();

    EXPECT_EQ (first.handled, 1);
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ (others[i]->handled, 1) << "pipe " << i;
}
#endif
