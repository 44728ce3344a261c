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
using SpliceLayout = AmbertideAudioProcessor::SpliceLayout;

// Eight vectors of running sums: enough trials side by side for the additions of one to
// overlap those of the others, and few enough to stay in the processor's registers.
constexpr int vectorsPerGroup = 8;

// Unaligned loads and stores; vectors go by reference.
template <typename Lanes>
forcedinline void loadLanes (Lanes& lanes, const float* source) { std::memcpy (&lanes, source, sizeof (lanes)); }

template <typename Lanes>
forcedinline void storeLanes (float* destination, const Lanes& lanes) { std::memcpy (destination, &lanes, sizeof (lanes)); }

/** For each trial of a group of vectors (the slots from first / lanes on, a trial per lane),
    the sum over the 64 candidate samples k, in order, of candidate (4t + k) times factor (k):
    the candidate itself (its energy), or the tail. The rows hold the candidates modulo 4,
    laid out by lane (see below), so that step k / 4 is a whole vector further on. */
template <typename Lanes, bool Energy, int vectors = vectorsPerGroup>
forcedinline void sumGroup (const float* rows, int rowLength, int first, const float* tail, float* result)
{
    constexpr int lanes = (int) (sizeof (Lanes) / sizeof (float));
    Lanes sums[(size_t) vectors] = {};

    for (int step = 0; step < spliceLength / 4; ++step) // k = 4 step + row, in order
    {
        for (int row = 0; row < 4; ++row)
        {
            const auto* candidates = rows + row * rowLength + first + step * lanes;
           #if defined (__GNUC__)
            // A vector of one step is the next vector's of the step before; left to itself the
            // compiler keeps such loads in registers across steps, and runs out of them.
            asm ("" : "+r" (candidates));
           #endif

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
forcedinline void sumProducts (const float* rows, int rowLength, int slotCount, const float* tail, float* result)
{
    constexpr int lanes = (int) (sizeof (Lanes) / sizeof (float));

    for (int first = 0; first < slotCount * lanes; first += lanes * vectorsPerGroup)
        sumGroup<Lanes, Energy> (rows, rowLength, first, tail, result);
}

#if AMBERTIDE_AVX2_SPLICE_SUMS
__attribute__ ((target ("avx2"))) void sumProductsAvx2 (bool energy, const float* rows, int rowLength, int slotCount,
                                                       const float* tail, float* result)
{
    if (energy)
        sumProducts<EightLanes, true> (rows, rowLength, slotCount, tail, result);
    else
        sumProducts<EightLanes, false> (rows, rowLength, slotCount, tail, result);
}
#endif

#if AMBERTIDE_AVX2_SPLICE_SUMS
template <bool Energy>
__attribute__ ((target ("avx512f"))) void sumProductsAvx512 (const float* rows, int rowLength, int slotCount,
                                                             const float* tail, float* result)
{
    sumProducts<SixteenLanes, Energy> (rows, rowLength, slotCount, tail, result);
}
#endif

/** The sums of every slot's trials (slotCount, a whole number of groups), as wide as the
    lanes the candidates are laid out for. */
void sumProducts (bool energy, const float* rows, int rowLength, int slotCount, const float* tail, float* result)
{
   #if AMBERTIDE_AVX2_SPLICE_SUMS
    if (ambertide::useAvx512())
        return energy ? sumProductsAvx512<true> (rows, rowLength, slotCount, tail, result)
                      : sumProductsAvx512<false> (rows, rowLength, slotCount, tail, result);

    if (ambertide::useAvx2())
        return sumProductsAvx2 (energy, rows, rowLength, slotCount, tail, result);
   #endif

    if (energy)
        sumProducts<FourLanes, true> (rows, rowLength, slotCount, tail, result);
    else
        sumProducts<FourLanes, false> (rows, rowLength, slotCount, tail, result);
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
__attribute__ ((target ("avx512f"))) void correlateTrialsAvx512 (const float* rows, int rowLength, int slotCount, const float* tail,
                                                               float tailEnergy, const float* candidateEnergy, float* correlation)
{
    constexpr int groupSize = 16 * vectorsPerGroup;

    for (int first = 0; first < slotCount * 16; first += groupSize)
    {
        sumGroup<SixteenLanes, false> (rows, rowLength, first, tail, correlation);
        correlateAvx512 (tailEnergy, candidateEnergy + first, correlation + first, groupSize);
    }
}
#endif

void correlate (float tailEnergy, const float* candidateEnergy, float* crossProducts, int count)
{
#if AMBERTIDE_AVX2_SPLICE_SUMS
    // Eight or sixteen trials at a time where the processor allows (count is a whole number of groups).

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

/** The highest of count values (a multiple of four), or -1 when none is above it. */
#if AMBERTIDE_AVX2_SPLICE_SUMS
__attribute__ ((target ("avx512f"))) float highestAvx512 (const float* values, int count)
{
    auto highest = _mm512_set1_ps (-1.0f);
    auto i = 0;

    for (; i + 16 <= count; i += 16)
        highest = _mm512_max_ps (_mm512_loadu_ps (values + i), highest); // NaN loses, as in a comparison

    float lanes[16];
    _mm512_storeu_ps (lanes, highest);
    auto best = -1.0f;

    for (auto lane : lanes)
        best = lane > best ? lane : best;

    for (; i < count; ++i)
        best = values[i] > best ? values[i] : best;

    return best;
}
#endif

float highest (const float* values, int count)
{
   #if AMBERTIDE_AVX2_SPLICE_SUMS
    if (ambertide::useAvx512())
        return highestAvx512 (values, count);
   #endif

    auto best = -1.0f;
    auto i = 0;

   #if defined (__SSE2__)
    auto highestFour = _mm_set1_ps (best);

    for (; i + 4 <= count; i += 4)
        highestFour = _mm_max_ps (_mm_loadu_ps (values + i), highestFour); // NaN loses, as in a comparison

    float lanes[4];
    _mm_storeu_ps (lanes, highestFour);

    for (auto lane : lanes)
        best = lane > best ? lane : best;
   #endif

    for (; i < count; ++i)
        best = values[i] > best ? values[i] : best;

    return best;
}

/** Calls take (i) for each of count values (a multiple of four) that equals value, sixteen
    or four at a time. */
#if AMBERTIDE_AVX2_SPLICE_SUMS
template <typename Take>
__attribute__ ((target ("avx512f"))) void forEachIndexHoldingAvx512 (const float* values, int count, float value, Take& take)
{
    const auto wanted = _mm512_set1_ps (value);
    auto i = 0;

    for (; i + 16 <= count; i += 16)
        for (auto equal = (unsigned) _mm512_cmp_ps_mask (_mm512_loadu_ps (values + i), wanted, _CMP_EQ_OQ); equal != 0; equal &= equal - 1)
            take (i + __builtin_ctz (equal));

    for (; i < count; ++i)
        if (juce::exactlyEqual (values[i], value))
            take (i);
}
#endif

template <typename Take>
void forEachIndexHolding (const float* values, int count, float value, Take&& take)
{
   #if AMBERTIDE_AVX2_SPLICE_SUMS
    if (ambertide::useAvx512())
        return forEachIndexHoldingAvx512 (values, count, value, take);
   #endif

    auto i = 0;

   #if defined (__SSE2__)
    const auto wanted = _mm_set1_ps (value);

    for (; i + 4 <= count; i += 4)
        for (auto equal = (unsigned) _mm_movemask_ps (_mm_cmpeq_ps (_mm_loadu_ps (values + i), wanted)); equal != 0; equal &= equal - 1)
            take (i + __builtin_ctz (equal));
   #endif

    for (; i < count; ++i)
        if (juce::exactlyEqual (values[i], value))
            take (i);
}

/** The trial with the highest correlation, the earliest of equals, or trial 0 when none is
    above -1: the trial that going through them in order, keeping a later one only when it
    beats the best so far (from -1), ends with. The correlations are laid out by lane (see
    SpliceLayout); reversed, trial t sits at entry count - 1 - t. Found in two sweeps: the
    highest value, then the entries holding it, of which the lowest (reversed, the highest)
    is the earliest trial. */
int bestTrial (float* correlation, const SpliceLayout& layout, int count, bool reverse)
{
    // The padding past the last entry holds no trial.
    for (int entry = count; entry < layout.entries(); ++entry)
        correlation[layout.indexOf (entry)] = -2.0f;

    const auto best = highest (correlation, layout.entries());

    if (! (best > -1.0f))
        return 0;

    auto earliest = reverse ? -1 : count;
    auto takeEntryAt = [&] (int index)
    {
        const auto entry = layout.entryAt (index);
        earliest = reverse ? juce::jmax (earliest, entry) : juce::jmin (earliest, entry);
    };

    forEachIndexHolding (correlation, layout.entries(), best, takeEntryAt);
    return reverse ? count - 1 - earliest : earliest;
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
// trials. Three things make it cheap without changing a single correlation value:
//
//  - The ring stands still while frozen, and every grain of a freeze has the same
//    nominal start. So the candidates (the channel-averaged ring around that start)
//    and each trial's candidate energy are worked out once per freeze and kept;
//    a search only forms the products with its new tail. The sample loop prepares
//    them at the start of a frozen block, so a grain start never has to.
//
//  - Trials are independent, so a vector of them runs side by side, each lane still
//    summing its own 64 products one after the other in the original order. The
//    candidates are stored split by position modulo 4 ("rows"): trial t reads candidate
//    4t + k, which is entry t + k / 4 of row k % 4. Each row is laid out by lane (see
//    SpliceLayout): the trials are cut into as many runs as a vector has lanes, and a
//    vector holds one trial of each run, so that its next four products are a whole vector
//    further on and no load straddles two cache lines.
//
//  - Two grains often start with no grain retiring in between, so with the same tail;
//    the last search's answer is kept with the candidates.
//
// For a reversed search the candidates are stored mirrored, from the highest trial
// start downwards; trial t then sits at mirrored trial (count - 1 - t).

int AmbertideAudioProcessor::spliceTrialCount (int quarterGrain)
{
    return quarterGrain / 2 + 1; // offsets -q, -q + 4, ... up to q
}

void AmbertideAudioProcessor::prepareSpliceSearch()
{
    // Room for the widest layout: up to 15 trials of padding in the last lane, seven slots to
    // fill the last group of eight, and each lane's 16 slots of overlap, at up to 16 lanes.
    const auto maxTrials = spliceTrialCount (grainWindowCapacity / 4);
    spliceRowLength = (maxTrials + 24 * 16 + 15) / 16 * 16;

    // Each array one cache line longer, so that its start can be put on a whole line.
    constexpr size_t alignmentRoom = 16;
    spliceRows.assign ((size_t) (4 * spliceRowLength) + alignmentRoom, 0.0f);
    spliceCandidateEnergy.assign ((size_t) spliceRowLength + alignmentRoom, 0.0f);
    spliceCorrelation.assign ((size_t) spliceRowLength + alignmentRoom, 0.0f);
    spliceCandidatesValid = false;
}

#if defined (__SSE2__)
namespace
{
/** Sixteen candidates at once, from a stretch of the ring that does not wrap: the channel
    average of positions first .. first + 15 (forward) or first .. first - 15 (reversed), in
    the same additions and the same multiply or divide as one at a time. They are four slots
    of one lane in each of the four rows: stored from slot0 on, each lanes apart. */
forcedinline void gatherSixteenCandidates (const float* const* ring, int numChannels, int first, bool reverse,
                                           bool multiply, float factor, float* slot0, int rowLength, int lanes)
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

    // v[i] holds candidates 4i .. 4i + 3, which are slot i of rows 0 to 3.
    _MM_TRANSPOSE4_PS (v[0], v[1], v[2], v[3]);

    for (int row = 0; row < 4; ++row)
    {
        alignas (16) float slots[4];
        _mm_store_ps (slots, v[row]);
        auto* place = slot0 + row * rowLength;

        for (int i = 0; i < 4; ++i)
            place[i * lanes] = slots[i];
    }
}
} // namespace
#endif

AmbertideAudioProcessor::SpliceLayout AmbertideAudioProcessor::spliceLayoutFor (int trials)
{
    SpliceLayout layout;
   #if AMBERTIDE_AVX2
    layout.lanes = ambertide::useAvx512() ? 16 : (ambertide::useAvx2() ? 8 : 4);
   #endif
    const auto groupSlots = 8; // the sums go eight vectors to a group
    layout.slots = ((trials + layout.lanes - 1) / layout.lanes + groupSlots - 1) / groupSlots * groupSlots;
    return layout;
}

void AmbertideAudioProcessor::gatherSpliceCandidates (int nominalStart, int quarterGrain, int numChannels, bool reverse)
{
    const auto trials = spliceTrialCount (quarterGrain);
    spliceLayout = spliceLayoutFor (trials);
    const auto lanes = spliceLayout.lanes;

    // Candidate j is the ring position j past the first trial start (forward), or j before
    // the last trial start (reversed), taken into the part of the ring that grains read; it is
    // entry j / 4 of row j % 4. Each lane holds its run of entries and the 16 after them, which
    // run on into the next lane (past the last trial they only feed trials that are not there).
    const auto length = readableLength();
    const auto firstTrialStart = nominalStart - quarterGrain;
    const auto start = reverse ? firstTrialStart + 4 * (trials - 1) : firstTrialStart;
    const auto step = reverse ? -1 : 1;
    const auto slotsRead = spliceLayout.slots + spliceLength / 4;

    // The channel average, as channelAverage() forms it. Dividing by a power of two and
    // multiplying by its reciprocal give the same float, so the common counts skip the division.
    const auto* const* ring = captureBuffer.getArrayOfReadPointers();
    const auto divisor = (float) numChannels;
    const auto multiply = numChannels > 0 && juce::isPowerOfTwo (numChannels);
    const auto reciprocal = 1.0f / divisor;
    auto* rows = cacheLineStart (spliceRows);

    // Four slots of every lane at a time, so that the stores of all lanes go to the same few
    // cache lines; each lane reads on from where it was.
    int positions[16];

    for (int lane = 0; lane < lanes; ++lane)
        positions[lane] = ((start + step * 4 * lane * spliceLayout.slots) % length + length) % length;

    for (int slot = 0; slot < slotsRead; slot += 4)
    {
        for (int lane = 0; lane < lanes; ++lane)
        {
            auto position = positions[lane];
            auto* place = rows + slot * lanes + lane;

           #if defined (__SSE2__)
            // Sixteen at once where they do not cross the ends of the part that grains read.
            const auto last = position + 15 * step;

            if (last >= 0 && last < length)
            {
                gatherSixteenCandidates (ring, numChannels, position, reverse, multiply, multiply ? reciprocal : divisor,
                                         place, spliceRowLength, lanes);
                position = last + step;
                positions[lane] = position == length ? 0 : (position < 0 ? length - 1 : position);
                continue;
            }
           #endif

            for (int j = 0; j < 16; ++j)
            {
                auto sum = 0.0f;
                for (int channel = 0; channel < numChannels; ++channel)
                    sum += ring[channel][position];

                place[(j & 3) * spliceRowLength + (j >> 2) * lanes] = multiply ? sum * reciprocal : sum / divisor;
                position += step;
                if (position == length)
                    position = 0;
                else if (position < 0)
                    position = length - 1;
            }

            positions[lane] = position;
        }
    }

    sumProducts (true, cacheLineStart (spliceRows), spliceRowLength, spliceLayout.slots, nullptr,
                 cacheLineStart (spliceCandidateEnergy));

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
           && spliceCandidatesReverse == reverse
           && spliceLayout.lanes == spliceLayoutFor (spliceTrialCount (quarterGrain)).lanes))
        gatherSpliceCandidates (nominalStart, quarterGrain, numChannels, reverse);
}

int AmbertideAudioProcessor::findSpliceOffset (int nominalStart, int numChannels, bool reverse)
{
    const auto quarterGrain = grainLength / 4;
    const auto trials = spliceTrialCount (quarterGrain);

    prepareSpliceCandidates (nominalStart, numChannels, reverse);

    // The same tail over the same candidates: the search would give the same offset again.
    if (lastSplice.valid && std::memcmp (lastSplice.tail.data(), spliceTail.data(), sizeof (spliceTail)) == 0)
        return lastSplice.offset;

    auto tailEnergy = 0.0f;
    for (auto sample : spliceTail)
        tailEnergy += sample * sample;

    // Every trial's correlation, a group of vectors at a time.
    const auto* rows = cacheLineStart (spliceRows);
    const auto* energy = cacheLineStart (spliceCandidateEnergy);
    auto* correlation = cacheLineStart (spliceCorrelation);

   #if AMBERTIDE_AVX2_SPLICE_SUMS
    if (ambertide::useAvx512())
    {
        correlateTrialsAvx512 (rows, spliceRowLength, spliceLayout.slots, spliceTail.data(), tailEnergy, energy, correlation);
    }
    else
   #endif
    {
        sumProducts (false, rows, spliceRowLength, spliceLayout.slots, spliceTail.data(), correlation);
        correlate (tailEnergy, energy, correlation, spliceLayout.entries());
    }

    lastSplice.tail = spliceTail;
    lastSplice.offset = -quarterGrain + 4 * bestTrial (correlation, spliceLayout, trials, reverse);
    lastSplice.valid = true;
    return lastSplice.offset;
}
