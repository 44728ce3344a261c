#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "DryWetMix.h"
#include "EngineSnapshot.h"

#include <array>
#include <cstdint>
#include <vector>

#if AMBERTIDE_CLAP
 #include <clap-juce-extensions/clap-juce-extensions.h>
#endif

// Some loops are also compiled for AVX2 where the compiler can do that function by function
// (GCC on x86-64 Linux), and those builds are used when the processor has it; the same
// binary runs on any x86-64 processor.
#if defined (__GNUC__) && ! defined (__clang__) && defined (__x86_64__) && defined (__linux__)
 #define AMBERTIDE_AVX2 1
namespace ambertide
{
/** How many samples the engine's vector loops work on at once: four (SSE2, any x86-64
    processor), eight (AVX2) or sixteen (AVX-512). */
enum class VectorWidth { four, eight, sixteen };

inline VectorWidth widestVectorsOfProcessor()
{
    __builtin_cpu_init();

    if (__builtin_cpu_supports ("avx512f") != 0)
        return VectorWidth::sixteen;

    return __builtin_cpu_supports ("avx2") != 0 ? VectorWidth::eight : VectorWidth::four;
}

/** The widest vectors the loops use: what the processor has, asked once when the program
    or plug-in is loaded. The tests lower it to check the narrower paths as well. */
inline VectorWidth widestVectors = widestVectorsOfProcessor();

inline bool useAvx2()   { return widestVectors >= VectorWidth::eight; }
inline bool useAvx512() { return widestVectors >= VectorWidth::sixteen; }
} // namespace ambertide
#else
 #define AMBERTIDE_AVX2 0
#endif

//==============================================================================
/** Ambertide: a granular freeze effect.

    While freeze is off the input passes through and is recorded into a capture
    ring. Once frozen the ring stops and a cloud of windowed grains replays it.
    The whole engine lives in this class as plain members; its member functions
    are spread over a few files in this folder, one concern each.
*/
class AmbertideAudioProcessor : public juce::AudioProcessor
                              #if AMBERTIDE_CLAP
                               , public clap_juce_extensions::clap_juce_audio_processor_capabilities
                              #endif
{
public:
    static constexpr int captureLength = 384000;
    static constexpr int maxGrains = 32;
    static constexpr int spliceLength = 64;
    static constexpr int windowStretch = 16; // window entries worked out together, when first needed

    struct Grain
    {
        int age = 0;            // samples rendered so far
        int startPosition = 0;  // ring index before drift
        int driftOffset = 0;    // per-grain random forward offset
        float rate = 1.0f;      // read increment per output sample
        float phase = 0.0f;     // ring samples read so far
        bool active = false;
        int wrapLength = 0;     // ring samples it reads, wrapping within them (see readableLength)
    };

    /** How a splice search's trials are laid out for its vector loops: lanes trials side by
        side, the trials (entries) split into lanes runs of slots each. Entry e is in lane
        e / slots at slot e % slots, and its result is stored at slot × lanes + lane; the
        candidates of each row likewise, each lane going on 16 slots past its end. So a
        vector of trials finds its candidates for every step one whole vector further on. */
    struct SpliceLayout
    {
        int lanes = 4, slots = 0;

        int entries() const                { return lanes * slots; }
        int indexOf (int entry) const      { return entry % slots * lanes + entry / slots; }
        int entryAt (int index) const      { return index % lanes * slots + index / lanes; }
    };

    AmbertideAudioProcessor();
    ~AmbertideAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

   #if AMBERTIDE_CLAP
    /** CLAP hosts time every parameter event to its sample: the processor takes the
        CLAP process call itself and cuts the block there (ClapProcessing.cpp). */
    bool supportsDirectProcess() override { return true; }
    clap_process_status clap_direct_process (const clap_process*) noexcept override;
   #endif

    /** Makes the grain cloud reproducible, for offline rendering and tests.
        A plug-in instance in a host is seeded from the system. */
    void setRandomSeed (juce::int64 seed) { random.setSeed (seed); }

    /** What the engine is doing, for an editor to show; see EngineSnapshot.h. */
    ambertide::EngineView& getEngineView() noexcept { return engineView; }

protected:
    bool isBusesLayoutSupported (const BusesLayout&) const override;

private:
    friend struct AmbertideEngineProbe; // read-only window for the tests

    //==============================================================================
    // Block flow
    void processSamples (juce::AudioBuffer<float>&, int startSample, int numSamples);
    void processChunk (juce::AudioBuffer<float>&, int startSample, int numSamples);
    void renderSamples (juce::AudioBuffer<float>&, int startSample, int numSamples,
                        int numChannels, bool reverse, float detuneDepth, float driftAmount);
    void captureOnly (float* const* channelData, int startSample, int numSamples, int numChannels);
    void renderRun (float* const* channelData, int startSample, int numSamples, int numChannels, bool reverse);
    void feedOutputOnlyChannels (juce::AudioBuffer<float>&) const;

    // Capture ring and freeze transitions
    struct CaptureStretch
    {
        int leadingSilence = 0;     // samples of exact silence on every channel at its start
        int trailingSilence = 0;    // and at its end
        bool startsAfresh = false;  // the ring holds only silence when its first sound comes
    };

    CaptureStretch prepareCapture (const juce::AudioBuffer<float>&, int startSample, int numSamples, int numChannels);
    void finishCapture (const CaptureStretch&, int numSamples);
    bool holdsOnlySilence() const;
    void forgetCapture();
    void engageFreeze (bool reverse);
    void releaseFreeze();
    void softenRingSeam();
    void fadeInAfterSeam (int start, int numSamples, int numChannels);
    int nominalGrainStart (bool reverse) const;
    int readableLength() const;
    bool isCloudSounding() const;
    int remainingCloudLife() const;

    // Grain cloud
    void applyGrainGeometry (float grainSizeMs, int newGrainCount);
    static float hannWindowEntry (int index, int length);
    void fillGrainWindow();
    void forgetGrainWindow();
    void prepareGrainWindow (int firstEntry, int numEntries);
    void spawnGrain (int numChannels, bool reverse, float detuneDepth, float driftAmount);
    bool isCloudSilent() const;
    int samplesUntilNextRetirement() const;
    void retireFinishedGrains (int numChannels, bool reverse);
    void silenceGrains();

    // Splice alignment
    static SpliceLayout spliceLayoutFor (int trials);

    /** The first element of a splice array that starts a cache line (each has 16 to spare). */
    static float* cacheLineStart (std::vector<float>& storage)
    {
        const auto misalignment = reinterpret_cast<std::uintptr_t> (storage.data()) % 64;
        return storage.data() + (64 - misalignment) % 64 / sizeof (float);
    }

    static const float* cacheLineStart (const std::vector<float>& storage)
    {
        return cacheLineStart (const_cast<std::vector<float>&> (storage));
    }
    void captureSpliceTail (const Grain&, int numChannels, bool reverse);
    int findSpliceOffset (int nominalStart, int numChannels, bool reverse);
    float channelAverage (int index, int numChannels) const;
    static int spliceTrialCount (int quarterGrain);
    void prepareSpliceSearch();
    void gatherSpliceCandidates (int nominalStart, int quarterGrain, int numChannels, bool reverse);
    void invalidateSpliceCandidates();
    void prepareSpliceCandidates (int nominalStart, int numChannels, bool reverse);

    // Threshold detector
    void updateThresholdState (const juce::AudioBuffer<float>&, int startSample,
                               int numChannels, int numSamples, float thresholdDb);

    // Live view (EngineSnapshot.cpp)
    void resetEngineView();
    void noteCaptured (int start, int numSamples, int numChannels);
    void publishEngineView (int numChannels);

    // Drift and LFO
    void updateDriftLfo (int numSamples, float rateHz, float depth, int shape);
    void updateDriftTarget (float driftAmount, float depth);

    //==============================================================================
    // Engine state
    juce::AudioBuffer<float> captureBuffer;
    int captureWritePosition = 0;
    bool ringFilled = false; // the write head has gone once all round the ring since the capture began
    int capturedSilence = 0; // exact silence on every channel at the end of the capture, up to the ring's length

    // The ring's seam at the write head is faded out and in over 5 ms (see FreezeTransitions.cpp).
    int seamFadeLength = 1;
    int seamFadeInDone = 0; // samples of the fade-in written since capture resumed (from seamFadeLength on: none left)
    bool isFrozen = false;
    double currentSampleRate = 44100.0;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> freezeGain;

    // Scales the cloud on top of freezeGain while a new cloud comes in under a crossfade
    // that is already under way, or a cloud caught fading out after a release comes back
    // (see engageFreeze); otherwise it rests at 1.
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> cloudEntryGain;

    // After a release the cloud fades out over the last samples of its longest-sounding grain
    // (50 ms, or what is left of that grain at the release), so that it ends at silence.
    int cloudFadeOutLength = 1;

    ambertide::DryWetMix dryWetMix;

    int thresholdState = 0;
    float inputLevelDb = 0.0f;
    std::vector<float> levelHistory;
    int levelHistoryPosition = 0;
    int levelHistoryLength = 0;

    int grainCount = 8;
    int appliedGrainCount = 8;
    std::array<Grain, maxGrains> grains {};
    std::vector<float> grainWindow;
    std::vector<bool> grainWindowStretchReady; // which stretches of the window hold the current length's entries
    int grainWindowStretchesMissing = 0;       // stretches below the grain length not worked out yet
    int grainLength = 0;
    int grainWindowCapacity = 0;
    float appliedGrainSizeMs = 400.0f;

    int baseSpawnInterval = 0;
    int spawnInterval = 0;
    int spawnCounter = 0;
    int nextGrainSlot = 0;

    juce::Random random;

    // While frozen the cloud is worked out four samples at a time where the processor
    // allows it, eight where it has AVX2 and sixteen where it has AVX-512; the tests turn
    // these off to compare with one sample (or four, or eight) at a time.
    bool cloudInFours = true;
    bool cloudInEights = true;
    bool cloudInSixteens = true;

    std::array<float, spliceLength> spliceTail {};
    bool hasSpliceTail = false;

    // The splice search's working set, sized by prepareToPlay (see SpliceAlignment.cpp):
    // the channel-averaged candidates around the nominal start, split into four rows by
    // position modulo 4, each trial's candidate energy, and each trial's correlation.
    std::vector<float> spliceRows;
    std::vector<float> spliceCandidateEnergy;
    std::vector<float> spliceCorrelation;
    int spliceRowLength = 0;
    SpliceLayout spliceLayout;
    bool spliceCandidatesValid = false; // rows and energies hold the search below
    int spliceCandidatesStart = 0;
    int spliceCandidatesQuarterGrain = 0;
    int spliceCandidatesChannels = 0;
    bool spliceCandidatesReverse = false;

    // The latest search over the current candidates: its tail and the offset it gave.
    struct SpliceAnswer
    {
        std::array<float, spliceLength> tail {};
        int offset = 0;
        bool valid = false;
    };

    SpliceAnswer lastSplice;

    float driftBase = 0.0f;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smoothedDrift;
    float lfoPhase = 0.0f;
    float lfoValue = 0.0f;
    float lfoHeldValue = 0.0f;

    ambertide::EngineView engineView { captureLength };

    // Largest block the dry/wet mix's store holds; longer host blocks are cut into pieces this long.
    int preparedBlockSize = 0;

public:
    //==============================================================================
    /** The parameter tree. Declared after the engine: built after it, destroyed before it. */
    juce::AudioProcessorValueTreeState apvts;

private:
    /** The parameter objects the engine reads on the audio thread, found once when the
        processor is built, so that a block looks nothing up by name. */
    struct EngineParameters
    {
        explicit EngineParameters (const juce::AudioProcessor&);

        juce::AudioParameterBool& freeze;
        juce::AudioParameterFloat& threshold;
        juce::AudioParameterChoice& mode;
        juce::AudioParameterFloat& drift;
        juce::AudioParameterFloat& mix;
        juce::AudioParameterFloat& grainSize;
        juce::AudioParameterInt& grainCount;
        juce::AudioParameterFloat& lfoRate;
        juce::AudioParameterFloat& lfoDepth;
        juce::AudioParameterChoice& lfoShape;
        juce::AudioParameterBool& reverse;
        juce::AudioParameterFloat& detune;
    };

    const EngineParameters parameters;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AmbertideAudioProcessor)
};
