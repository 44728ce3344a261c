// Splice alignment: each new grain starts where its opening best matches the end
// of the grain that retired last.
#include "PluginProcessor.h"

#include <cstring>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace
{
// Four trials' running sums in one register. Every lane does exactly the single-precision
// multiply and add of the scalar code; only four of them happen at once.
#if defined (__GNUC__) || defined (__clang__)
typedef float FourLanes __attribute__ ((vector_size (16)));

inline FourLanes loadLanes (const float* source)
{
    FourLanes lanes;
    std::memcpy (&lanes, source, sizeof (lanes)); // unaligned load
    return lanes;
}

inline FourLanes broadcast (float value) { return FourLanes { value, value, value, value }; }
#else
struct FourLanes
{
    float lane[4];

    FourLanes operator* (FourLanes other) const
    {
        return { { lane[0] * other.lane[0], lane[1] * other.lane[1], lane[2] * other.lane[2], lane[3] * other.lane[3] } };
    }

    FourLanes& operator+= (FourLanes other)
    {
        for (int i = 0; i < 4; ++i)
            lane[i] += other.lane[i];
        return *this;
    }
};

inline FourLanes loadLanes (const float* source) { return { { source[0], source[1], source[2], source[3] } }; }
inline FourLanes broadcast (float value) { return { { value, value, value, value } }; }
#endif

inline void storeLanes (float* destination, FourLanes lanes) { std::memcpy (destination, &lanes, sizeof (lanes)); }

constexpr int registersPerGroup = AmbertideAudioProcessor::spliceLanes / 4;

/** For each trial of a group of spliceLanes, starting at trial first, the sum over the 64
    candidate samples k in order of candidate(4 trial + k) times factor(k), where factor
    is the candidate itself (energy) or the tail. The rows hold the candidates modulo 4. */
template <typename Factor>
void sumProducts (const float* rows, int rowLength, int first, Factor factor, float* result)
{
    FourLanes sums[registersPerGroup] = {};

    for (int k = 0; k < AmbertideAudioProcessor::spliceLength; ++k)
    {
        const auto* candidates = rows + (k & 3) * rowLength + first + (k >> 2);

        for (int r = 0; r < registersPerGroup; ++r)
        {
            const auto candidate = loadLanes (candidates + 4 * r);
            sums[r] += candidate * factor (candidate, k);
        }
    }

    for (int r = 0; r < registersPerGroup; ++r)
        storeLanes (result + 4 * r, sums[r]);
}

/** correlation = crossProduct / norm with norm = sqrt (tailEnergy * candidateEnergy), or 0 when
    norm is 1e-6 or less; in place over crossProducts, for a multiple of four trials. */
void correlate (float tailEnergy, const float* candidateEnergy, float* crossProducts, int count)
{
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
    // Where the grain would have ended without drift.
    const auto wholePhase = (int) grain.phase;
    const auto end = reverse ? (2 * captureLength - wholePhase + grain.startPosition) % captureLength
                             : (wholePhase + grain.startPosition) % captureLength;

    // The last samples it played, in playing order.
    for (int k = 0; k < spliceLength; ++k)
    {
        const auto index = reverse ? (end + spliceLength - k + captureLength) % captureLength
                                   : (end - spliceLength + k + captureLength) % captureLength;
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

void AmbertideAudioProcessor::gatherSpliceCandidates (int nominalStart, int quarterGrain, int numChannels, bool reverse)
{
    const auto trials = spliceTrialCount (quarterGrain);
    const auto count = 4 * (trials - 1) + spliceLength;

    // Candidate j is the ring position j past the first trial start (forward), or j before
    // the last trial start (reversed), taken into the ring.
    const auto firstTrialStart = nominalStart - quarterGrain;
    auto position = reverse ? firstTrialStart + 4 * (trials - 1) : firstTrialStart;
    position = (position % captureLength + captureLength) % captureLength;
    const auto step = reverse ? -1 : 1;

    // The channel average, as channelAverage() forms it. Dividing by a power of two and
    // multiplying by its reciprocal give the same float, so the common counts skip the division.
    const auto* const* ring = captureBuffer.getArrayOfReadPointers();
    const auto divisor = (float) numChannels;
    const auto multiply = numChannels > 0 && juce::isPowerOfTwo (numChannels);
    const auto reciprocal = 1.0f / divisor;

    for (int j = 0; j < count; ++j)
    {
        auto sum = 0.0f;
        for (int channel = 0; channel < numChannels; ++channel)
            sum += ring[channel][position];

        spliceRows[(size_t) ((j & 3) * spliceRowLength + (j >> 2))] = multiply ? sum * reciprocal : sum / divisor;
        position += step;
        if (position == captureLength)
            position = 0;
        else if (position < 0)
            position = captureLength - 1;
    }

    for (int first = 0; first < trials; first += spliceLanes)
        sumProducts (spliceRows.data(), spliceRowLength, first,
                     [] (FourLanes candidate, int) { return candidate; },
                     spliceCandidateEnergy.data() + first);

    spliceCandidatesValid = true;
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

    auto tailEnergy = 0.0f;
    for (auto sample : spliceTail)
        tailEnergy += sample * sample;

    prepareSpliceCandidates (nominalStart, numChannels, reverse);

    // Every trial's correlation, a group of lanes at a time.
    const auto* tail = spliceTail.data();

    for (int first = 0; first < trials; first += spliceLanes)
        sumProducts (spliceRows.data(), spliceRowLength, first,
                     [tail] (FourLanes, int k) { return broadcast (tail[k]); },
                     spliceCorrelation.data() + first);

    correlate (tailEnergy, spliceCandidateEnergy.data(), spliceCorrelation.data(),
               (trials + spliceLanes - 1) / spliceLanes * spliceLanes);

    // Earliest offset first; a later trial has to beat the best so far.
    auto best = -1.0f;
    auto bestOffset = 0;

    for (int trial = 0; trial < trials; ++trial)
    {
        const auto correlation = spliceCorrelation[(size_t) (reverse ? trials - 1 - trial : trial)];

        if (correlation > best)
        {
            best = correlation;
            bestOffset = -quarterGrain + 4 * trial;
        }
    }

    return bestOffset;
}
