#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "Parameters.h"

//==============================================================================
AmbertideAudioProcessor::AmbertideAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "Parameters", createParameterLayout()),
      parameters (*this)
{
}

AmbertideAudioProcessor::~AmbertideAudioProcessor() = default;

static juce::StringArray choiceNames (const ambertide::ParameterInfo& info)
{
    juce::StringArray names;

    for (auto* choice : info.choices)
        if (choice != nullptr)
            names.add (choice);

    return names;
}

static std::unique_ptr<juce::RangedAudioParameter> createParameter (const ambertide::ParameterInfo& info)
{
    using namespace juce;
    using Kind = ambertide::ParameterKind;

    const ParameterID id { info.id, 1 };

    switch (info.kind)
    {
        case Kind::toggle:
            return std::make_unique<AudioParameterBool> (id, info.name, info.defaultValue > 0.5f);

        case Kind::number:
            return std::make_unique<AudioParameterFloat> (id, info.name,
                                                          NormalisableRange<float> (info.start, info.end, info.interval, info.skew),
                                                          info.defaultValue,
                                                          AudioParameterFloatAttributes().withLabel (info.label));

        case Kind::wholeNumber:
            return std::make_unique<AudioParameterInt> (id, info.name, (int) info.start, (int) info.end, (int) info.defaultValue);

        case Kind::choice:
            return std::make_unique<AudioParameterChoice> (id, info.name, choiceNames (info), (int) info.defaultValue);
    }

    jassertfalse;
    return nullptr;
}

juce::AudioProcessorValueTreeState::ParameterLayout AmbertideAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& info : ambertide::parameterTable)
        layout.add (createParameter (info));

    return layout;
}

//==============================================================================
// The processor lists its parameters in table order, so a parameter's place in the
// table finds its object; the engine keeps typed references to them.
template <typename ParameterType>
static ParameterType& parameterObject (const juce::AudioProcessor& processor, ambertide::Parameter parameter)
{
    auto* typed = dynamic_cast<ParameterType*> (processor.getParameters()[(int) parameter]);
    jassert (typed != nullptr && typed->getParameterID() == ambertide::infoFor (parameter).id);
    return *typed;
}

AmbertideAudioProcessor::EngineParameters::EngineParameters (const juce::AudioProcessor& processor)
    : freeze     (parameterObject<juce::AudioParameterBool>   (processor, ambertide::Parameter::freeze)),
      threshold  (parameterObject<juce::AudioParameterFloat>  (processor, ambertide::Parameter::threshold)),
      mode       (parameterObject<juce::AudioParameterChoice> (processor, ambertide::Parameter::mode)),
      drift      (parameterObject<juce::AudioParameterFloat>  (processor, ambertide::Parameter::drift)),
      mix        (parameterObject<juce::AudioParameterFloat>  (processor, ambertide::Parameter::mix)),
      grainSize  (parameterObject<juce::AudioParameterFloat>  (processor, ambertide::Parameter::grainSize)),
      grainCount (parameterObject<juce::AudioParameterInt>    (processor, ambertide::Parameter::grainCount)),
      lfoRate    (parameterObject<juce::AudioParameterFloat>  (processor, ambertide::Parameter::lfoRate)),
      lfoDepth   (parameterObject<juce::AudioParameterFloat>  (processor, ambertide::Parameter::lfoDepth)),
      lfoShape   (parameterObject<juce::AudioParameterChoice> (processor, ambertide::Parameter::lfoShape)),
      reverse    (parameterObject<juce::AudioParameterBool>   (processor, ambertide::Parameter::reverse)),
      detune     (parameterObject<juce::AudioParameterFloat>  (processor, ambertide::Parameter::detune))
{
}

//==============================================================================
const juce::String AmbertideAudioProcessor::getName() const   { return "Ambertide"; }
double AmbertideAudioProcessor::getTailLengthSeconds() const   { return 0.0; }
bool AmbertideAudioProcessor::acceptsMidi() const              { return false; }
bool AmbertideAudioProcessor::producesMidi() const             { return false; }
bool AmbertideAudioProcessor::isMidiEffect() const             { return false; }

juce::AudioProcessorEditor* AmbertideAudioProcessor::createEditor()
{
    return new AmbertideAudioProcessorEditor (*this);
}

bool AmbertideAudioProcessor::hasEditor() const                            { return true; }
int AmbertideAudioProcessor::getNumPrograms()                              { return 1; }
int AmbertideAudioProcessor::getCurrentProgram()                           { return 0; }
void AmbertideAudioProcessor::setCurrentProgram (int)                      {}
const juce::String AmbertideAudioProcessor::getProgramName (int)           { return {}; }
void AmbertideAudioProcessor::changeProgramName (int, const juce::String&) {}

// The engine sizes its per-channel state by the output bus; an input wider than
// the output would have nowhere to go, so such layouts are refused.
bool AmbertideAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannels() <= layouts.getMainOutputChannels();
}

//==============================================================================
void AmbertideAudioProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    // The engine's timing needs at least one sample per second. A host that announces
    // no usable rate (zero, negative, below 1 Hz, NaN or infinite) gets the pass-through
    // of an unprepared processor until it prepares again with a real one. From 1 Hz up
    // everything runs; below 50 Hz the level detector averages over a single sample.
    if (! (sampleRate >= 1.0 && std::isfinite (sampleRate)))
    {
        releaseResources();
        return;
    }

    currentSampleRate = sampleRate;
    const auto numChannels = getTotalNumOutputChannels();

    captureBuffer.setSize (numChannels, captureLength);
    captureBuffer.clear();

    captureWritePosition = 0;
    ringFilled = false;
    capturedSilence = 0;
    seamFadeLength = juce::jmax (1, (int) (0.005 * sampleRate));
    seamFadeInDone = seamFadeLength;
    isFrozen = false;
    freezeGain.reset (sampleRate, 0.05);
    freezeGain.setCurrentAndTargetValue (0.0f);
    cloudEntryGain.reset (sampleRate, 0.05);
    cloudEntryGain.setCurrentAndTargetValue (1.0f);

    preparedBlockSize = juce::jmax (1, maximumBlockSize);
    dryWetMix.prepare (sampleRate, preparedBlockSize, numChannels);

    // At least one entry, so that the detector has something to average at absurdly low rates.
    levelHistoryLength = juce::jmax (1, (int) (0.02 * sampleRate));
    levelHistory.assign ((size_t) levelHistoryLength, 0.0f);
    levelHistoryPosition = 0;
    thresholdState = 0;
    inputLevelDb = 0.0f;

    // One second of window, but never longer than the ring it reads from.
    grainWindowCapacity = juce::jlimit (1, captureLength, (int) sampleRate);
    grainWindow.resize ((size_t) grainWindowCapacity);
    prepareSpliceSearch();

    const auto grainSizeMs = parameters.grainSize.get();
    grainCount = appliedGrainCount = juce::jlimit (2, maxGrains, parameters.grainCount.get());
    appliedGrainSizeMs = grainSizeMs;
    grainLength = juce::jlimit (1, grainWindowCapacity, (int) ((double) grainSizeMs * sampleRate / 1000.0));
    baseSpawnInterval = grainLength / grainCount;
    fillGrainWindow();

    silenceGrains();
    spawnCounter = 0;
    spawnInterval = baseSpawnInterval;
    nextGrainSlot = 0;

    driftBase = 0.0f;
    spliceTail.fill (0.0f);
    hasSpliceTail = false;
    smoothedDrift.reset (sampleRate, 0.015);
    smoothedDrift.setCurrentAndTargetValue (0.0f);
    lfoPhase = lfoValue = lfoHeldValue = 0.0f;

    resetEngineView();
}

void AmbertideAudioProcessor::releaseResources()
{
    if (captureBuffer.getNumChannels() > 0 || captureBuffer.getNumSamples() > 0)
        captureBuffer.setSize (0, 0);

    silenceGrains();
    freezeGain.setCurrentAndTargetValue (0.0f);
    cloudEntryGain.setCurrentAndTargetValue (1.0f);
    isFrozen = false;
    ringFilled = false;
    capturedSilence = 0;
    seamFadeInDone = seamFadeLength;
    spliceTail.fill (0.0f);
    hasSpliceTail = false;
}

//==============================================================================
void AmbertideAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    feedOutputOnlyChannels (buffer);
    processSamples (buffer, 0, buffer.getNumSamples());
}

// Everything a block does, for a stretch of it: the parameters are read at its start.
void AmbertideAudioProcessor::processSamples (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    if (numSamples <= 0)
        return;

    // Not prepared (or released): the audio passes through untouched.
    if (captureBuffer.getNumSamples() == 0 || captureBuffer.getNumChannels() == 0)
        return;

    // The dry/wet mix's store holds one prepared block; a longer stretch goes through in pieces.
    const auto end = startSample + numSamples;

    for (int start = startSample; start < end; start += preparedBlockSize)
        processChunk (buffer, start, juce::jmin (preparedBlockSize, end - start));

    publishEngineView (juce::jmin (captureBuffer.getNumChannels(), buffer.getNumChannels()));
}

// With fewer input than output channels (a mono input on a stereo output) the host leaves
// the output-only channels holding whatever it likes. They take the input instead, as a
// mono-to-stereo insert should: heard, captured and frozen on every side.
void AmbertideAudioProcessor::feedOutputOnlyChannels (juce::AudioBuffer<float>& buffer) const
{
    // Not prepared (or released): the audio passes through untouched, as in processSamples.
    if (captureBuffer.getNumSamples() == 0 || captureBuffer.getNumChannels() == 0)
        return;

    const auto numInputs = getTotalNumInputChannels();
    const auto numOutputs = juce::jmin (getTotalNumOutputChannels(), buffer.getNumChannels());

    for (int channel = numInputs; channel < numOutputs; ++channel)
    {
        if (numInputs > 0)
            buffer.copyFrom (channel, 0, buffer, channel % numInputs, 0, buffer.getNumSamples());
        else
            buffer.clear (channel, 0, buffer.getNumSamples());
    }
}

// NaN or infinity from the host would be recorded into the ring, replayed by every
// freeze for as long as it stays there and poison the level detector; the engine
// takes such samples as silence, so its output stays finite and clean input is
// heard again at once.
static inline void silenceNonFinite (float* samples, int numSamples)
{
    for (int i = 0; i < numSamples; ++i)
        samples[i] = std::isfinite (samples[i]) ? samples[i] : 0.0f;
}

#if AMBERTIDE_AVX2
// The same loop, eight samples to a vector where the processor has AVX2.
__attribute__ ((target ("avx2"))) static void silenceNonFiniteAvx2 (float* samples, int numSamples)
{
    silenceNonFinite (samples, numSamples);
}
#endif

static void silenceNonFiniteSamples (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int numChannels)
{
    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel, startSample);

       #if AMBERTIDE_AVX2
        if (ambertide::useAvx2())
        {
            silenceNonFiniteAvx2 (samples, numSamples);
            continue;
        }
       #endif

        silenceNonFinite (samples, numSamples);
    }
}

void AmbertideAudioProcessor::processChunk (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    const auto numChannels = juce::jmin (captureBuffer.getNumChannels(), buffer.getNumChannels());

    silenceNonFiniteSamples (buffer, startSample, numSamples, numChannels);

    const auto freezeRequested = parameters.freeze.get();
    const auto thresholdMode = parameters.mode.getIndex() != 0;
    const auto thresholdDb = parameters.threshold.get();
    const auto wetProportion = parameters.mix.get() / 100.0f;
    const auto grainSizeMs = parameters.grainSize.get();
    const auto newGrainCount = parameters.grainCount.get();
    const auto reverse = parameters.reverse.get();
    const auto detuneDepth = parameters.detune.get() / 1200.0f;

    if (! juce::exactlyEqual (grainSizeMs, appliedGrainSizeMs) || newGrainCount != appliedGrainCount)
        applyGrainGeometry (grainSizeMs, newGrainCount);

    auto request = freezeRequested;
    if (thresholdMode)
    {
        updateThresholdState (buffer, startSample, numChannels, numSamples, thresholdDb);
        request = thresholdState == 1;
    }

    const auto driftAmount = parameters.drift.get() / 100.0f;
    const auto lfoRate = parameters.lfoRate.get();
    const auto lfoDepth = parameters.lfoDepth.get() / 100.0f;
    const auto lfoShape = parameters.lfoShape.getIndex();

    updateDriftLfo (numSamples, lfoRate, lfoDepth, lfoShape);

    dryWetMix.storeDry (buffer.getArrayOfReadPointers(), startSample, numSamples, numChannels);

    if (request != isFrozen)
    {
        isFrozen = request;

        if (isFrozen)
            engageFreeze (reverse);
        else
            releaseFreeze();
    }

    updateDriftTarget (driftAmount, lfoDepth);

    const auto capture = isFrozen ? CaptureStretch {} : prepareCapture (buffer, startSample, numSamples, numChannels);
    const auto captureStart = captureWritePosition;
    renderSamples (buffer, startSample, numSamples, numChannels, reverse, detuneDepth, driftAmount);

    if (! isFrozen)
    {
        if (seamFadeInDone < seamFadeLength)
            fadeInAfterSeam (captureStart, numSamples, numChannels);

        finishCapture (capture, numSamples);
        noteCaptured (captureStart, numSamples, numChannels);
    }

    dryWetMix.setWetProportion (wetProportion);
    dryWetMix.mixWet (buffer.getArrayOfWritePointers(), startSample, numSamples, numChannels);
}

void AmbertideAudioProcessor::renderSamples (juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                             int numChannels, bool reverse, float detuneDepth, float driftAmount)
{
    auto* const* channelData = buffer.getArrayOfWritePointers();

    if (! isFrozen)
    {
        invalidateSpliceCandidates(); // the ring is about to change

        if (isCloudSilent())
        {
            captureOnly (channelData, startSample, numSamples, numChannels);
            return;
        }
    }
    else
    {
        // The frozen ring's splice candidates, gathered once here rather than in a grain start.
        prepareSpliceCandidates (nominalGrainStart (reverse), numChannels, reverse);
    }

    // The block goes by in runs of samples over which the same grains sound: a run starts
    // with the sample's grain scheduling, and ends with the first sample on which a grain
    // retires, or just before the next grain is due.
    const auto end = startSample + numSamples;

    for (int i = startSample; i < end;)
    {
        if (isFrozen)
        {
            if (spawnCounter < spawnInterval)
                ++spawnCounter;
            else
                spawnGrain (numChannels, reverse, detuneDepth, driftAmount);
        }

        auto runLength = juce::jmin (end - i, samplesUntilNextRetirement());

        if (isFrozen)
            runLength = juce::jmin (runLength, 1 + juce::jmax (0, spawnInterval - spawnCounter));

        renderRun (channelData, i, runLength, numChannels, reverse);

        if (isFrozen)
            spawnCounter += runLength - 1; // the run's later samples each counted one

        retireFinishedGrains (numChannels, reverse);
        i += runLength;
    }
}

// Not frozen, no grain left and the cloud faded out: each sample is recorded and passes
// through unchanged, and the common drift goes on moving toward its target.
void AmbertideAudioProcessor::captureOnly (float* const* channelData, int startSample, int numSamples, int numChannels)
{
    for (int i = 0; i < numSamples && smoothedDrift.isSmoothing(); ++i)
        smoothedDrift.getNextValue();

    auto position = captureWritePosition;

    for (int done = 0; done < numSamples;)
    {
        const auto count = juce::jmin (numSamples - done, captureLength - position);

        for (int channel = 0; channel < numChannels; ++channel)
            std::copy_n (channelData[channel] + startSample + done, count,
                         captureBuffer.getWritePointer (channel, position));

        done += count;
        ringFilled = ringFilled || position + count == captureLength;
        position = position + count == captureLength ? 0 : position + count;
    }

    captureWritePosition = position;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new AmbertideAudioProcessor();
}
