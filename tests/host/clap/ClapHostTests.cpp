// The built CLAP in a host of our own, written against the CLAP headers: identity and
// parameters, activation and pass-through, automation through events (a change lands
// on its sample), state through the state extension, and the editor in an X11 window
// while audio runs, followed by unloading.

#include "ClapHost.h"
#include "../../AllocationCounter.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

using namespace ambertide::clap_test_host;
using namespace std::chrono_literals;

namespace
{
// Passed to create_plugin and compared with the factory's single descriptor.
constexpr auto pluginId = "audio.velmora.ambertide";

std::string clapPath()
{
    // The build tree's copy, unless pointed elsewhere (at an installed copy, say).
    if (const auto* path = std::getenv ("AMBERTIDE_CLAP_PATH"))
        return path;

    // AMBERTIDE_CLAP_FILE must expand to a path string at compile time.
    return AMBERTIDE_CLAP_FILE;
}

/** Stereo test signal: two tones, different on each channel, never long at zero. */
struct Signal
{
    explicit Signal (double rate) : sampleRate (rate) {}

    // position keeps counting across calls, so consecutive blocks join without a jump, and two
    // Signals at the same rate give identical input block for block.
    void fill (std::vector<float>& left, std::vector<float>& right, uint32_t frames)
    {
        left.resize (frames);
        right.resize (frames);

        for (uint32_t i = 0; i < frames; ++i, ++position)
        {
            const auto t = (double) position / sampleRate;
            // Each channel sums a 0.5 tone and a 0.2 tone shared by both channels, so every sample
            // stays within about ±0.7.
            left[i] = (float) (0.5 * std::sin (2.0 * M_PI * 330.0 * t) + 0.2 * std::sin (2.0 * M_PI * 1234.5 * t));
            right[i] = (float) (0.5 * std::sin (2.0 * M_PI * 660.0 * t) + 0.2 * std::sin (2.0 * M_PI * 1234.5 * t));
        }
    }

    double sampleRate;
    int64_t position = 0;
};

/** In and out buffers for one instance, out of place as most hosts run plug-ins. */
struct Block
{
    // Every buffer is sized for maxFrames; run and largestDifference must not be given more frames
    // than that.
    explicit Block (uint32_t maxFrames)
        : left (maxFrames), right (maxFrames), outLeft (maxFrames), outRight (maxFrames) {}

    clap_process_status run (Instance& instance, uint32_t frames, const std::vector<Change>& changes = {})
    {
        // The pointer arrays live only for the call and match process's two-channel layout.
        const float* in[] { left.data(), right.data() };
        float* out[] { outLeft.data(), outRight.data() };
        return instance.process (in, out, frames, changes);
    }

    float largestDifference (uint32_t frames) const
    {
        // The largest absolute output-minus-input difference over both channels for the first
        // frames samples; 0 means an exact pass-through.
        float worst = 0.0f;

        for (uint32_t i = 0; i < frames; ++i)
            worst = std::max ({ worst, std::abs (outLeft[i] - left[i]), std::abs (outRight[i] - right[i]) });

        return worst;
    }

    std::vector<float> left, right, outLeft, outRight;
};

struct ParameterRow
{
    const char* name;
    double defaultValue;     // normalised: the wrapper gives CLAP hosts 0 to 1, as VST3 hosts get
    const char* defaultText;
    const char* textAtOne;   // the text for the top of the range
};

// The expected parameters, with the texts value_to_text must return at the default and at 1.0.
const ParameterRow parameterRows[] {
    { "Freeze",      0.0,           "Off",    "On" },
    { "Threshold",   1.0 / 3.0,     "-40.0",  "0.0" },
    { "Mode",        0.0,           "Manual", "Threshold" },
    { "Drift",       0.0,           "0.0",    "100.0" },
    { "Mix",         1.0,           "100.0",  "100.0" },
    { "Grain Size",  350.0 / 950.0, "400",    "1000" },
    { "Grain Count", 0.2,           "8",      "32" },
    { "LFO Rate",    0.2994,        "0.50",   "10.00" },
    { "LFO Depth",   0.5,           "50.0",   "100.0" },
    { "LFO Shape",   0.0,           "Sine",   "Random" },
    { "Reverse",     0.0,           "Off",    "On" },
    { "Detune",      0.1,           "5.0",    "50.0" },
};

//==============================================================================
TEST (ClapHost, DescriptorPortsAndTheTwelveParameters)
{
    Module module (clapPath());
    // Exactly one plug-in is expected, checked first so that index 0 is valid below.
    ASSERT_EQ (module.factory->get_plugin_count (module.factory), 1u);
    const auto* descriptor = module.factory->get_plugin_descriptor (module.factory, 0);
    ASSERT_NE (descriptor, nullptr);
    EXPECT_STREQ (descriptor->id, pluginId);
    EXPECT_STREQ (descriptor->name, "Ambertide");
    EXPECT_STREQ (descriptor->vendor, "Velmora Audio");
    EXPECT_STREQ (descriptor->version, "1.0.0");

    std::set<std::string> features;
    // features is a null-terminated array of strings; a null array gives an empty set.
    for (auto* feature = descriptor->features; feature != nullptr && *feature != nullptr; ++feature)
        features.insert (*feature);
    // Comparing sets means no feature may be extra or missing, and their order is ignored.
    EXPECT_EQ (features, (std::set<std::string> { CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_STEREO }));

    Instance instance (module, pluginId);
    ASSERT_NE (instance.audioPorts, nullptr);

    // The same checks for the input side (true) and the output side (false): one main stereo port
    // with two channels.
    for (const auto isInput : { true, false })
    {
        ASSERT_EQ (instance.audioPorts->count (instance.plugin, isInput), 1u);
        clap_audio_port_info port {};
        ASSERT_TRUE (instance.audioPorts->get (instance.plugin, 0, isInput, &port));
        EXPECT_EQ (port.channel_count, 2u);
        EXPECT_STREQ (port.port_type, CLAP_PORT_STEREO);
        EXPECT_TRUE (port.flags & CLAP_AUDIO_PORT_IS_MAIN);
    }

    ASSERT_NE (instance.state, nullptr);
    ASSERT_NE (instance.gui, nullptr);
    EXPECT_TRUE (instance.gui->is_api_supported (instance.plugin, CLAP_WINDOW_API_X11, false));

    ASSERT_NE (instance.params, nullptr);
    // An equal count, plus each row's name being present, means the names match exactly.
    ASSERT_EQ (instance.parameters.size(), std::size (parameterRows));

    for (const auto& row : parameterRows)
    {
        SCOPED_TRACE (row.name);
        ASSERT_EQ (instance.parameters.count (row.name), 1u);
        const auto& parameter = instance.parameters.at (row.name);

        EXPECT_EQ (parameter.minimum, 0.0);
        EXPECT_EQ (parameter.maximum, 1.0);
        EXPECT_NEAR (parameter.defaultValue, row.defaultValue, 1.0e-4);
        EXPECT_TRUE (parameter.flags & CLAP_PARAM_IS_AUTOMATABLE);
        EXPECT_NEAR (instance.value (row.name), row.defaultValue, 1.0e-4);
        // The text at the reported default must match the row, and so must the text at 1.0, the
        // top of the range.
        EXPECT_EQ (instance.text (row.name, parameter.defaultValue), row.defaultText);
        EXPECT_EQ (instance.text (row.name, 1.0), row.textAtOne);
    }
}

TEST (ClapHost, ActivatesAtCommonRatesAndPassesAudioThroughUnchanged)
{
    Module module (clapPath());

    for (const auto sampleRate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (sampleRate);
        // A fresh Instance for each rate, destroyed at the end of each iteration.
        Instance instance (module, pluginId);
        ASSERT_TRUE (instance.activate (sampleRate, 1024));
        ASSERT_TRUE (instance.startProcessing());

        // One second in blocks of varying length, at the defaults: freeze off, mix 100 %.
        Signal signal (sampleRate);
        Block block (1024);
        // The lengths include the edge sizes 1 and 1023. One cycle covers 2924 frames, so at 44100
        // Hz the loop runs 15 cycles and one more block, 91 blocks, before position reaches one
        // second.
        const uint32_t lengths[] { 1024, 1, 300, 512, 64, 1023 };
        float worst = 0.0f;

        for (size_t n = 0; signal.position < (int64_t) sampleRate; ++n)
        {
            const auto frames = lengths[n % std::size (lengths)];
            signal.fill (block.left, block.right, frames);
            ASSERT_EQ (block.run (instance, frames), CLAP_PROCESS_CONTINUE);
            worst = std::max (worst, block.largestDifference (frames));
        }

        // Exact float equality: with the defaults the output must equal the input bit for bit.
        EXPECT_EQ (worst, 0.0f) << "the output is not exactly the input";
    }
}

// Two instances hear the same input; one gets FREEZE on at sample k of a block. Up to
// sample k their outputs are identical (and equal to the input); from k on they differ.
TEST (ClapHost, FreezeEventTakesEffectOnItsSample)
{
    Module module (clapPath());
    constexpr uint32_t blockLength = 1024;

    for (const uint32_t k : { 0u, 1u, 300u, 1023u })
    {
        SCOPED_TRACE ("FREEZE at sample " + std::to_string (k));
        // Both instances get the same input and the same history, so any difference comes from the
        // Freeze event.
        Instance automated (module, pluginId), plain (module, pluginId);

        for (auto* instance : { &automated, &plain })
        {
            ASSERT_TRUE (instance->activate (48000.0, blockLength));
            ASSERT_TRUE (instance->startProcessing());
        }

        Signal signalA (48000.0), signalB (48000.0);
        Block a (blockLength), b (blockLength);

        // A second of audio to freeze.
        for (int n = 0; n < 47; ++n)
        {
            // Forty-seven blocks of 1024 samples make 48128 samples, just over one second at 48000
            // Hz.
            signalA.fill (a.left, a.right, blockLength);
            signalB.fill (b.left, b.right, blockLength);
            a.run (automated, blockLength);
            b.run (plain, blockLength);
        }

        signalA.fill (a.left, a.right, blockLength);
        signalB.fill (b.left, b.right, blockLength);
        // Freeze goes to 1.0 at sample k of the 48th block; the plain instance gets no event.
        a.run (automated, blockLength, { { "Freeze", k, 1.0 } });
        b.run (plain, blockLength);

        EXPECT_EQ (automated.value ("Freeze"), 1.0);
        // The plain instance must still pass its input through exactly.
        EXPECT_EQ (b.largestDifference (blockLength), 0.0f);

        uint32_t firstDifference = blockLength;
        // The loop stops at the first differing sample. firstDifference stays at blockLength if
        // none differ, which fails for every k tried here.
        for (uint32_t i = 0; i < blockLength && firstDifference == blockLength; ++i)
            if (a.outLeft[i] != b.outLeft[i] || a.outRight[i] != b.outRight[i])
                firstDifference = i;

        EXPECT_EQ (firstDifference, k);
    }
}

TEST (ClapHost, EventsSetEveryParameterAndStateRestoresThemInAFreshInstance)
{
    // A value away from the default for every parameter, on its grid, at various samples of one block.
    const std::vector<Change> changes {
        { "Freeze", 0, 1.0 },        { "Threshold", 10, 0.75 },  { "Mode", 10, 1.0 },     { "Drift", 100, 0.25 },
        { "Mix", 200, 0.5 },         { "Grain Size", 300, 0.5 }, { "Grain Count", 300, 0.5 },
        { "LFO Rate", 400, 1.0 },    { "LFO Depth", 500, 0.2 },  { "LFO Shape", 511, 1.0 },
        { "Reverse", 511, 1.0 },     { "Detune", 511, 0.5 },
    };
    // One change per parameter, so the loops below cover all twelve; the changes are listed in
    // time order, as process requires.
    ASSERT_EQ (changes.size(), std::size (parameterRows));

    Module module (clapPath());
    std::vector<char> saved;
    std::map<std::string, std::string> texts;

    {
        // The original lives only in this scope and is destroyed before the restored instance is
        // created, so the restore depends only on the saved bytes and the still-loaded module.
        Instance original (module, pluginId);
        ASSERT_TRUE (original.activate (44100.0, 512));
        ASSERT_TRUE (original.startProcessing());
        Signal signal (44100.0);
        Block block (512);
        signal.fill (block.left, block.right, 512);
        ASSERT_EQ (block.run (original, 512, changes), CLAP_PROCESS_CONTINUE);

        for (const auto& change : changes)
        {
            SCOPED_TRACE (change.name);
            EXPECT_NEAR (original.value (change.name), change.value, 1.0e-4);
            // The texts are kept so that the restored instance must display the same strings, not
            // just nearby values.
            texts[change.name] = original.text (change.name, original.value (change.name));
        }

        saved = original.saveState();
    }

    ASSERT_FALSE (saved.empty());

    // As a host loading a project: state first, then activation.
    Instance restored (module, pluginId);
    // The restored instance never processes, so loading the state alone must set every value read
    // below.
    ASSERT_TRUE (restored.loadState (saved));
    ASSERT_TRUE (restored.activate (44100.0, 512));

    for (const auto& row : parameterRows)
    {
        SCOPED_TRACE (row.name);
        const auto v = restored.value (row.name);
        EXPECT_EQ (restored.text (row.name, v), texts[row.name]);
        // Each restored text must also differ from the row's default text, which would catch
        // values silently reset to their defaults.
        EXPECT_NE (restored.text (row.name, v), row.defaultText);
    }

    for (const auto& change : changes)
        EXPECT_NEAR (restored.value (change.name), change.value, 1.0e-4) << change.name;
}

TEST (ClapHost, NoAllocationWhileProcessingWithAutomation)
{
    // Where the counter is unavailable, the test is skipped rather than failed.
    if (! AllocationCounter::isAvailable())
        GTEST_SKIP() << "the allocation counter is not available in this build";

    Module module (clapPath());
    Instance instance (module, pluginId);
    ASSERT_TRUE (instance.activate (48000.0, 512));
    ASSERT_TRUE (instance.startProcessing());

    Signal signal (48000.0);
    Block block (512);
    const std::vector<Change> freezeOn { { "Freeze", 100, 1.0 }, { "Mix", 200, 0.7 }, { "Drift", 300, 0.4 } };
    const std::vector<Change> freezeOff { { "Freeze", 50, 0.0 }, { "Mix", 400, 1.0 }, { "Grain Size", 450, 0.2 } };
    const std::vector<Change> none;

    // Twenty warm-up blocks alternating both event sets let the plug-in do any first-time
    // allocation before counting starts.
    for (int n = 0; n < 20; ++n)
    {
        signal.fill (block.left, block.right, 512);
        block.run (instance, 512, n % 2 == 0 ? freezeOn : freezeOff);
    }

    long allocations = 0;

    for (int n = 0; n < 200; ++n)
    {
        signal.fill (block.left, block.right, 512);
        // freezeOn falls on blocks 0, 50, 100 and 150, and freezeOff on blocks 25, 75, 125 and
        // 175; the other 192 blocks carry no events.
        const auto* changes = n % 50 == 0 ? &freezeOn : (n % 50 == 25 ? &freezeOff : &none);
        // Scoped to the single process call, so filling the signal is not counted.
        AllocationCounter counter;
        block.run (instance, 512, *changes);
        allocations += counter.count();
    }

    EXPECT_EQ (allocations, 0);
}

//==============================================================================
/** A top-level X11 window for the plug-in's editor, as a host's plug-in window. */
struct ParentWindow
{
    ParentWindow()
    {
        // display is null when no X server can be reached; the editor test then fails its first
        // assertion before the window is used.
        display = XOpenDisplay (nullptr);

        if (display != nullptr)
        {
            // A 700 by 650 window, larger than the 550 by 530 editor, with a black border and
            // background.
            window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 700, 650, 0, 0, 0);
            XStoreName (display, window, "Ambertide CLAP test host");
            XMapWindow (display, window);
            // XSync waits until the server has created and mapped the window, before the plug-in
            // is given it.
            XSync (display, False);
        }
    }

    ~ParentWindow()
    {
        if (display != nullptr)
        {
            XDestroyWindow (display, window);
            XCloseDisplay (display);
        }
    }

    std::vector<Window> children() const
    {
        Window root = 0, parent = 0, * list = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;

        // XQueryTree lists only direct children. On failure the result stays empty; on success the
        // returned list is freed with XFree.
        if (XQueryTree (display, window, &root, &parent, &list, &count) != 0)
        {
            result.assign (list, list + count);
            XFree (list);
        }

        return result;
    }

    /** Distinct colours in the window's top-left width x height, as a sign of a rendered page. */
    int colours (int width, int height) const
    {
        // Samples every second pixel in each direction: for 550 by 530 that is 275 × 265 = 72875
        // samples, so at most that many distinct colours. Returns 0 when XGetImage fails.
        auto* image = XGetImage (display, window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);

        if (image == nullptr)
            return 0;

        std::set<unsigned long> seen;

        for (int y = 0; y < height; y += 2)
            for (int x = 0; x < width; x += 2)
                seen.insert (XGetPixel (image, x, y));

        XDestroyImage (image);
        return (int) seen.size();
    }

    Display* display = nullptr;
    Window window = 0;
};

/** Plays audio through an instance on a thread of its own, as a host's audio thread
    does, with a parameter change now and then, until stopped. */
struct AudioThread
{
    // Members are initialised in declaration order, so thread comes last and starts only after
    // instance, keepGoing and blocks exist.
    explicit AudioThread (Instance& i) : instance (i), thread ([this] { run(); }) {}

    ~AudioThread()
    {
        // The loop sees keepGoing at its next block; join then waits until stopProcessing has run
        // on the audio thread.
        keepGoing = false;
        thread.join();
    }

    void run()
    {
        // Processing starts and stops on this thread, the one that calls process.
        instance.startProcessing();
        Signal signal (48000.0);
        Block block (512);
        // Two event sets alternate block by block, each in time order.
        const std::vector<Change> automation[] { { { "Drift", 17, 0.3 } }, { { "Drift", 400, 0.6 }, { "Mix", 401, 0.8 } } };

        for (int n = 0; keepGoing; ++n)
        {
            signal.fill (block.left, block.right, 512);
            const auto status = block.run (instance, 512, automation[n % 2]);
            // Only blocks the plug-in did not report as errors are counted.
            blocks += status == CLAP_PROCESS_ERROR ? 0 : 1;
            // Each block holds 512/48000 ≈ 10.7 ms of audio, so a 10 ms sleep keeps the pace near
            // real time.
            std::this_thread::sleep_for (10ms);
        }

        instance.stopProcessing();
    }

    Instance& instance;
    std::atomic<bool> keepGoing { true };
    std::atomic<int> blocks { 0 };
    std::thread thread;
};

TEST (ClapHost, EditorShowsInAnX11WindowTwiceWhileAudioRunsAndThePluginUnloads)
{
    ParentWindow parent;
    ASSERT_NE (parent.display, nullptr) << "no X display: run under scripts/with-display";

    {
        Module module (clapPath());
        Instance instance (module, pluginId);
        ASSERT_NE (instance.gui, nullptr);
        // Activated on this thread before the audio thread starts processing.
        ASSERT_TRUE (instance.activate (48000.0, 512));
        AudioThread audio (instance);

        // Two rounds check that the editor can be created again after it was destroyed.
        for (int round = 1; round <= 2; ++round)
        {
            SCOPED_TRACE ("round " + std::to_string (round));
            const auto* gui = instance.gui;
            const auto* plugin = instance.plugin;

            ASSERT_TRUE (gui->create (plugin, CLAP_WINDOW_API_X11, false));
            uint32_t width = 0, height = 0;
            EXPECT_TRUE (gui->get_size (plugin, &width, &height));
            EXPECT_EQ (width, 550u);
            EXPECT_EQ (height, 530u);

            clap_window window { CLAP_WINDOW_API_X11, {} };
            window.x11 = parent.window;
            // The parent is mapped again each round, because the previous round unmapped it.
            XMapWindow (parent.display, parent.window);
            XSync (parent.display, False);
            ASSERT_TRUE (gui->set_parent (plugin, &window));
            EXPECT_TRUE (gui->show (plugin));

            // The page renders into the window while audio keeps running.
            int colours = 0, waited = 0;
            // Up to 40 waits of 500 ms, 20 s in all, each running the plug-in's timers and fds so
            // the page can draw, until more than 2000 distinct colours appear.
            for (; waited < 40 && colours <= 2000; ++waited)
            {
                instance.runMainThread (500ms);
                colours = parent.colours ((int) width, (int) height);
            }
            std::cout << "round " << round << ": " << colours << " colours in the editor after "
                      << waited * 0.5 << " s, " << audio.blocks.load() << " blocks of audio so far" << std::endl;

            // Audio must keep advancing during another half second with the editor open.
            const auto blocksBefore = audio.blocks.load();
            instance.runMainThread (500ms);
            EXPECT_GT (audio.blocks.load(), blocksBefore) << "audio stopped while the editor was open";
            // Exactly one child is expected: the editor's own window inside the parent.
            EXPECT_EQ (parent.children().size(), 1u) << "the editor is not in the host's window";
            EXPECT_GT (colours, 2000) << "the page did not render";

            // Hosts hide an embedded editor with its parent window; the wrapper has no hide of its own.
            gui->hide (plugin);
            XUnmapWindow (parent.display, parent.window);
            XSync (parent.display, False);
            // Main-thread work continues after the hide so that the plug-in can act on it.
            instance.runMainThread (300ms);

            gui->destroy (plugin);
            // Main-thread work runs again after destroy, before the check that the editor's window
            // is gone.
            instance.runMainThread (500ms);
            XSync (parent.display, False);
            EXPECT_TRUE (parent.children().empty()) << "the editor's window outlived it";
        }

        // Across both rounds, more than 100 blocks must have been processed.
        EXPECT_GT (audio.blocks.load(), 100);
    }

    // Unloaded: whatever the plug-in left running would crash the process from here on.
    std::this_thread::sleep_for (1s);
    // Reached only if nothing left behind by the unloaded library crashed the process during the
    // second of waiting.
    SUCCEED();
}
} // namespace
