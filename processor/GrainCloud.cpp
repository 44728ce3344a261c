// The grain cloud: geometry, spawning, read positions, the weighted cloud value and retirement.
#include "PluginProcessor.h"

#include <algorithm>
#include <cstring>
#include <limits>

// Every x86-64 processor has SSE2; there the frozen cloud works on four samples at once.
// Where the processor also has AVX2 (asked at run time, so that one build runs on any
// x86-64 processor), it works on eight.
#if defined (__x86_64__) || defined (_M_X64)
 #include <emmintrin.h>
 #define AMBERTIDE_FOUR_SAMPLE_CLOUD 1
#else
 #define AMBERTIDE_FOUR_SAMPLE_CLOUD 0
#endif

#if AMBERTIDE_FOUR_SAMPLE_CLOUD && AMBERTIDE_AVX2
 #include <immintrin.h>
 #define AMBERTIDE_EIGHT_SAMPLE_CLOUD 1
#else
 #define AMBERTIDE_EIGHT_SAMPLE_CLOUD 0
#endif

// With AVX-512 (asked at run time too) it works on sixteen.
#define AMBERTIDE_SIXTEEN_SAMPLE_CLOUD AMBERTIDE_EIGHT_SAMPLE_CLOUD

void AmbertideAudioProcessor::silenceGrains()
{
    grains.fill (Grain {});
}

//==============================================================================
// The window follows the grain length. Working out all of it when the length changes
// would cost up to a second's worth of cosines in one block, so a change only forgets
// it, and the entries are worked out a stretch at a time just before grains first read
// them. Preparation, off the audio thread, still works out the whole window at once.

float AmbertideAudioProcessor::hannWindowEntry (int index, int length)
{
    // Periodic Hann window, computed in double precision.
    return (float) ((1.0 - std::cos (juce::MathConstants<double>::twoPi * ((double) index / length))) * 0.5);
}

void AmbertideAudioProcessor::fillGrainWindow()
{
    for (int i = 0; i < grainLength; ++i)
        grainWindow[(size_t) i] = hannWindowEntry (i, grainLength);

    grainWindowStretchReady.assign ((size_t) (grainWindowCapacity + windowStretch - 1) / windowStretch, true);
    grainWindowStretchesMissing = 0;
}

void AmbertideAudioProcessor::forgetGrainWindow()
{
    std::fill (grainWindowStretchReady.begin(), grainWindowStretchReady.end(), false);
    grainWindowStretchesMissing = (grainLength + windowStretch - 1) / windowStretch;
}

void AmbertideAudioProcessor::prepareGrainWindow (int firstEntry, int numEntries)
{
    if (grainWindowStretchesMissing == 0)
        return;

    const auto end = juce::jmin (grainLength, firstEntry + numEntries);

    for (auto stretch = firstEntry / windowStretch; stretch * windowStretch < end; ++stretch)
    {
        if (grainWindowStretchReady[(size_t) stretch])
            continue;

        const auto stretchEnd = juce::jmin (grainLength, (stretch + 1) * windowStretch);

        for (int i = stretch * windowStretch; i < stretchEnd; ++i)
            grainWindow[(size_t) i] = hannWindowEntry (i, grainLength);

        grainWindowStretchReady[(size_t) stretch] = true;
        --grainWindowStretchesMissing;
    }
}

void AmbertideAudioProcessor::applyGrainGeometry (float grainSizeMs, int newGrainCount)
{
    appliedGrainSizeMs = grainSizeMs;
    appliedGrainCount = newGrainCount;
    grainCount = juce::jlimit (2, maxGrains, newGrainCount);

    const auto previousLength = grainLength;
    grainLength = juce::jlimit (1, grainWindowCapacity,
                                (int) ((double) grainSizeMs * currentSampleRate / 1000.0));
    baseSpawnInterval = spawnInterval = grainLength / grainCount;

    if (grainLength != previousLength)
        forgetGrainWindow();

    // Grains that no longer fit the new geometry stop at once.
    for (int slot = 0; slot < maxGrains; ++slot)
    {
        auto& grain = grains[(size_t) slot];

        if (grain.active && (grain.age >= grainLength || slot >= grainCount))
            grain.active = false;
    }

    if (nextGrainSlot >= grainCount)
        nextGrainSlot = 0;
}

void AmbertideAudioProcessor::spawnGrain (int numChannels, bool reverse, float detuneDepth, float driftAmount)
{
    const auto length = readableLength();

    if (length == 0)
    {
        spawnCounter = 0; // nothing captured yet: nothing to play
        return;
    }

    auto& grain = grains[(size_t) nextGrainSlot];
    grain.active = true;
    grain.age = 0;
    grain.wrapLength = length;

    const auto nominalStart = nominalGrainStart (reverse);
    const auto start = hasSpliceTail ? nominalStart + findSpliceOffset (nominalStart, numChannels, reverse)
                                     : nominalStart;
    grain.startPosition = (start % length + length) % length;

    // Three draws, always in this order: offset, rate, next interval.
    grain.driftOffset = (int) (random.nextFloat() * ((float) grainLength * driftAmount));
    grain.rate = (2.0f * random.nextFloat() - 1.0f) * detuneDepth + 1.0f;
    grain.phase = 0.0f;

    nextGrainSlot = (nextGrainSlot + 1) % grainCount;
    spawnCounter = 0;

    const auto jitter = (int) ((float) baseSpawnInterval * (2.0f * random.nextFloat() - 1.0f) * 0.3f);
    spawnInterval = juce::jmax (baseSpawnInterval / 2, baseSpawnInterval + jitter);
}

//==============================================================================
namespace
{
constexpr int ringLength = AmbertideAudioProcessor::captureLength;
constexpr int chunkLength = 32; // samples whose drift and gain are worked out together

/** A read position brought into the part of the ring a grain reads (the whole ring once it
    has been filled): the same index as taking the remainder and adding the length where
    it is negative. Read positions are rarely more than one lap out, so that case costs a
    compare and a subtraction instead of a division. */
inline int wrapToRing (int position, int length)
{
    if (position >= length)
        position -= length;
    else if (position < 0)
        position += length;

    if (position >= length || position < 0)
        position = (position % length + length) % length;

    return position;
}

/** The active grains during a run of samples, in slot order, copied out of their slots
    into small arrays. */
struct Voices
{
    int count = 0;
    int slot[AmbertideAudioProcessor::maxGrains];
    const float* window[AmbertideAudioProcessor::maxGrains]; // window from the age at the run's start
    // Zero past the count, so that whole fours (or eights) of voices can be read.
    int base[AmbertideAudioProcessor::maxGrains] {};       // start plus own drift offset, in the ring
    int wrapLength[AmbertideAudioProcessor::maxGrains] {}; // ring samples the grain reads, from index 0
    float phase[AmbertideAudioProcessor::maxGrains] {};
    float rate[AmbertideAudioProcessor::maxGrains] {};

    bool clearOfRingEnds[AmbertideAudioProcessor::maxGrains] {};
    static constexpr int readReach = 63;

    // How far the whole phase of any sounding grain moves from a sample to the j-th after it,
    // at least and at most (j times the lowest or highest rate, give or take the first
    // sample's fraction and a little rounding), for j up to 15.
    int playMovesAtLeast[16] {}, playMovesAtMost[16] {};

    void boundPlayMoves()
    {
        auto lowestRate = 0.0f, highestRate = 0.0f;

        if (count > 0)
        {
            lowestRate = *std::min_element (rate, rate + count);
            highestRate = *std::max_element (rate, rate + count);
        }

        // Odd rates only make the bounds less useful; the reads are checked either way.
        lowestRate = juce::jlimit (0.0f, 4.0f, lowestRate);
        highestRate = juce::jlimit (0.0f, 4.0f, highestRate);

        // Rounded down (the cast truncates, and a negative least is clamped to 0 anyway).
        for (int j = 1; j < 16; ++j)
        {
            playMovesAtLeast[j] = juce::jmax (0, (int) ((float) j * lowestRate - 0.25f));
            playMovesAtMost[j] = (int) ((float) j * highestRate + 1.25f);
        }
    }

    /** Marks the sounding grains that, for the next numSamples samples with drift between
        minDrift and maxDrift, read nowhere near the ring's ends: their two read positions are
        then their unwrapped position and its neighbour in the direction of play. A grain moves
        by its rate per sample (below 2, plus rounding), so 3 per sample is a safe reach.
        Returns true when all of them are clear. */
    bool markClearOfRingEnds (int numSamples, int minDrift, int maxDrift, bool reverse)
    {
       #if AMBERTIDE_FOUR_SAMPLE_CLOUD
        return markFourAtATime (numSamples, minDrift, maxDrift, reverse);
       #endif

        auto allClear = true;

        for (int v = 0; v < count; ++v)
        {
            clearOfRingEnds[v] = isClearOfRingEnds (v, numSamples, minDrift, maxDrift, reverse);
            allClear = allClear && clearOfRingEnds[v];
        }

        return allClear;
    }

    bool isClearOfRingEnds (int v, int numSamples, int minDrift, int maxDrift, bool reverse) const
    {
        if (! (rate[v] >= 0.0f && rate[v] <= 2.0f && phase[v] >= 0.0f && phase[v] < 1.0e8f))
            return false;

        const auto first = (int) phase[v];
        const auto last = first + 3 * numSamples;
        const auto lowest = reverse ? minDrift + base[v] - last - 1 : first + minDrift + base[v];
        const auto highest = reverse ? maxDrift + base[v] - first : last + maxDrift + base[v] + 1;

        // Eight samples at a time each pair is read with the two samples after it, and sixteen
        // at a time from a window of 32 or 64 that reaches at most 63 samples past the reads
        // either way.
        return lowest >= readReach && highest + readReach < wrapLength[v];
    }

   #if AMBERTIDE_FOUR_SAMPLE_CLOUD
    /** markClearOfRingEnds with isClearOfRingEnds worked out for four voices at once. */
    bool markFourAtATime (int numSamples, int minDrift, int maxDrift, bool reverse)
    {
        static_assert (AmbertideAudioProcessor::maxGrains % 4 == 0);
        const auto reach = 3 * numSamples;
        const auto zero = _mm_setzero_ps();
        auto allClear = true;

        for (int v = 0; v < count; v += 4)
        {
            const auto rates = _mm_loadu_ps (rate + v);
            const auto phases = _mm_loadu_ps (phase + v);
            const auto valid = _mm_and_ps (_mm_and_ps (_mm_cmpge_ps (rates, zero), _mm_cmple_ps (rates, _mm_set1_ps (2.0f))),
                                           _mm_and_ps (_mm_cmpge_ps (phases, zero), _mm_cmplt_ps (phases, _mm_set1_ps (1.0e8f))));

            const auto first = _mm_cvttps_epi32 (phases);
            const auto bases = _mm_loadu_si128 ((const __m128i*) (base + v));
            const auto lowest = reverse ? _mm_sub_epi32 (_mm_add_epi32 (bases, _mm_set1_epi32 (minDrift - reach - 1)), first)
                                        : _mm_add_epi32 (_mm_add_epi32 (first, bases), _mm_set1_epi32 (minDrift));
            const auto highest = reverse ? _mm_sub_epi32 (_mm_add_epi32 (bases, _mm_set1_epi32 (maxDrift)), first)
                                         : _mm_add_epi32 (_mm_add_epi32 (first, bases), _mm_set1_epi32 (reach + maxDrift + 1));

            const auto inside = _mm_and_si128 (_mm_cmpgt_epi32 (lowest, _mm_set1_epi32 (readReach - 1)),
                                               _mm_cmpgt_epi32 (_mm_loadu_si128 ((const __m128i*) (wrapLength + v)),
                                                                _mm_add_epi32 (highest, _mm_set1_epi32 (readReach))));
            const auto clear = _mm_and_si128 (_mm_castps_si128 (valid), inside);

            // Lanes of all ones become bytes of 1: four flags in one store.
            const auto flags = _mm_and_si128 (_mm_packs_epi16 (_mm_packs_epi32 (clear, clear), clear), _mm_set1_epi8 (1));
            const auto fourFlags = _mm_cvtsi128_si32 (flags);
            std::memcpy (clearOfRingEnds + v, &fourFlags, 4);

            const auto counted = count - v >= 4 ? 0xf : (1 << (count - v)) - 1;
            allClear = allClear && (_mm_movemask_ps (_mm_castsi128_ps (clear)) & counted) == counted;
        }

        return allClear;
    }
   #endif
};

/** The read positions of a grain that may read across the ring's ends, one sample per lane:
    each first position, and its neighbour in the direction of play, taken into the part of
    the ring the grain reads. */
template <int Lanes, bool Reverse>
forcedinline void wrapLanes (int* first, int* second, int length)
{
    for (int j = 0; j < Lanes; ++j)
    {
        first[j] = wrapToRing (first[j], length);
        second[j] = wrapToRing (Reverse ? first[j] - 1 : first[j] + 1, length);
    }
}

/** One sample of the cloud on Channels neighbouring channels: each sounding grain's sample,
    interpolated between its two ring positions and weighted by its window, summed in slot
    order; the cloud is that sum over the sum of the weights. The read positions are worked
    out once for all the channels. */
template <int Channels, bool Reverse, bool MayWrap>
void cloudSample (const Voices& voices, int runAge, int driftSamples, const float* const* ring, float* cloud)
{
    constexpr auto maxGrains = AmbertideAudioProcessor::maxGrains;
    int first[maxGrains], second[maxGrains];
    float fraction[maxGrains];

    // Where each grain reads: a loop of its own, simple enough to run several grains at once.
    for (int v = 0; v < voices.count; ++v)
    {
        const auto wholePhase = (int) voices.phase[v];
        fraction[v] = voices.phase[v] - (float) wholePhase;
        first[v] = Reverse ? driftSamples + voices.base[v] - wholePhase
                           : wholePhase + driftSamples + voices.base[v];
    }

    if constexpr (MayWrap)
    {
        for (int v = 0; v < voices.count; ++v)
        {
            first[v] = wrapToRing (first[v], voices.wrapLength[v]);
            second[v] = wrapToRing (Reverse ? first[v] - 1 : first[v] + 1, voices.wrapLength[v]);
        }
    }

    static_assert (Channels == 1 || Channels == 2);
    float sum[2] = {};
    auto weightSum = 0.0f;

    for (int v = 0; v < voices.count; ++v)
    {
        const auto weight = voices.window[v][runAge];
        weightSum += weight;

        const auto a = first[v];
        const auto b = MayWrap ? second[v] : (Reverse ? a - 1 : a + 1);

        for (int channel = 0; channel < Channels; ++channel)
        {
            const auto sampleA = ring[channel][a];
            const auto sampleB = ring[channel][b];
            sum[channel] += (sampleA + (sampleB - sampleA) * fraction[v]) * weight;
        }
    }

    for (int channel = 0; channel < Channels; ++channel)
        cloud[channel] = weightSum > 1.0e-6f ? sum[channel] / weightSum : 0.0f;
}

template <int Channels>
void cloudSample (bool reverse, bool mayWrap, const Voices& voices, int runAge, int driftSamples,
                  const float* const* ring, float* cloud)
{
    if (reverse)
        mayWrap ? cloudSample<Channels, true, true> (voices, runAge, driftSamples, ring, cloud)
                : cloudSample<Channels, true, false> (voices, runAge, driftSamples, ring, cloud);
    else
        mayWrap ? cloudSample<Channels, false, true> (voices, runAge, driftSamples, ring, cloud)
                : cloudSample<Channels, false, false> (voices, runAge, driftSamples, ring, cloud);
}

#if AMBERTIDE_FOUR_SAMPLE_CLOUD

/** The cloud of one or two channels mixed into their dry samples by the freeze gain. Inlined
    into each vector path, where it runs as wide as that path. */
inline void mixCloudIn (const float (&cloud)[2][chunkLength], const float* gain, const float* cloudGain,
                        float* const* channels, int startSample, int numSamples, int numChannels)
{
    for (int c = 0; c < numChannels; ++c)
    {
        auto* samples = channels[c] + startSample;

        for (int k = 0; k < numSamples; ++k)
            samples[k] = samples[k] * (1.0f - gain[k]) + cloud[c][k] * cloudGain[k];
    }
}

/** Every voice's phase on each sample of a chunk, voice by voice, and the phase after its
    last sample. Each is the one before plus the rate, as when the phases advance sample by
    sample. */
struct ChunkPhases
{
    static constexpr int stride = chunkLength + 16; // room for the phase after the last sample; rows on whole cache lines
    alignas (64) float phase[AmbertideAudioProcessor::maxGrains][stride];
};

/** Fills the table for numSamples (a multiple of four) and advances the voices past them. */
void planChunkPhases (Voices& voices, int numSamples, ChunkPhases& table)
{
    for (int first = 0; first < voices.count; first += 4)
    {
        auto phase = _mm_loadu_ps (voices.phase + first);
        const auto rate = _mm_loadu_ps (voices.rate + first);

        for (int k = 0; k <= numSamples; k += 4)
        {
            // Four samples of four voices, turned around so that each row is one voice.
            auto p0 = phase;
            auto p1 = _mm_add_ps (p0, rate);
            auto p2 = _mm_add_ps (p1, rate);
            auto p3 = _mm_add_ps (p2, rate);
            phase = _mm_add_ps (p3, rate);
            _MM_TRANSPOSE4_PS (p0, p1, p2, p3);
            _mm_store_ps (table.phase[first] + k, p0);
            _mm_store_ps (table.phase[first + 1] + k, p1);
            _mm_store_ps (table.phase[first + 2] + k, p2);
            _mm_store_ps (table.phase[first + 3] + k, p3);
        }
    }

    for (int v = 0; v < voices.count; ++v)
        voices.phase[v] = table.phase[v][numSamples];
}

/** A channel's two interpolation points for four samples, from the ring positions first
    and first + 1 (first - 1 in reverse): each pair is next to each other, so one 8-byte
    load fetches it. */
template <bool Reverse>
forcedinline void loadFourPairs (const float* samples, const int* first, __m128& pointA, __m128& pointB)
{
    const auto* lower = samples + (Reverse ? -1 : 0);
    auto loadPair = [lower] (int position) { return _mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (lower + position))); };
    const auto pair0 = loadPair (first[0]);
    const auto pair1 = loadPair (first[1]);
    const auto pair2 = loadPair (first[2]);
    const auto pair3 = loadPair (first[3]);
    const auto pairs01 = _mm_unpacklo_ps (pair0, pair1); // lower0 lower1 upper0 upper1
    const auto pairs23 = _mm_unpacklo_ps (pair2, pair3);
    const auto lowerFour = _mm_movelh_ps (pairs01, pairs23);
    const auto upperFour = _mm_movehl_ps (pairs23, pairs01);
    pointA = Reverse ? upperFour : lowerFour;
    pointB = Reverse ? lowerFour : upperFour;
}

/** The same for a grain that may read across the ring's ends: each point on its own. */
forcedinline void loadFourApart (const float* samples, const int* first, const int* second, __m128& pointA, __m128& pointB)
{
    pointA = _mm_setr_ps (samples[first[0]], samples[first[1]], samples[first[2]], samples[first[3]]);
    pointB = _mm_setr_ps (samples[second[0]], samples[second[1]], samples[second[2]], samples[second[3]]);
}

/** The cloud for four samples (from the chunk's sample k) on Channels neighbouring channels,
    with the operations of cloudSample, in the same order, one sample per lane. */
template <int Channels, bool Reverse>
forcedinline void cloudFourSamples (const Voices& voices, const ChunkPhases& table, const int* drift, int runAge,
                                    int k, const float* const* ring, float (*cloud)[chunkLength])
{
    const auto driftFour = _mm_loadu_si128 ((const __m128i*) (drift + k));
    __m128 sum[(size_t) Channels];
    auto weightSum = _mm_setzero_ps();

    for (auto& s : sum)
        s = _mm_setzero_ps();

    for (int v = 0; v < voices.count; ++v)
    {
        const auto phase = _mm_load_ps (table.phase[v] + k);
        const auto wholePhase = _mm_cvttps_epi32 (phase);
        const auto fraction = _mm_sub_ps (phase, _mm_cvtepi32_ps (wholePhase));
        const auto offset = _mm_add_epi32 (driftFour, _mm_set1_epi32 (voices.base[v]));

        const auto firstFour = Reverse ? _mm_sub_epi32 (offset, wholePhase) : _mm_add_epi32 (wholePhase, offset);
        const auto firstLow = _mm_cvtsi128_si64 (firstFour);
        const auto firstHigh = _mm_cvtsi128_si64 (_mm_unpackhi_epi64 (firstFour, firstFour));
        int first[4] = { (int) firstLow, (int) (firstLow >> 32), (int) firstHigh, (int) (firstHigh >> 32) };

        const auto weight = _mm_loadu_ps (voices.window[v] + runAge);
        weightSum = _mm_add_ps (weightSum, weight);

        int second[4];

        if (! voices.clearOfRingEnds[v])
            wrapLanes<4, Reverse> (first, second, voices.wrapLength[v]);

        for (int channel = 0; channel < Channels; ++channel)
        {
            __m128 sampleA, sampleB;

            if (voices.clearOfRingEnds[v])
                loadFourPairs<Reverse> (ring[channel], first, sampleA, sampleB);
            else
                loadFourApart (ring[channel], first, second, sampleA, sampleB);

            const auto interpolated = _mm_add_ps (sampleA, _mm_mul_ps (_mm_sub_ps (sampleB, sampleA), fraction));
            sum[channel] = _mm_add_ps (sum[channel], _mm_mul_ps (interpolated, weight));
        }
    }

    const auto audible = _mm_cmpgt_ps (weightSum, _mm_set1_ps (1.0e-6f));

    for (int channel = 0; channel < Channels; ++channel)
        _mm_storeu_ps (cloud[channel] + k, _mm_and_ps (audible, _mm_div_ps (sum[channel], weightSum)));
}

/** A frozen chunk of whole fours of samples: the cloud of each pair of channels, and of a
    last odd one, mixed in by the freeze gain. Gives the samples of going one at a time. */
template <bool Reverse>
void renderFrozenChunk (Voices& voices, const int* drift, const float* gain, const float* cloudGain, float* const* channelData,
                        int startSample, int runAge, int numSamples, int numChannels, const float* const* ring)
{
    ChunkPhases table;
    planChunkPhases (voices, numSamples, table);

    for (int channel = 0; channel < numChannels; channel += 2)
    {
        float cloud[2][chunkLength];
        const auto pairChannels = juce::jmin (2, numChannels - channel);

        for (int k = 0; k < numSamples; k += 4)
        {
            if (pairChannels == 2)
                cloudFourSamples<2, Reverse> (voices, table, drift, runAge + k, k, ring + channel, cloud);
            else
                cloudFourSamples<1, Reverse> (voices, table, drift, runAge + k, k, ring + channel, cloud);
        }

        mixCloudIn (cloud, gain, cloudGain, channelData + channel, startSample, numSamples, pairChannels);
    }
}
#endif

#if AMBERTIDE_EIGHT_SAMPLE_CLOUD
#define AMBERTIDE_AVX2_FUNCTION __attribute__ ((target ("avx2"), always_inline)) inline

/** A channel's two interpolation points for eight samples, from the ring positions first
    and first + 1 (first - 1 in reverse). Each pair is next to each other, so one 16-byte
    load fetches it (with two neighbours that are not used); two loads fill the two halves
    of a vector, and four such vectors are sorted into the eight first and eight second points. */
AMBERTIDE_AVX2_FUNCTION __m256 loadTwoPairs (const float* lowerHalf, const float* upperHalf)
{
    return _mm256_insertf128_ps (_mm256_castps128_ps256 (_mm_loadu_ps (lowerHalf)), _mm_loadu_ps (upperHalf), 1);
}

template <bool Reverse>
AMBERTIDE_AVX2_FUNCTION void loadEightPairs (const float* samples, const int* first, __m256& pointA, __m256& pointB)
{
    const auto* lower = samples + (Reverse ? -1 : 0);
    const auto pairs04 = loadTwoPairs (lower + first[0], lower + first[4]);
    const auto pairs15 = loadTwoPairs (lower + first[1], lower + first[5]);
    const auto pairs26 = loadTwoPairs (lower + first[2], lower + first[6]);
    const auto pairs37 = loadTwoPairs (lower + first[3], lower + first[7]);
    const auto pairs0145 = _mm256_unpacklo_ps (pairs04, pairs15); // lower0 lower1 upper0 upper1 | same for 4, 5
    const auto pairs2367 = _mm256_unpacklo_ps (pairs26, pairs37);
    const auto lowerEight = _mm256_shuffle_ps (pairs0145, pairs2367, _MM_SHUFFLE (1, 0, 1, 0));
    const auto upperEight = _mm256_shuffle_ps (pairs0145, pairs2367, _MM_SHUFFLE (3, 2, 3, 2));
    pointA = Reverse ? upperEight : lowerEight;
    pointB = Reverse ? lowerEight : upperEight;
}

/** The cloud for eight samples (from the chunk's sample k) on Channels neighbouring channels:
    cloudFourSamples with twice the lanes, so again the operations of cloudSample in the same
    order, one sample per lane. */
template <int Channels, bool Reverse>
AMBERTIDE_AVX2_FUNCTION void cloudEightSamples (const Voices& voices, const ChunkPhases& table, const int* drift,
                                                int runAge, int k, const float* const* ring, float (*cloud)[chunkLength])
{
    const auto driftEight = _mm256_loadu_si256 ((const __m256i*) (drift + k));
    __m256 sum[(size_t) Channels];
    auto weightSum = _mm256_setzero_ps();

    for (auto& s : sum)
        s = _mm256_setzero_ps();

    for (int v = 0; v < voices.count; ++v)
    {
        // Each sample's whole phase and fraction, and the ring position it reads first.
        const auto phase = _mm256_loadu_ps (table.phase[v] + k);
        const auto wholePhase = _mm256_cvttps_epi32 (phase);
        const auto fraction = _mm256_sub_ps (phase, _mm256_cvtepi32_ps (wholePhase));
        const auto offset = _mm256_add_epi32 (driftEight, _mm256_set1_epi32 (voices.base[v]));
        const auto firstEight = Reverse ? _mm256_sub_epi32 (offset, wholePhase) : _mm256_add_epi32 (wholePhase, offset);
        // The positions go through memory: eight loads cost less than taking each lane out.
        alignas (32) int first[8];
        _mm256_store_si256 ((__m256i*) first, firstEight);
        asm volatile ("" : "+m" (first)); // keeps the compiler from taking the lanes out after all

        const auto weight = _mm256_loadu_ps (voices.window[v] + runAge);
        weightSum = _mm256_add_ps (weightSum, weight);

        int second[8];

        if (! voices.clearOfRingEnds[v])
            wrapLanes<8, Reverse> (first, second, voices.wrapLength[v]);

        for (int channel = 0; channel < Channels; ++channel)
        {
            __m256 sampleA, sampleB;

            if (voices.clearOfRingEnds[v])
            {
                loadEightPairs<Reverse> (ring[channel], first, sampleA, sampleB);
            }
            else
            {
                const auto* samples = ring[channel];
                sampleA = _mm256_setr_ps (samples[first[0]], samples[first[1]], samples[first[2]], samples[first[3]],
                                          samples[first[4]], samples[first[5]], samples[first[6]], samples[first[7]]);
                sampleB = _mm256_setr_ps (samples[second[0]], samples[second[1]], samples[second[2]], samples[second[3]],
                                          samples[second[4]], samples[second[5]], samples[second[6]], samples[second[7]]);
            }

            // sum += (a + (b - a) * fraction) * weight, lane by lane.
            const auto interpolated = _mm256_add_ps (sampleA, _mm256_mul_ps (_mm256_sub_ps (sampleB, sampleA), fraction));
            sum[channel] = _mm256_add_ps (sum[channel], _mm256_mul_ps (interpolated, weight));
        }
    }

    const auto audible = _mm256_cmp_ps (weightSum, _mm256_set1_ps (1.0e-6f), _CMP_GT_OQ);

    for (int channel = 0; channel < Channels; ++channel)
        _mm256_storeu_ps (cloud[channel] + k, _mm256_and_ps (audible, _mm256_div_ps (sum[channel], weightSum)));
}

/** planChunkPhases with eight voices and eight samples to a step: the same additions in the
    same order, turned around with a wider transposition. */
AMBERTIDE_AVX2_FUNCTION void planChunkPhasesAvx2 (Voices& voices, int numSamples, ChunkPhases& table)
{
    static_assert (AmbertideAudioProcessor::maxGrains % 8 == 0);

    for (int first = 0; first < voices.count; first += 8)
    {
        auto phase = _mm256_loadu_ps (voices.phase + first);
        const auto rate = _mm256_loadu_ps (voices.rate + first);

        for (int k = 0; k < numSamples; k += 8)
        {
            // Row s: the eight voices' phases on sample k + s.
            __m256 row[8];

            for (auto& r : row)
            {
                r = phase;
                phase = _mm256_add_ps (phase, rate);
            }

            // Pairs, then fours, then the halves: column v is voice first + v on samples k .. k + 7.
            __m256 pairs[8], fours[8];

            for (int i = 0; i < 8; i += 2)
            {
                pairs[i] = _mm256_unpacklo_ps (row[i], row[i + 1]);
                pairs[i + 1] = _mm256_unpackhi_ps (row[i], row[i + 1]);
            }

            for (int i = 0; i < 8; i += 4)
            {
                fours[i] = _mm256_shuffle_ps (pairs[i], pairs[i + 2], _MM_SHUFFLE (1, 0, 1, 0));
                fours[i + 1] = _mm256_shuffle_ps (pairs[i], pairs[i + 2], _MM_SHUFFLE (3, 2, 3, 2));
                fours[i + 2] = _mm256_shuffle_ps (pairs[i + 1], pairs[i + 3], _MM_SHUFFLE (1, 0, 1, 0));
                fours[i + 3] = _mm256_shuffle_ps (pairs[i + 1], pairs[i + 3], _MM_SHUFFLE (3, 2, 3, 2));
            }

            for (int v = 0; v < 4; ++v)
            {
                _mm256_store_ps (table.phase[first + v] + k, _mm256_permute2f128_ps (fours[v], fours[v + 4], 0x20));
                _mm256_store_ps (table.phase[first + v + 4] + k, _mm256_permute2f128_ps (fours[v], fours[v + 4], 0x31));
            }
        }

        // The phases after the chunk: the next step's, or a column the table holds already.
        if (numSamples % 8 == 0)
            _mm256_storeu_ps (voices.phase + first, phase);
        else
            for (int v = first; v < first + 8; ++v)
                voices.phase[v] = table.phase[v][numSamples];
    }
}

/** The cloud of one or two neighbouring channels from the chunk's sample k to its end: eight
    samples at a time, and a last four. */
template <bool Reverse>
AMBERTIDE_AVX2_FUNCTION void cloudRestOfChunk (int channels, const Voices& voices, const ChunkPhases& table, const int* drift,
                                            int runAge, int k, int numSamples, const float* const* ring,
                                            float (*cloud)[chunkLength])
{
    for (; k + 8 <= numSamples; k += 8)
    {
        if (channels == 2)
            cloudEightSamples<2, Reverse> (voices, table, drift, runAge + k, k, ring, cloud);
        else
            cloudEightSamples<1, Reverse> (voices, table, drift, runAge + k, k, ring, cloud);
    }

    for (; k < numSamples; k += 4)
    {
        if (channels == 2)
            cloudFourSamples<2, Reverse> (voices, table, drift, runAge + k, k, ring, cloud);
        else
            cloudFourSamples<1, Reverse> (voices, table, drift, runAge + k, k, ring, cloud);
    }
}

/** renderFrozenChunk for processors with AVX2: eight samples at a time, and a last four. */
template <bool Reverse>
__attribute__ ((target ("avx2"))) void renderFrozenChunkAvx2 (Voices& voices, const int* drift, const float* gain,
                                                              const float* cloudGain, float* const* channelData, int startSample, int runAge,
                                                              int numSamples, int numChannels, const float* const* ring)
{
    ChunkPhases table;
    planChunkPhasesAvx2 (voices, numSamples, table);

    for (int channel = 0; channel < numChannels; channel += 2)
    {
        float cloud[2][chunkLength];
        const auto pairChannels = juce::jmin (2, numChannels - channel);
        cloudRestOfChunk<Reverse> (pairChannels, voices, table, drift, runAge, 0, numSamples, ring + channel, cloud);
        mixCloudIn (cloud, gain, cloudGain, channelData + channel, startSample, numSamples, pairChannels);
    }
}
#endif

#if AMBERTIDE_SIXTEEN_SAMPLE_CLOUD
#define AMBERTIDE_AVX512_FUNCTION __attribute__ ((target ("avx512f"), always_inline)) inline
// The rare fallback is a function of its own, which keeps it out of the way of the hot loop.
#define AMBERTIDE_AVX512_OWN_FUNCTION __attribute__ ((target ("avx512f"), noinline))

/** A grain's sixteen samples read within a few dozen neighbouring ring samples unless drift
    moves very fast. Within a window of 32 of them, two loads of sixteen and a two-source
    permutation per point fetch the interpolation points of each channel; within 64 (Wide: drift
    moving a few samples per sample), four loads and two permutations and a blend per point.
    offsetA and offsetB are each sample's two points from the window's start, all inside it. */
template <int Channels, bool Wide>
AMBERTIDE_AVX512_FUNCTION void fetchFromWindow (const float* const* ring, int windowStart, __m512i offsetA, __m512i offsetB,
                                                __m512* pointA, __m512* pointB)
{
    if constexpr (! Wide)
    {
        for (int channel = 0; channel < Channels; ++channel)
        {
            const auto lowerHalf = _mm512_loadu_ps (ring[channel] + windowStart);
            const auto upperHalf = _mm512_loadu_ps (ring[channel] + windowStart + 16);
            pointA[channel] = _mm512_permutex2var_ps (lowerHalf, offsetA, upperHalf);
            pointB[channel] = _mm512_permutex2var_ps (lowerHalf, offsetB, upperHalf);
        }
    }
    else
    {
        // A permutation reads offsets modulo 32: each point comes from the lower or the upper 32.
        const auto upperA = _mm512_cmpge_epu32_mask (offsetA, _mm512_set1_epi32 (32));
        const auto upperB = _mm512_cmpge_epu32_mask (offsetB, _mm512_set1_epi32 (32));

        for (int channel = 0; channel < Channels; ++channel)
        {
            const auto* window = ring[channel] + windowStart;
            const auto quarter0 = _mm512_loadu_ps (window);
            const auto quarter1 = _mm512_loadu_ps (window + 16);
            const auto quarter2 = _mm512_loadu_ps (window + 32);
            const auto quarter3 = _mm512_loadu_ps (window + 48);
            pointA[channel] = _mm512_mask_blend_ps (upperA, _mm512_permutex2var_ps (quarter0, offsetA, quarter1),
                                                    _mm512_permutex2var_ps (quarter2, offsetA, quarter3));
            pointB[channel] = _mm512_mask_blend_ps (upperB, _mm512_permutex2var_ps (quarter0, offsetB, quarter1),
                                                    _mm512_permutex2var_ps (quarter2, offsetB, quarter3));
        }
    }
}

/** Otherwise (reads outside the window, or a grain near the ring's ends) each half of the
    sixteen goes as in cloudEightSamples: eight pairs, or near the ring's ends one point at a
    time. */
template <int Channels, bool Reverse>
AMBERTIDE_AVX512_OWN_FUNCTION void fetchInHalves (__m512i firstSixteen, bool clear, int wrapLength, const float* const* ring,
                                                  __m512* pointA, __m512* pointB)
{
    alignas (64) int first[16];
    alignas (64) float a[(size_t) Channels][16], b[(size_t) Channels][16];
    _mm512_store_si512 (first, firstSixteen);

    for (int half = 0; half < 16; half += 8)
    {
        int second[8];

        if (! clear)
            wrapLanes<8, Reverse> (first + half, second, wrapLength);

        for (int channel = 0; channel < Channels; ++channel)
        {
            __m256 sampleA, sampleB;

            if (clear)
            {
                loadEightPairs<Reverse> (ring[channel], first + half, sampleA, sampleB);
            }
            else
            {
                const auto* samples = ring[channel];
                const auto* f = first + half;
                sampleA = _mm256_setr_ps (samples[f[0]], samples[f[1]], samples[f[2]], samples[f[3]],
                                          samples[f[4]], samples[f[5]], samples[f[6]], samples[f[7]]);
                sampleB = _mm256_setr_ps (samples[second[0]], samples[second[1]], samples[second[2]], samples[second[3]],
                                          samples[second[4]], samples[second[5]], samples[second[6]], samples[second[7]]);
            }

            _mm256_store_ps (a[channel] + half, sampleA);
            _mm256_store_ps (b[channel] + half, sampleB);
        }
    }

    for (int channel = 0; channel < Channels; ++channel)
    {
        pointA[channel] = _mm512_load_ps (a[channel]);
        pointB[channel] = _mm512_load_ps (b[channel]);
    }
}

/** The lowest (and below, the highest) of sixteen: halves, quarters, pairs, then neighbours. */
AMBERTIDE_AVX512_FUNCTION int lowestOf (__m512i sixteen)
{
    sixteen = _mm512_min_epi32 (sixteen, _mm512_shuffle_i32x4 (sixteen, sixteen, _MM_SHUFFLE (1, 0, 3, 2)));
    sixteen = _mm512_min_epi32 (sixteen, _mm512_shuffle_i32x4 (sixteen, sixteen, _MM_SHUFFLE (2, 3, 0, 1)));
    sixteen = _mm512_min_epi32 (sixteen, _mm512_shuffle_epi32 (sixteen, _MM_PERM_BADC));
    sixteen = _mm512_min_epi32 (sixteen, _mm512_shuffle_epi32 (sixteen, _MM_PERM_CDAB));
    return _mm_cvtsi128_si32 (_mm512_castsi512_si128 (sixteen));
}

AMBERTIDE_AVX512_FUNCTION int highestOf (__m512i sixteen)
{
    sixteen = _mm512_max_epi32 (sixteen, _mm512_shuffle_i32x4 (sixteen, sixteen, _MM_SHUFFLE (1, 0, 3, 2)));
    sixteen = _mm512_max_epi32 (sixteen, _mm512_shuffle_i32x4 (sixteen, sixteen, _MM_SHUFFLE (2, 3, 0, 1)));
    sixteen = _mm512_max_epi32 (sixteen, _mm512_shuffle_epi32 (sixteen, _MM_PERM_BADC));
    sixteen = _mm512_max_epi32 (sixteen, _mm512_shuffle_epi32 (sixteen, _MM_PERM_CDAB));
    return _mm_cvtsi128_si32 (_mm512_castsi512_si128 (sixteen));
}

/** Where every grain's reads over sixteen samples lie, from its first read on the first one:
    the window's start (shift) and the ring samples it spans. Sample j reads first at
    base + drift[j] + whole[j] (less whole[j] in reverse), so from the first sample's read it
    reads what the drift moved since (alike for all grains) and what its whole phase moved
    (within the voices' bounds). Drift moving with reverse play (or against forward play)
    keeps the reads close together; moving the other way spreads them. */
struct SixteenWindow
{
    int shift = 0, span = 0;

    template <bool Reverse>
    AMBERTIDE_AVX512_FUNCTION static SixteenWindow of (const int* drift, const Voices& voices)
    {
        const auto driftSixteen = _mm512_loadu_si512 (drift);
        const auto playMost = voices.playMovesAtMost[15];

        // Drift at rest (no drift, or no LFO once it has glided): play alone moves the reads.
        if (_mm512_cmpneq_epi32_mask (driftSixteen, _mm512_set1_epi32 (drift[0])) == 0)
            return { Reverse ? -playMost - 1 : 0, playMost + 2 };

        const auto driftMoved = _mm512_sub_epi32 (driftSixteen, _mm512_set1_epi32 (drift[0]));
        const auto playLeast = _mm512_loadu_si512 (voices.playMovesAtLeast);
        const auto playMostSixteen = _mm512_loadu_si512 (voices.playMovesAtMost);
        const auto lowest = lowestOf (Reverse ? _mm512_sub_epi32 (driftMoved, playMostSixteen) : _mm512_add_epi32 (driftMoved, playLeast));
        const auto highest = highestOf (Reverse ? _mm512_sub_epi32 (driftMoved, playLeast) : _mm512_add_epi32 (driftMoved, playMostSixteen));

        // The second point lies one below the first in reverse, one above otherwise.
        return { Reverse ? lowest - 1 : lowest, highest - lowest + 2 };
    }
};

/** The cloud for sixteen samples (from the chunk's sample k) on Channels neighbouring
    channels: cloudEightSamples with twice the lanes, so again the operations of cloudSample in
    the same order, one sample per lane. */
template <int Channels, bool Reverse, bool Wide>
AMBERTIDE_AVX512_FUNCTION void cloudSixteenSamples (const Voices& voices, const ChunkPhases& table, const int* drift,
                                                    int windowShift, int runAge, int k,
                                                    const float* const* ring, float (*cloud)[chunkLength])
{
    // Each grain's window starts windowShift from its first read (see SixteenWindow).
    constexpr auto windowLength = Wide ? 64 : 32;
    const auto driftSixteen = _mm512_loadu_si512 (drift + k);
    const auto driftMoved = _mm512_sub_epi32 (driftSixteen, _mm512_set1_epi32 (drift[k]));
    const auto driftOffset = _mm512_sub_epi32 (driftMoved, _mm512_set1_epi32 (windowShift));

    __m512 sum[(size_t) Channels];
    auto weightSum = _mm512_setzero_ps();

    for (auto& s : sum)
        s = _mm512_setzero_ps();

    for (int v = 0; v < voices.count; ++v)
    {
        // Each sample's whole phase and fraction.
        const auto phase = _mm512_loadu_ps (table.phase[v] + k);
        const auto wholePhase = _mm512_cvttps_epi32 (phase);
        const auto fraction = _mm512_sub_ps (phase, _mm512_cvtepi32_ps (wholePhase));

        const auto weight = _mm512_loadu_ps (voices.window[v] + runAge);
        weightSum = _mm512_add_ps (weightSum, weight);

        // Each sample's two points from the window's start: inside when the lower one lies
        // from 0 to the window's length less two (the other lies one above).
        const auto wholeAtStart = _mm_cvtsi128_si32 (_mm512_castsi512_si128 (wholePhase));
        const auto playMoved = _mm512_sub_epi32 (wholePhase, _mm512_set1_epi32 (wholeAtStart));
        const auto offsetA = Reverse ? _mm512_sub_epi32 (driftOffset, playMoved) : _mm512_add_epi32 (driftOffset, playMoved);
        const auto offsetB = Reverse ? _mm512_sub_epi32 (offsetA, _mm512_set1_epi32 (1))
                                     : _mm512_add_epi32 (offsetA, _mm512_set1_epi32 (1));
        const auto lowerPoint = Reverse ? offsetB : offsetA; // compared without sign, below 0 is outside too
        const auto inWindow = _mm512_cmpge_epu32_mask (lowerPoint, _mm512_set1_epi32 (windowLength - 1)) == 0;

        __m512 sampleA[(size_t) Channels], sampleB[(size_t) Channels];

        if (voices.clearOfRingEnds[v] && inWindow)
        {
            // A grain clear of the ring's ends has a phase of ordinary size.
            const auto firstRead = voices.base[v] + drift[k] + (Reverse ? -wholeAtStart : wholeAtStart);
            fetchFromWindow<Channels, Wide> (ring, firstRead + windowShift, offsetA, offsetB, sampleA, sampleB);
        }
        else
        {
            const auto offset = _mm512_add_epi32 (driftSixteen, _mm512_set1_epi32 (voices.base[v]));
            const auto first = Reverse ? _mm512_sub_epi32 (offset, wholePhase) : _mm512_add_epi32 (wholePhase, offset);
            fetchInHalves<Channels, Reverse> (first, voices.clearOfRingEnds[v], voices.wrapLength[v], ring, sampleA, sampleB);
        }

        for (int channel = 0; channel < Channels; ++channel)
        {
            // sum += (a + (b - a) * fraction) * weight, lane by lane.
            const auto interpolated = _mm512_add_ps (sampleA[channel],
                                                     _mm512_mul_ps (_mm512_sub_ps (sampleB[channel], sampleA[channel]), fraction));
            sum[channel] = _mm512_add_ps (sum[channel], _mm512_mul_ps (interpolated, weight));
        }
    }

    const auto audible = _mm512_cmp_ps_mask (weightSum, _mm512_set1_ps (1.0e-6f), _CMP_GT_OQ);

    for (int channel = 0; channel < Channels; ++channel)
        _mm512_storeu_ps (cloud[channel] + k, _mm512_maskz_div_ps (audible, sum[channel], weightSum));
}

/** renderFrozenChunk for processors with AVX-512: sixteen samples at a time, then eight, then four. */
template <bool Reverse>
__attribute__ ((target ("avx512f"))) void renderFrozenChunkAvx512 (Voices& voices, const int* drift, const float* gain,
                                                                   const float* cloudGain, float* const* channelData, int startSample, int runAge,
                                                                   int numSamples, int numChannels, const float* const* ring)
{
    ChunkPhases table;
    planChunkPhasesAvx2 (voices, numSamples, table);

    for (int channel = 0; channel < numChannels; channel += 2)
    {
        float cloud[2][chunkLength];
        const auto pairChannels = juce::jmin (2, numChannels - channel);
        auto k = 0;

        for (; k + 16 <= numSamples; k += 16)
        {
            // The window of 32 or 64 goes alike for all grains, so the choice is easy to
            // predict; reads spread wider (drift sweeping fast) go eight at a time.
            const auto window = SixteenWindow::of<Reverse> (drift + k, voices);

            if (window.span <= 32)
            {
                if (pairChannels == 2)
                    cloudSixteenSamples<2, Reverse, false> (voices, table, drift, window.shift, runAge + k, k, ring + channel, cloud);
                else
                    cloudSixteenSamples<1, Reverse, false> (voices, table, drift, window.shift, runAge + k, k, ring + channel, cloud);
            }
            else if (window.span <= 64)
            {
                if (pairChannels == 2)
                    cloudSixteenSamples<2, Reverse, true> (voices, table, drift, window.shift, runAge + k, k, ring + channel, cloud);
                else
                    cloudSixteenSamples<1, Reverse, true> (voices, table, drift, window.shift, runAge + k, k, ring + channel, cloud);
            }
            else
            {
                cloudRestOfChunk<Reverse> (pairChannels, voices, table, drift, runAge, k, k + 16, ring + channel, cloud);
            }
        }

        cloudRestOfChunk<Reverse> (pairChannels, voices, table, drift, runAge, k, numSamples, ring + channel, cloud);
        mixCloudIn (cloud, gain, cloudGain, channelData + channel, startSample, numSamples, pairChannels);
    }
}
#endif
} // namespace

bool AmbertideAudioProcessor::isCloudSilent() const
{
    if (freezeGain.isSmoothing() || freezeGain.getTargetValue() > 0.001f)
        return false;

    for (const auto& grain : grains)
        if (grain.active)
            return false;

    return true;
}

// The slots from grainCount up are silent (lowering the count silences them), so the
// bookkeeping done on every run of samples looks only at the slots below it.

int AmbertideAudioProcessor::samplesUntilNextRetirement() const
{
    auto samples = std::numeric_limits<int>::max();

    for (int slot = 0; slot < grainCount; ++slot)
        if (const auto& grain = grains[(size_t) slot]; grain.active)
            samples = juce::jmin (samples, juce::jmax (1, grainLength - grain.age));

    return samples;
}

void AmbertideAudioProcessor::retireFinishedGrains (int numChannels, bool reverse)
{
    // In slot order: when several grains end on the same sample, the highest slot's tail is kept.
    for (int slot = 0; slot < grainCount; ++slot)
    {
        auto& grain = grains[(size_t) slot];

        if (grain.active && grain.age >= grainLength)
        {
            captureSpliceTail (grain, numChannels, reverse);
            grain.active = false;
        }
    }
}

void AmbertideAudioProcessor::renderRun (float* const* channelData, int startSample, int numSamples,
                                         int numChannels, bool reverse)
{
    Voices voices;
    jassert (std::none_of (grains.begin() + grainCount, grains.end(), [] (const Grain& g) { return g.active; }));

    for (int slot = 0; slot < grainCount; ++slot)
    {
        const auto& grain = grains[(size_t) slot];

        if (! grain.active)
            continue;

        const auto v = voices.count++;
        voices.slot[v] = slot;
        voices.window[v] = grainWindow.data() + grain.age;
        voices.wrapLength[v] = juce::jmax (1, grain.wrapLength);
        voices.base[v] = wrapToRing (grain.startPosition + grain.driftOffset, voices.wrapLength[v]);
        voices.phase[v] = grain.phase;
        voices.rate[v] = grain.rate;
        prepareGrainWindow (grain.age, numSamples); // the entries this run reads
    }

    voices.boundPlayMoves();

    auto* const* ring = captureBuffer.getArrayOfWritePointers();

    // After a release: samples until the last grain ends, for the cloud's fade-out.
    const auto cloudLife = isFrozen ? 0 : remainingCloudLife();

    // A few dozen samples at a time: their drift and gain first, then the samples. Nothing
    // sets a new target during a run, so a drift or gain at rest fills its array once.
    int drift[chunkLength];
    float gain[chunkLength], shapedCloudGain[chunkLength];
    auto driftResting = false, gainResting = false;

    for (int chunkStart = 0; chunkStart < numSamples; chunkStart += chunkLength)
    {
        const auto chunkSamples = juce::jmin (chunkLength, numSamples - chunkStart);

        // A smoothed value moves on sample by sample while it glides; at rest it gives its
        // target, which is then the whole chunk's.
        auto minDrift = (int) smoothedDrift.getTargetValue();
        auto maxDrift = minDrift;

        if (smoothedDrift.isSmoothing())
        {
            minDrift = std::numeric_limits<int>::max();
            maxDrift = std::numeric_limits<int>::min();
            auto glide = smoothedDrift; // a local copy, whose steps stay in registers

            for (int k = 0; k < chunkSamples; ++k)
            {
                drift[k] = (int) glide.getNextValue();
                minDrift = juce::jmin (minDrift, drift[k]);
                maxDrift = juce::jmax (maxDrift, drift[k]);
            }

            smoothedDrift = glide;
            driftResting = false;
        }
        else if (! driftResting)
        {
            std::fill_n (drift, chunkLength, minDrift);
            driftResting = true;
        }

        if (freezeGain.isSmoothing())
        {
            for (int k = 0; k < chunkSamples; ++k)
                gain[k] = freezeGain.getNextValue();

            gainResting = false;
        }
        else if (! gainResting)
        {
            std::fill_n (gain, chunkLength, freezeGain.getTargetValue());
            gainResting = true;
        }

        // The cloud's own gain: the freeze gain, scaled while a new cloud comes in and, after
        // a release, faded out with the last grain.
        const float* cloudGain = gain;

        if (cloudEntryGain.isSmoothing() || ! isFrozen)
        {
            for (int k = 0; k < chunkSamples; ++k)
                shapedCloudGain[k] = cloudEntryGain.isSmoothing() ? gain[k] * cloudEntryGain.getNextValue() : gain[k];

            if (! isFrozen)
            {
                for (int k = 0; k < chunkSamples; ++k)
                {
                    const auto life = juce::jmax (0, cloudLife - chunkStart - k);

                    if (life < cloudFadeOutLength)
                        shapedCloudGain[k] *= (float) life / (float) cloudFadeOutLength;
                }
            }

            cloudGain = shapedCloudGain;
        }

        const auto mayWrap = ! voices.markClearOfRingEnds (chunkSamples, minDrift, maxDrift, reverse);
        auto firstSingleSample = 0;

       #if AMBERTIDE_FOUR_SAMPLE_CLOUD
        // Frozen, the ring holds still, so the chunk's whole fours can be worked out together.
        if (isFrozen && cloudInFours)
        {
            firstSingleSample = chunkSamples - chunkSamples % 4;
            auto render = reverse ? renderFrozenChunk<true> : renderFrozenChunk<false>;

           #if AMBERTIDE_EIGHT_SAMPLE_CLOUD
            if (cloudInEights && ambertide::useAvx2())
                render = reverse ? renderFrozenChunkAvx2<true> : renderFrozenChunkAvx2<false>;
           #endif

           #if AMBERTIDE_SIXTEEN_SAMPLE_CLOUD
            // Each sixteen samples then choose their window from the drift (or go eight at a time).
            if (cloudInEights && cloudInSixteens && ambertide::useAvx512())
                render = reverse ? renderFrozenChunkAvx512<true> : renderFrozenChunkAvx512<false>;
           #endif

            render (voices, drift, gain, cloudGain, channelData, startSample + chunkStart, chunkStart,
                    firstSingleSample, numChannels, ring);
        }
       #endif

        for (int k = firstSingleSample; k < chunkSamples; ++k)
        {
            const auto runAge = chunkStart + k;
            const auto i = startSample + runAge;

            if (! isFrozen)
                for (int channel = 0; channel < numChannels; ++channel)
                    ring[channel][captureWritePosition] = channelData[channel][i];

            // Not frozen and faded out: the output stays the input.
            if (isFrozen || gain[k] > 0.001f)
            {
                // Channels two at a time (the positions are shared), then a last odd one.
                for (int channel = 0; channel < numChannels; channel += 2)
                {
                    float cloud[2];
                    const auto pair = numChannels - channel >= 2;

                    if (pair)
                        cloudSample<2> (reverse, mayWrap, voices, runAge, drift[k], ring + channel, cloud);
                    else
                        cloudSample<1> (reverse, mayWrap, voices, runAge, drift[k], ring + channel, cloud);

                    for (int c = 0; c < (pair ? 2 : 1); ++c)
                    {
                        auto& sample = channelData[channel + c][i];
                        sample = sample * (1.0f - gain[k]) + cloud[c] * cloudGain[k];
                    }
                }
            }

            for (int v = 0; v < voices.count; ++v)
                voices.phase[v] += voices.rate[v];

            if (! isFrozen)
            {
                ringFilled = ringFilled || captureWritePosition == ringLength - 1;
                captureWritePosition = captureWritePosition == ringLength - 1 ? 0 : captureWritePosition + 1;
            }
        }
    }

    for (int v = 0; v < voices.count; ++v)
    {
        auto& grain = grains[(size_t) voices.slot[v]];
        grain.age += numSamples;
        grain.phase = voices.phase[v];
    }
}
