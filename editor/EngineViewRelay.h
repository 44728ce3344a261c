#pragma once

#include "PluginProcessor.h"

#include <juce_gui_extra/juce_gui_extra.h>

//==============================================================================
/** Carries the engine's live view to the page: thirty pictures a second while a freeze
    fades in or out, ten while the grain cloud plays, two while the input only passes
    through, and nothing that has not changed.

    The page receives one event, "engineState", holding the latest snapshot: frozen,
    automatic, fade, levelDb, thresholdDb, writePosition, capturedLength, ringLength and
    the grains as four arrays (grainPositions as ring indices, grainWeights in thousandths,
    grainReverse, grainSlots). When the ring overview changed it also holds "overview":
    bucket indices with their lowest and highest sample in thousandths of full scale, all
    of them (full = true) when the page asks with "engineViewReady" and when a freeze
    engages, and otherwise only those that changed.
*/
class EngineViewRelay : private juce::Timer
{
public:
    EngineViewRelay (ambertide::EngineView&, juce::WebBrowserComponent&);
    ~EngineViewRelay() override;

    /** The page has (re)loaded and needs the whole picture. */
    void pageReady();

private:
    void timerCallback() override;
    void send (const ambertide::EngineSnapshot&, const juce::var& overview);
    juce::var overviewChanges (bool full);

    ambertide::EngineView& view;
    ambertide::EngineView::Watch watch;
    juce::WebBrowserComponent& browser;

    ambertide::EngineSnapshot lastSent;
    bool anySent = false;
    int ticksSinceSent = 0;
    bool overviewWanted = true;
    std::array<int, ambertide::RingOverview::numBuckets> sentLows {}, sentHighs {};

    JUCE_DECLARE_NON_COPYABLE (EngineViewRelay)
};
