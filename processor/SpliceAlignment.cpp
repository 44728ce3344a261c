// Splice alignment: each new grain starts where its opening best matches the end
// of the grain that retired last.
#include "PluginProcessor.h"

#include <cstring>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace
{
// A few trials' running sums in one vector. Every lane does exactly the single-precision
// multiply and add of the scalar code; only several of them happen at once.
#if defined (__GNUC__) || defined (__clang__)
typedef float FourLanes __attribute__ ((vector_size (16)));
#else
struct FourLanes
{
    float lane[4];

    FourLanes operator* (FourLanes other) const
    {
        return { { lane[0] * other.lane[0], lane[1] * other.lane[1], lane[2] * other.lane[2], lane[3] * other.lane[3] } };
    }

    FourLanes operator* (float factor) const
    {
        return { { lane[0] * factor, lane[1] * factor, lane[2] * factor, lane[3] * factor } };
    }

    FourLanes& operator+= (FourLanes other)
    {
        for (int i = 0; i < 4; ++i)
            lane[i] += other.lane[i];
        return *this;
    }
};
#endif

// Where the processor has AVX2 the sums are worked out eight lanes to a vector, and
// sixteen where it has AVX-512.
#if AMBERTIDE_AVX2
 #include <immintrin.h>
 #define AMBERTIDE_AVX2_SPLICE_SUMS 1
typedef float EightLanes __attribute__ ((vector_size (32)));
typedef float SixteenLanes __attribute__ ((vector_size (64)));
#else
 #define AMBERTIDE_AVX2_SPLICE_SUMS 0
#endif

constexpr int spliceLength = AmbertideAudioProcessor::spliceLength;
constexpr int spliceLanes = AmbertideAudioProcessor::spliceLanes;

// Eight vectors of running sums: enough trials side by side for the additions of one to
// overlap those of the others, and few enough to stay in the processor's registers.
constexpr int vectorsPerGroup = 8;

// Unaligned loads and stores; vectors go by reference.
template <typename Lanes>
forcedinline void loadLanes (Lanes& lanes, const float* source) { std::memcpy (&lanes, source, sizeof (lanes)); }

template <typename Lanes>
forcedinline void storeLanes (float* destination, const Lanes& lanes) { std::memcpy (destination, &lanes, sizeof (lanes)); }

/** For each trial t of a group (from first, one per lane of the vectors), the sum over the
    64 candidate samples k, in order, of candidate (4t + k) times factor (k): the candidate
    itself (its energy), or the tail. The rows hold the candidates modulo 4: candidate 4t + k
    is entry t + k / 4 of row k % 4. */
template <typename Lanes, bool Energy, int vectors = vectorsPerGroup>
forcedinline void sumGroup (const float* rows, int rowLength, int first, const float* tail, float* result)
{
    constexpr int lanes = (int) (sizeof (Lanes) / sizeof (float));
    Lanes sums[(size_t) vectors] = {};

    for (int step = 0; step < spliceLength / 4; ++step) // k = 4 step + row, in order
    {
        for (int row = 0; row < 4; ++row)
        {
            const auto* candidates = rows + row * rowLength + first + step;

            for (int v = 0; v < vectors; ++v)
            {
                Lanes candidate;
                loadLanes (candidate, candidates + lanes * v);

                if constexpr (Energy)
                    sums[v] += candidate * candidate;
                else
                    sums[v] += candidate * tail[4 * step + row]; // the same factor in every lane
            }
        }
    }

    for (int v = 0; v < vectors; ++v)
        storeLanes (result + first + lanes * v, sums[v]);
}

/** The sums for every trial below trials, rounded up to a whole group. */
template <typename Lanes, bool Energy>
forcedinline void sumProducts (const float* rows, int rowLength, int trials, const float* tail, float* result)
{
    constexpr int groupSize = (int) (sizeof (Lanes) / sizeof (float)) * vectorsPerGroup;
    static_assert (spliceLanes % groupSize == 0);

    for (int first = 0; first < trials; first += groupSize)
        sumGroup<Lanes, Energy> (rows, rowLength, first, tail, result);
}

#if AMBERTIDE_AVX2_SPLICE_SUMS
__attribute__ ((target ("avx2"))) void sumProductsAvx2 (bool energy, const float* rows, int rowLength, int trials,
                                                       const float* tail, float* result)
{
    if (energy)
        sumProducts<EightLanes, true> (rows, rowLength, trials, tail, result);
    else
        sumProducts<EightLanes, false> (rows, rowLength, trials, tail, result);
}
#endif

#if AMBERTIDE_AVX2_SPLICE_SUMS
/** Sixteen lanes to a vector: a group of eight vectors is two of the 64 trials the arrays are
    padded to, so a last odd 64 go as a group of four vectors. */
template <bool Energy>
__attribute__ ((target ("avx512f"))) void sumProductsAvx512 (const float* rows, int rowLength, int trials,
                                                             const float* tail, float* result)
{
    constexpr int groupSize = 16 * vectorsPerGroup;
    static_assert (groupSize == 2 * spliceLanes);
    const auto padded = (trials + spliceLanes - 1) / spliceLanes * spliceLanes;
    auto first = 0;

    for (; first + groupSize <= padded; first += groupSize)
        sumGroup<SixteenLanes, Energy> (rows, rowLength, first, tail, result);

    if (first < padded)
        sumGroup<SixteenLanes, Energy, vectorsPerGroup / 2> (rows, rowLength, first, tail, result);
}
#endif

void sumProducts (bool energy, const float* rows, int rowLength, int trials, const float* tail, float* result)
{
   #if AMBERTIDE_AVX2_SPLICE_SUMS
    if (ambertide::useAvx512())
        return energy ? sumProductsAvx512<true> (rows, rowLength, trials, tail, result)
                      : sumProductsAvx512<false> (rows, rowLength, trials, tail, result);

    if (ambertide::useAvx2())
        return sumProductsAvx2 (energy, rows, rowLength, trials, tail, result);
   #endif

    if (energy)
        sumProducts<FourLanes, true> (rows, rowLength, trials, tail, result);
    else
        sumProducts<FourLanes, false> (rows, rowLength, trials, tail, result);
}

/** correlation = crossProduct / norm with norm = sqrt (tailEnergy * candidateEnergy), or 0 when
    norm is 1e-6 or less; in place over crossProducts, for a multiple of four trials (of eight
    with AVX2, of sixteen with AVX-512). */
#if AMBERTIDE_AVX2_SPLICE_SUMS
__attribute__ ((target ("avx2"))) void correlateAvx2 (float tailEnergy, const float* candidateEnergy, float* crossProducts, int count)
{
    const auto tail = _mm256_set1_ps (tailEnergy);
    const auto threshold = _mm256_set1_ps (1.0e-6f);

    for (int t = 0; t < count; t += 8)
    {
        const auto norm = _mm256_sqrt_ps (_mm256_mul_ps (tail, _mm256_loadu_ps (candidateEnergy + t)));
        const auto quotient = _mm256_div_ps (_mm256_loadu_ps (crossProducts + t), norm);
        _mm256_storeu_ps (crossProducts + t, _mm256_and_ps (_mm256_cmp_ps (norm, threshold, _CMP_GT_OQ), quotient));
    }
}

__attribute__ ((target ("avx512f"))) void correlateAvx512 (float tailEnergy, const float* candidateEnergy, float* crossProducts, int count)
{
    const auto tail = _mm512_set1_ps (tailEnergy);
    const auto threshold = _mm512_set1_ps (1.0e-6f);

    for (int t = 0; t < count; t += 16)
    {
        const auto norm = _mm512_sqrt_ps (_mm512_mul_ps (tail, _mm512_loadu_ps (candidateEnergy + t)));
        const auto quotient = _mm512_div_ps (_mm512_loadu_ps (crossProducts + t), norm);
        _mm512_storeu_ps (crossProducts + t, _mm512_maskz_mov_ps (_mm512_cmp_ps_mask (norm, threshold, _CMP_GT_OQ), quotient));
    }
}
#endif

#if AMBERTIDE_AVX2_SPLICE_SUMS
/** sumProducts for the cross products and correlate, a group of trials at a time, for
    processors with AVX-512: the divisions and square roots of one group overlap the
    multiplications and additions of the next. */
__attribute__ ((target ("avx512f"))) void correlateTrialsAvx512 (const float* rows, int rowLength, int trials, const float* tail,
                                                               float tailEnergy, const float* candidateEnergy, float* correlation)
{
    constexpr int groupSize = 16 * vectorsPerGroup;
    const auto padded = (trials + spliceLanes - 1) / spliceLanes * spliceLanes;
    auto first = 0;

    for (; first + groupSize <= padded; first += groupSize)
    {
        sumGroup<SixteenLanes, false> (rows, rowLength, first, tail, correlation);
        correlateAvx512 (tailEnergy, candidateEnergy + first, correlation + first, groupSize);
    }

    if (first < padded)
    {
        sumGroup<SixteenLanes, false, vectorsPerGroup / 2> (rows, rowLength, first, tail, correlation);
        correlateAvx512 (tailEnergy, candidateEnergy + first, correlation + first, spliceLanes);
    }
}
#endif

void correlate (float tailEnergy, const float* candidateEnergy, float* crossProducts, int count)
{
#if AMBERTIDE_AVX2_SPLICE_SUMS
    // Eight or sixteen trials at a time where the processor allows (count is a whole number of groups).
    static_assert (AmbertideAudioProcessor::spliceLanes % 16 == 0);

    if (ambertide::useAvx512())
        return correlateAvx512 (tailEnergy, candidateEnergy, crossProducts, count);

    if (ambertide::useAvx2())
        return correlateAvx2 (tailEnergy, candidateEnergy, crossProducts, count);
#endif

#if defined (__SSE2__)
    const auto tail = _mm_set1_ps (tailEnergy);
    const auto threshold = _mm_set1_ps (1.0e-6f);

    for (int t = 0; t < count; t += 4)
    {
        const auto norm = _mm_sqrt_ps (_mm_mul_ps (tail, _mm_loadu_ps (candidateEnergy + t)));
        const auto quotient = _mm_div_ps (_mm_loadu_ps (crossProducts + t), norm);
        _mm_storeu_ps (crossProducts + t, _mm_and_ps (_mm_cmpgt_ps (norm, threshold), quotient));
    }
#else
    for (int t = 0; t < count; ++t)
    {
        const auto norm = std::sqrt (tailEnergy * candidateEnergy[t]);
        crossProducts[t] = norm > 1.0e-6f ? crossProducts[t] / norm : 0.0f;
    }
#endif
}

#if AMBERTIDE_AVX2_SPLICE_SUMS
/** A bit for each of sixteen entries that equals value. */
__attribute__ ((target ("avx512f"), always_inline)) inline unsigned entriesEqualTo (const float* entries, __m512 value)
{
    return (unsigned) _mm512_cmp_ps_mask (_mm512_loadu_ps (entries), value, _CMP_EQ_OQ);
}

/** bestTrial (below) with its two sweeps sixteen entries at a time, for processors with AVX-512. */
__attribute__ ((target ("avx512f"))) int bestTrialAvx512 (const float* correlation, int count, bool reverse)
{
    const auto wholeSixteens = count - count % 16;
    auto bestSixteen = _mm512_set1_ps (-1.0f);

    for (int i = 0; i < wholeSixteens; i += 16)
        bestSixteen = _mm512_max_ps (_mm512_loadu_ps (correlation + i), bestSixteen); // NaN loses, as in a comparison

    float lanes[16];
    _mm512_storeu_ps (lanes, bestSixteen);
    auto best = -1.0f;

    for (auto lane : lanes)
        best = lane > best ? lane : best;

    for (int i = wholeSixteens; i < count; ++i)
        best = correlation[i] > best ? correlation[i] : best;

    if (! (best > -1.0f))
        return 0;

    const auto bestInEveryLane = _mm512_set1_ps (best);

    // The earliest trial is the lowest entry, or reversed the highest.
    if (! reverse)
    {
        for (int i = 0; i < wholeSixteens; i += 16)
            if (const auto equal = entriesEqualTo (correlation + i, bestInEveryLane))
                return i + __builtin_ctz (equal);

        auto i = wholeSixteens;
        for (; ! juce::exactlyEqual (correlation[i], best); ++i) {}
        return i;
    }

    for (int i = count; i > wholeSixteens; --i)
        if (juce::exactlyEqual (correlation[i - 1], best))
            return count - i;

    auto i = wholeSixteens;
    for (; i >= 16; i -= 16)
        if (const auto equal = entriesEqualTo (correlation + i - 16, bestInEveryLane))
            return count - (i - 16 + 31 - __builtin_clz (equal)) - 1;

    jassertfalse; // best is one of the entries
    return 0;
}
#endif

/** The trial with the highest correlation, the earliest of equals, or trial 0 when none is
    above -1: the trial that going through them in order, keeping a later one only when it
    beats the best so far (from -1), ends with. Reversed, trial t sits at entry count - 1 - t.
    Found in two sweeps: the highest value, then the first trial holding it. */
int bestTrial (const float* correlation, int count, bool reverse)
{
   #if AMBERTIDE_AVX2_SPLICE_SUMS
    if (ambertide::useAvx512())
        return bestTrialAvx512 (correlation, count, reverse);
   #endif

    auto best = -1.0f;
    auto i = 0;

   #if defined (__SSE2__)
    auto bestFour = _mm_set1_ps (best);

    for (; i + 4 <= count; i += 4)
        bestFour = _mm_max_ps (_mm_loadu_ps (correlation + i), bestFour); // NaN loses, as in a comparison

    float lanes[4];
    _mm_storeu_ps (lanes, bestFour);

    for (auto lane : lanes)
        best = lane > best ? lane : best;
   #endif

    for (; i < count; ++i)
        best = correlation[i] > best ? correlation[i] : best;

    if (! (best > -1.0f))
        return 0;

    // The earliest trial is the lowest entry, or reversed the highest.
    if (! reverse)
    {
        i = 0;

       #if defined (__SSE2__)
        for (; i + 4 <= count; i += 4)
            if (const auto equal = _mm_movemask_ps (_mm_cmpeq_ps (_mm_loadu_ps (correlation + i), _mm_set1_ps (best))))
                return i + __builtin_ctz ((unsigned) equal);
       #endif

        for (; ! juce::exactlyEqual (correlation[i], best); ++i) {}
        return i;
    }

    i = count;

   #if defined (__SSE2__)
    for (; i % 4 != 0; --i)
        if (juce::exactlyEqual (correlation[i - 1], best))
            return count - i;

    for (; i >= 4; i -= 4)
        if (const auto equal = _mm_movemask_ps (_mm_cmpeq_ps (_mm_loadu_ps (correlation + i - 4), _mm_set1_ps (best))))
            return count - (i - 4 + 31 - __builtin_clz ((unsigned) equal)) - 1;
   #endif

    for (; ! juce::exactlyEqual (correlation[i - 1], best); --i) {}
    return count - i;
}
} // namespace

float AmbertideAudioProcessor::channelAverage (int index, int numChannels) const
{
    auto sum = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
        sum += captureBuffer.getSample (channel, index);

    return sum / (float) numChannels;
}

void AmbertideAudioProcessor::captureSpliceTail (const Grain& grain, int numChannels, bool reverse)
{
    // Where the grain would have ended without drift, within the part of the ring it read.
    const auto length = juce::jmax (1, grain.wrapLength);
    auto wrap = [length] (int position) { return (position % length + length) % length; };
    const auto wholePhase = (int) grain.phase;
    const auto end = wrap (reverse ? grain.startPosition - wholePhase : grain.startPosition + wholePhase);

    // The last samples it played, in playing order.
    for (int k = 0; k < spliceLength; ++k)
    {
        const auto index = wrap (reverse ? end + spliceLength - k : end - spliceLength + k);
        spliceTail[(size_t) k] = channelAverage (index, numChannels);
    }

    hasSpliceTail = true;
}

//==============================================================================
// The search tries every fourth start within a quarter grain of the nominal one and
// keeps the one whose first 64 samples (channel-averaged, in playing order) have the
// highest normalised correlation with the recorded tail; ties keep the earlier trial.
//
// Done literally that is 64 ring reads per channel for each of up to several thousand
// trials. Two things make it cheap without changing a single correlation value:
//
//  - The ring stands still while frozen, and every grain of a freeze has the same
//    nominal start. So the candidates (the channel-averaged ring around that start)
//    and each trial's candidate energy are worked out once per freeze and kept;
//    a search only forms the products with its new tail. The sample loop prepares
//    them at the start of a frozen block, so a grain start never has to.
//
//  - Trials are independent, so a group of them runs side by side, each lane still
//    summing its own 64 products one after the other in the original order. The
//    candidates are stored split by position modulo 4 ("rows"): trial t reads candidate
//    4t + k, which is entry t + k / 4 of row k % 4, so neighbouring trials read
//    neighbouring entries of one row.
//
// For a reversed search the candidates are stored mirrored, from the highest trial
// start downwards; trial t then sits at mirrored trial (count - 1 - t).

int AmbertideAudioProcessor::spliceTrialCount (int quarterGrain)
{
    return quarterGrain / 2 + 1; // offsets -q, -q + 4, ... up to q
}

void AmbertideAudioProcessor::prepareSpliceSearch()
{
    const auto maxTrials = spliceTrialCount (grainWindowCapacity / 4);
    const auto paddedTrials = (maxTrials + spliceLanes - 1) / spliceLanes * spliceLanes;

    spliceRowLength = paddedTrials + spliceLength / 4;
    spliceRows.assign ((size_t) (4 * spliceRowLength), 0.0f);
    spliceCandidateEnergy.assign ((size_t) paddedTrials, 0.0f);
    spliceCorrelation.assign ((size_t) paddedTrials, 0.0f);
    spliceCandidatesValid = false;
}

#if defined (__SSE2__)
namespace
{
/** Sixteen candidates at once, from a stretch of the ring that does not wrap: the channel
    average of positions first .. first + 15 (forward) or first .. first - 15 (reversed), in
    the same additions and the same multiply or divide as one at a time, stored in the rows as
    four columns of each row. */
forcedinline void gatherSixteenCandidates (const float* const* ring, int numChannels, int first, bool reverse,
                                           bool multiply, float factor, float* row0, int rowLength)
{
    __m128 sums[4] = { _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps() };
    const auto lowest = reverse ? first - 15 : first;

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < 4; ++i)
            sums[i] = _mm_add_ps (sums[i], _mm_loadu_ps (ring[channel] + lowest + 4 * i));

    __m128 v[4];
    const auto factors = _mm_set1_ps (factor);

    for (int i = 0; i < 4; ++i)
    {
        // Reversed, the lowest position is the last candidate: turn the order around.
        const auto sum = reverse ? _mm_shuffle_ps (sums[3 - i], sums[3 - i], _MM_SHUFFLE (0, 1, 2, 3)) : sums[i];
        v[i] = multiply ? _mm_mul_ps (sum, factors) : _mm_div_ps (sum, factors);
    }

    // v[i] holds candidates 4i .. 4i + 3, which are column i of rows 0 to 3.
    _MM_TRANSPOSE4_PS (v[0], v[1], v[2], v[3]);

    for (int row = 0; row < 4; ++row)
        _mm_storeu_ps (row0 + row * rowLength, v[row]);
}
} // namespace
#endif

void AmbertideAudioProcessor::gatherSpliceCandidates (int nominalStart, int quarterGrain, int numChannels, bool reverse)
{
    const auto trials = spliceTrialCount (quarterGrain);
    const auto count = 4 * (trials - 1) + spliceLength;

    // Candidate j is the ring position j past the first trial start (forward), or j before
    // the last trial start (reversed), taken into the part of the ring that grains read.
    const auto length = readableLength();
    const auto firstTrialStart = nominalStart - quarterGrain;
    auto position = reverse ? firstTrialStart + 4 * (trials - 1) : firstTrialStart;
    position = (position % length + length) % length;
    const auto step = reverse ? -1 : 1;

    // The channel average, as channelAverage() forms it. Dividing by a power of two and
    // multiplying by its reciprocal give the same float, so the common counts skip the division.
    const auto* const* ring = captureBuffer.getArrayOfReadPointers();
    const auto divisor = (float) numChannels;
    const auto multiply = numChannels > 0 && juce::isPowerOfTwo (numChannels);
    const auto reciprocal = 1.0f / divisor;

    for (int j = 0; j < count;)
    {
       #if defined (__SSE2__)
        // Sixteen at a time where they do not cross the ends of the part that grains read.
        const auto last = position + 15 * step;

        if (j % 4 == 0 && j + 16 <= count && last >= 0 && last < length)
        {
            gatherSixteenCandidates (ring, numChannels, position, reverse, multiply,
                                     multiply ? reciprocal : divisor, spliceRows.data() + (j >> 2), spliceRowLength);
            j += 16;
            position = last + step;
            position = position == length ? 0 : (position < 0 ? length - 1 : position);
            continue;
        }
       #endif

        auto sum = 0.0f;
        for (int channel = 0; channel < numChannels; ++channel)
            sum += ring[channel][position];

        spliceRows[(size_t) ((j & 3) * spliceRowLength + (j >> 2))] = multiply ? sum * reciprocal : sum / divisor;
        ++j;
        position += step;
        if (position == length)
            position = 0;
        else if (position < 0)
            position = length - 1;
    }

    sumProducts (true, spliceRows.data(), spliceRowLength, trials, nullptr, spliceCandidateEnergy.data());

    spliceCandidatesValid = true;
    lastSplice.valid = false; // new candidates: the last search's answer no longer holds
    spliceCandidatesStart = nominalStart;
    spliceCandidatesQuarterGrain = quarterGrain;
    spliceCandidatesChannels = numChannels;
    spliceCandidatesReverse = reverse;
}

void AmbertideAudioProcessor::invalidateSpliceCandidates()
{
    spliceCandidatesValid = false;
}

void AmbertideAudioProcessor::prepareSpliceCandidates (int nominalStart, int numChannels, bool reverse)
{
    if (readableLength() == 0)
        return; // nothing captured: no grain starts, so there is nothing to search

    const auto quarterGrain = grainLength / 4;

    if (! (spliceCandidatesValid && spliceCandidatesStart == nominalStart
           && spliceCandidatesQuarterGrain == quarterGrain && spliceCandidatesChannels == numChannels
           && spliceCandidatesReverse == reverse))
        gatherSpliceCandidates (nominalStart, quarterGrain, numChannels, reverse);
}

int AmbertideAudioProcessor::findSpliceOffset (int nominalStart, int numChannels, bool reverse)
{
    const auto quarterGrain = grainLength / 4;
    const auto trials = spliceTrialCount (quarterGrain);

    prepareSpliceCandidates (nominalStart, numChannels, reverse);

    // Two grains often start with no grain retiring in between, so with the same tail: over
    // the same candidates the search would give the same offset again.
    if (lastSplice.valid && std::memcmp (lastSplice.tail.data(), spliceTail.data(), sizeof (spliceTail)) == 0)
        return lastSplice.offset;

    auto tailEnergy = 0.0f;
    for (auto sample : spliceTail)
        tailEnergy += sample * sample;

    // Every trial's correlation, a group of lanes at a time.
   #if AMBERTIDE_AVX2_SPLICE_SUMS
    if (ambertide::useAvx512())
    {
        correlateTrialsAvx512 (spliceRows.data(), spliceRowLength, trials, spliceTail.data(), tailEnergy,
                               spliceCandidateEnergy.data(), spliceCorrelation.data());
    }
    else
   #endif
    {
        sumProducts (false, spliceRows.data(), spliceRowLength, trials, spliceTail.data(), spliceCorrelation.data());
        correlate (tailEnergy, spliceCandidateEnergy.data(), spliceCorrelation.data(),
                   (trials + spliceLanes - 1) / spliceLanes * spliceLanes);
    }

    lastSplice.tail = spliceTail;
    lastSplice.offset = -quarterGrain + 4 * bestTrial (spliceCorrelation.data(), trials, reverse);
    lastSplice.valid = true;
    return lastSplice.offset;
}
