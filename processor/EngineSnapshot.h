#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace ambertide
{

//==============================================================================
/** What the engine was doing at the end of its latest block, for the editor to draw. */
struct EngineSnapshot
{
    static constexpr int maxGrains = 32;

    struct GrainView
    {
        int position = 0;     // ring index the grain reads now
        float weight = 0.0f;  // its window's value there, 0 to 1
        bool reverse = false; // reading backwards
        int slot = 0;         // which of the cloud's voices
    };

    std::uint32_t blockCount = 0; // blocks processed while watched; wraps
    bool frozen = false;
    bool automatic = false;       // Threshold mode: the input level decides the freeze
    float fadeGain = 0.0f;        // the grain cloud's share of the output, 0 to 1
    float inputLevelDb = -120.0f;
    float thresholdDb = -40.0f;
    int writePosition = 0;
    int capturedLength = 0;       // samples the grains can read, from index 0 up to the ring's length
    int numGrains = 0;
    std::array<GrainView, maxGrains> grains {};
};

//==============================================================================
/** Hands snapshots from the audio thread to the message thread without locks: three
    slots, one being written, one being read and one holding the latest finished, whose
    index moves between the two sides by an atomic exchange. Neither side ever waits. */
class SnapshotExchange
{
public:
    /** Audio thread: the slot to fill before publish(). */
    EngineSnapshot& back() noexcept { return slots[(size_t) writeSlot]; }

    /** Audio thread: makes the filled slot the latest. */
    void publish() noexcept
    {
        writeSlot = latest.exchange (writeSlot | freshBit, std::memory_order_acq_rel) & slotMask;
    }

    /** Message thread: takes the latest snapshot if one arrived since the last call. */
    bool fetch() noexcept
    {
        if ((latest.load (std::memory_order_relaxed) & freshBit) == 0)
            return false;

        readSlot = latest.exchange (readSlot, std::memory_order_acq_rel) & slotMask;
        return true;
    }

    /** Message thread: the snapshot taken by the latest successful fetch(). */
    const EngineSnapshot& current() const noexcept { return slots[(size_t) readSlot]; }

private:
    static constexpr int slotMask = 3;
    static constexpr int freshBit = 4;

    std::array<EngineSnapshot, 3> slots {};
    int writeSlot = 0;
    std::atomic<int> latest { 1 };
    int readSlot = 2;
};

//==============================================================================
/** The capture ring in brief: the lowest and highest sample (over all channels) of each
    of a few hundred equal stretches of it. Written by the audio thread as it captures,
    read at any time by the message thread; a bucket read while it changes may mix old
    and new, which only shows for one frame. */
class RingOverview
{
public:
    static constexpr int numBuckets = 512;

    RingOverview (int ringLengthToUse) : ringLength (ringLengthToUse),
                                         bucketLength ((ringLengthToUse + numBuckets - 1) / numBuckets) {}

    int getBucketLength() const noexcept { return bucketLength; }

    float minimum (int bucket) const noexcept { return lows[(size_t) bucket].load (std::memory_order_relaxed); }
    float maximum (int bucket) const noexcept { return highs[(size_t) bucket].load (std::memory_order_relaxed); }

    void clear() noexcept;

    /** Audio thread: count samples were written to the ring from start on (wrapping).
        A bucket written from its first sample forgets what it held before. */
    void noteWritten (const float* const* ring, int numChannels, int start, int count) noexcept;

    /** Audio thread: recomputes one bucket from the ring. */
    void rebuildBucket (const float* const* ring, int numChannels, int bucket, int writePosition) noexcept;

private:
    void updateBucket (const float* const* ring, int numChannels, int start, int count, bool replace) noexcept;

    const int ringLength;
    const int bucketLength;
    std::array<std::atomic<float>, numBuckets> lows {};
    std::array<std::atomic<float>, numBuckets> highs {};
};

//==============================================================================
/** The engine's side of the live view: the overview, the exchange, and whether anyone
    is watching. Unwatched, the engine skips all of it but one atomic load per block. */
class EngineView
{
public:
    explicit EngineView (int ringLength) : overview (ringLength) {}

    /** Held by an editor while it shows the view. */
    struct Watch
    {
        explicit Watch (EngineView& v) : view (v) { view.watchers.fetch_add (1, std::memory_order_relaxed); }
        ~Watch() { view.watchers.fetch_sub (1, std::memory_order_relaxed); }

        Watch (const Watch&) = delete;
        Watch& operator= (const Watch&) = delete;

        EngineView& view;
    };

    bool isWatched() const noexcept { return watchers.load (std::memory_order_relaxed) > 0; }

    RingOverview overview;
    SnapshotExchange exchange;

    // Audio thread only.
    bool following = false;       // the overview is updated as capture writes
    bool overviewCurrent = false; // and every bucket has been rebuilt since it began to
    int nextBucketToRebuild = 0;
    std::uint32_t blockCount = 0;

private:
    std::atomic<int> watchers { 0 };
};

} // namespace ambertide
