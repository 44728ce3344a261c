// The plug-in's window, opened by a host: needs a display with a window manager
// (run under scripts/with-display).

#include "HostedPlugin.h"
#include "../PluginWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

using namespace ambertide::host;

namespace
{
using ambertide::test::PluginWindow;

class HostedEditorTest : public testing::TestWithParam<Format>
{
protected:
    HostedPlugin plugin { GetParam() };
};

TEST_P (HostedEditorTest, OpensAtItsOwnSizeAndClosesWhileAudioRuns)
{
    ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty())
        << "needs a display: run under scripts/with-display";

    auto instance = plugin.create();
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (44100.0, 512);

    juce::AudioProcessorParameter* mix = nullptr;
    for (auto* parameter : ownParameters (*instance))
        if (parameter->getName (100) == "Mix")
            mix = parameter;
    ASSERT_NE (mix, nullptr);

    // Hosts open and close the window many times over an instance's life; twice shows both paths.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round);
        auto* editor = instance->createEditorIfNeeded();
        ASSERT_NE (editor, nullptr);

        {
            PluginWindow window (editor);

            // Let the page load while the host keeps rendering and automating.
            juce::AudioBuffer<float> buffer (2, 512);
            juce::MidiBuffer midi;
            juce::int64 position = 0;

            for (int step = 0; step < 40; ++step)
            {
                if (step == 20)
                    mix->setValueNotifyingHost (round == 0 ? 0.25f : 1.0f);

                fillSignal (buffer, position, 44100.0);
                instance->processBlock (buffer, midi);
                position += buffer.getNumSamples();
                pumpMessages (75);
            }

            EXPECT_TRUE (editor->isShowing());
            EXPECT_EQ (editor->getWidth(), 550);
            EXPECT_EQ (editor->getHeight(), 530);
            EXPECT_EQ (instance->getActiveEditor(), editor);
        }

        pumpMessages (200);
        EXPECT_EQ (instance->getActiveEditor(), nullptr);
    }

    // Closing the window left the instance and its values alone.
    EXPECT_NEAR (mix->getValue(), 1.0f, 1.0e-3f);
    instance->releaseResources();
}

TEST_P (HostedEditorTest, HostKeepsRunningAfterUnloadingThePluginThatShowedAnEditor)
{
    ASSERT_TRUE (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty())
        << "needs a display: run under scripts/with-display";

    // Each round ends with the last instance gone, so the host unloads the plug-in's
    // library. The web view's engine must survive that: its background threads keep
    // running in the host after the plug-in has gone, and they used to bring it down.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        {
            HostedPlugin host (GetParam());
            auto instance = host.create();
            ASSERT_NE (instance, nullptr);

            auto* editor = instance->createEditorIfNeeded();
            ASSERT_NE (editor, nullptr);
            auto window = std::make_unique<PluginWindow> (editor);
            pumpMessages (500);
            window.reset();
            instance.reset();
        }

        pumpMessages (700);
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, HostedEditorTest, testing::Values (Format::vst3, Format::lv2),
                          [] (const testing::TestParamInfo<Format>& test) { return std::string (formatName (test.param)); });
} // namespace
