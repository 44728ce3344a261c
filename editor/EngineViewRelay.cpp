#include "EngineViewRelay.h"

namespace
{
int thousandths (float value)
{
    return juce::roundToInt (juce::jlimit (-1000.0f, 1000.0f, value * 1000.0f));
}

bool sameState (const ambertide::EngineSnapshot& a, const ambertide::EngineSnapshot& b)
{
    if (a.frozen != b.frozen || a.automatic != b.automatic || a.writePosition != b.writePosition
        || a.capturedLength != b.capturedLength || a.numGrains != b.numGrains
        || thousandths (a.fadeGain) != thousandths (b.fadeGain)
        || std::abs (a.inputLevelDb - b.inputLevelDb) > 0.05f
        || std::abs (a.thresholdDb - b.thresholdDb) > 0.05f)
        return false;

    for (int i = 0; i < a.numGrains; ++i)
    {
        const auto& x = a.grains[(size_t) i];
        const auto& y = b.grains[(size_t) i];

        if (x.position != y.position || x.slot != y.slot || x.reverse != y.reverse || thousandths (x.weight) != thousandths (y.weight))
            return false;
    }

    return true;
}

// Every picture costs the web view far more than anything here: the event alone (a script
// run in the web process, passed through the helper) costs about as much as the repaint it
// brings, whatever the page does with it. So the timer ticks often (a freeze shows at once)
// but pictures go out only as often as the eye needs them.
constexpr int ticksPerSecond = 60;

int ticksBetweenPictures (const ambertide::EngineSnapshot& snapshot)
{
    if (snapshot.fadeGain > 0.0f && snapshot.fadeGain < 1.0f)
        return ticksPerSecond / 30; // the lamp filling or emptying
    if (snapshot.frozen || snapshot.fadeGain > 0.0f)
        return ticksPerSecond / 10; // grains move a few pixels a picture: reads as motion
    return ticksPerSecond / 2;      // a level and its trace, and a ring that scrolls slowly
}
} // namespace

//==============================================================================
EngineViewRelay::EngineViewRelay (ambertide::EngineView& v, juce::WebBrowserComponent& b)
    : view (v), watch (v), browser (b)
{
    startTimerHz (ticksPerSecond);
}

EngineViewRelay::~EngineViewRelay()
{
    stopTimer();
}

void EngineViewRelay::pageReady()
{
    overviewWanted = true;
    anySent = false;
}

void EngineViewRelay::timerCallback()
{
    // Hidden, nothing is sent; what the page missed goes out in full once it shows again.
    if (! browser.isShowing())
    {
        pageReady();
        return;
    }

    view.exchange.fetch();
    const auto& snapshot = view.exchange.current();

    // A freeze engaging or letting go goes out at once.
    const auto freezeChanged = anySent && (snapshot.frozen != lastSent.frozen || snapshot.automatic != lastSent.automatic);

    if (++ticksSinceSent < ticksBetweenPictures (snapshot) && anySent && ! freezeChanged && ! overviewWanted)
        return;

    const auto overview = overviewChanges (overviewWanted || (freezeChanged && snapshot.frozen));
    overviewWanted = false;

    if (! anySent || ! sameState (snapshot, lastSent) || ! overview.isVoid())
        send (snapshot, overview);

    ticksSinceSent = 0;
}

void EngineViewRelay::send (const ambertide::EngineSnapshot& snapshot, const juce::var& overview)
{
    juce::Array<juce::var> positions, weights, reverse, slots;

    for (int i = 0; i < snapshot.numGrains; ++i)
    {
        const auto& grain = snapshot.grains[(size_t) i];
        positions.add (grain.position);
        weights.add (thousandths (grain.weight));
        reverse.add (grain.reverse);
        slots.add (grain.slot);
    }

    auto* state = new juce::DynamicObject();
    state->setProperty ("frozen", snapshot.frozen);
    state->setProperty ("automatic", snapshot.automatic);
    state->setProperty ("fade", thousandths (snapshot.fadeGain) / 1000.0);
    state->setProperty ("levelDb", juce::roundToInt (snapshot.inputLevelDb * 10.0f) / 10.0);
    state->setProperty ("thresholdDb", juce::roundToInt (snapshot.thresholdDb * 10.0f) / 10.0);
    state->setProperty ("writePosition", snapshot.writePosition);
    state->setProperty ("capturedLength", snapshot.capturedLength);
    state->setProperty ("ringLength", AmbertideAudioProcessor::captureLength);
    state->setProperty ("grainPositions", positions);
    state->setProperty ("grainWeights", weights);
    state->setProperty ("grainReverse", reverse);
    state->setProperty ("grainSlots", slots);

    if (! overview.isVoid())
        state->setProperty ("overview", overview);

    // One event a picture: each costs the web view a round trip through its processes.
    browser.emitEventIfBrowserIsVisible ("engineState", juce::var (state));
    lastSent = snapshot;
    anySent = true;
}

juce::var EngineViewRelay::overviewChanges (bool full)
{
    juce::Array<juce::var> buckets, lows, highs;

    for (int bucket = 0; bucket < ambertide::RingOverview::numBuckets; ++bucket)
    {
        const auto low = thousandths (view.overview.minimum (bucket));
        const auto high = thousandths (view.overview.maximum (bucket));

        if (! full && low == sentLows[(size_t) bucket] && high == sentHighs[(size_t) bucket])
            continue;

        buckets.add (bucket);
        lows.add (low);
        highs.add (high);
        sentLows[(size_t) bucket] = low;
        sentHighs[(size_t) bucket] = high;
    }

    if (buckets.isEmpty())
        return {};

    auto* overview = new juce::DynamicObject();
    overview->setProperty ("full", full);
    overview->setProperty ("bucketCount", ambertide::RingOverview::numBuckets);
    overview->setProperty ("buckets", buckets);
    overview->setProperty ("lows", lows);
    overview->setProperty ("highs", highs);
    return juce::var (overview);
}
