#pragma once

// A narrow window onto the engine's private state, for tests only.
#include "PluginProcessor.h"

struct AmbertideEngineProbe
{
    explicit AmbertideEngineProbe (AmbertideAudioProcessor& processorToInspect) : p (processorToInspect) {}

    AmbertideAudioProcessor& p;

    using Grain = AmbertideAudioProcessor::Grain;
    static constexpr int ringLength = AmbertideAudioProcessor::captureLength;

    // Handing out the ring for writing drops what the splice search kept of it.
    juce::AudioBuffer<float>& captureBuffer()  { p.invalidateSpliceCandidates(); return p.captureBuffer; }
    int& captureWritePosition()                { return p.captureWritePosition; }
    bool& ringFilled()                         { return p.ringFilled; }
    int readableLength() const                 { return p.readableLength(); }

    /** Puts the write head at a ring index as if capture had gone all round the ring and on
        to there, for tests that lay out the ring's content by hand. */
    void placeWriteHeadInFullRing (int position)
    {
        p.captureWritePosition = position;
        p.ringFilled = true;
    }
    bool& isFrozen()                           { return p.isFrozen; }
    auto& freezeGain()                         { return p.freezeGain; }
    auto& cloudEntryGain()                     { return p.cloudEntryGain; }
    int& thresholdState()                      { return p.thresholdState; }
    float inputLevelDb() const                 { return p.inputLevelDb; }
    const std::vector<float>& levelHistory()   { return p.levelHistory; }
    int levelHistoryLength() const             { return p.levelHistoryLength; }
    int grainCount() const                     { return p.grainCount; }
    auto& grains()                             { return p.grains; }
    const std::vector<float>& grainWindow()    { return p.grainWindow; }
    int grainLength() const                    { return p.grainLength; }
    int remainingCloudLife() const             { return p.remainingCloudLife(); }
    int grainWindowCapacity() const            { return p.grainWindowCapacity; }
    int baseSpawnInterval() const              { return p.baseSpawnInterval; }
    int spawnInterval() const                  { return p.spawnInterval; }
    int& spawnCounter()                        { return p.spawnCounter; }
    int& nextGrainSlot()                       { return p.nextGrainSlot; }
    juce::Random& random()                     { return p.random; }
    auto& spliceTail()                         { return p.spliceTail; }
    bool& hasSpliceTail()                      { return p.hasSpliceTail; }
    float& driftBase()                         { return p.driftBase; }
    auto& smoothedDrift()                      { return p.smoothedDrift; }
    float& lfoPhase()                          { return p.lfoPhase; }
    float& lfoValue()                          { return p.lfoValue; }
    float& lfoHeldValue()                      { return p.lfoHeldValue; }
    bool& cloudInFours()                       { return p.cloudInFours; }
    bool& cloudInEights()                      { return p.cloudInEights; }
    bool& cloudInSixteens()                    { return p.cloudInSixteens; }

    // Engine steps, called directly where a test needs one in isolation.
    int findSpliceOffset (int nominalStart, int numChannels, bool reverse) const
    {
        return p.findSpliceOffset (nominalStart, numChannels, reverse);
    }

    /** The correlation that the latest splice search gave its trial t (offset -q + 4t). */
    float spliceCorrelation (int trial, bool reverse) const
    {
        const auto trials = AmbertideAudioProcessor::spliceTrialCount (p.grainLength / 4);
        const auto entry = reverse ? trials - 1 - trial : trial;
        return AmbertideAudioProcessor::cacheLineStart (p.spliceCorrelation)[p.spliceLayout.indexOf (entry)];
    }

    void updateThresholdState (const juce::AudioBuffer<float>& buffer, float thresholdDb)
    {
        p.updateThresholdState (buffer, 0, buffer.getNumChannels(), buffer.getNumSamples(), thresholdDb);
    }

    void updateDriftLfo (int numSamples, float rateHz, float depth, int shape)
    {
        p.updateDriftLfo (numSamples, rateHz, depth, shape);
    }

    void updateDriftTarget (float driftAmount, float depth) { p.updateDriftTarget (driftAmount, depth); }
};
