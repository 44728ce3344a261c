// Fuzz target for the renderer's input readers: its own header checks and, behind them, the
// framework's WAV and AIFF readers, fed arbitrary bytes. Every input must end quickly, in
// bounded memory, without a sanitizer report. See CMakeLists.txt beside this for how to run it.
//
// Built with clang it is a libFuzzer target. Built with another compiler it has its own main: a
// seeded mutation loop over the files in the folders it is given, taking the same
// -max_total_time=SECONDS, -runs=N and -seed=N options.
#include "RenderInput.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

namespace
{
/** Reads frames of what the reader offers, a block at a time. */
void readThrough (juce::AudioFormatReader& reader, juce::int64 frames, int blockSize = 1024)
{
    juce::AudioBuffer<float> buffer ((int) reader.numChannels, blockSize);

    for (juce::int64 position = 0; position < frames; position += buffer.getNumSamples())
    {
        const auto count = (int) juce::jmin ((juce::int64) buffer.getNumSamples(), frames - position);
        reader.read (&buffer, 0, count, position, true, true);
    }
}

void readDirectly (juce::AudioFormat&& format, const uint8_t* data, size_t size)
{
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (data, size, false), true));

    // A bad header can claim any number of channels and frames: read a bounded share.
    if (reader == nullptr || reader->numChannels > 4096)
        return;

    if (reader->numChannels <= 8)
        readThrough (*reader, juce::jmin (reader->lengthInSamples, (juce::int64) 8192));
    else
        readThrough (*reader, juce::jmin (reader->lengthInSamples, (juce::int64) 64), 16);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The renderer's way in: what it accepts is read to the end.
    auto input = renderinput::openAudioInput (std::make_unique<juce::MemoryInputStream> (data, size, false));
    if (input.usable())
        readThrough (*input.reader, input.framesPresent);

    // The framework's readers as any other caller meets them, without our checks in front.
    readDirectly (juce::WavAudioFormat(), data, size);
    readDirectly (juce::AiffAudioFormat(), data, size);
    return 0;
}

#if ! AMBERTIDE_WITH_LIBFUZZER
namespace
{
using Bytes = std::vector<uint8_t>;

/** One random change of the kind that breaks headers: a bit, a byte, a size field, a cut. */
void mutate (Bytes& bytes, std::mt19937_64& random)
{
    auto pick = [&random] (size_t limit) { return limit == 0 ? size_t { 0 } : (size_t) (random() % limit); };
    constexpr uint32_t interesting[] { 0, 1, 2, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff,
                                       0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff };

    switch (pick (6))
    {
        case 0:
            if (! bytes.empty())
                bytes[pick (bytes.size())] ^= (uint8_t) (1u << pick (8));
            break;
        case 1:
            if (! bytes.empty())
                bytes[pick (bytes.size())] = (uint8_t) (pick (2) == 0 ? random() : interesting[pick (6)]);
            break;
        case 2:
            if (bytes.size() >= 4)
            {
                const auto value = interesting[pick (std::size (interesting))];
                const auto at = pick (bytes.size() - 3);
                const auto bigEndian = pick (2) == 0;
                for (size_t i = 0; i < 4; ++i)
                    bytes[at + i] = (uint8_t) (value >> (8 * (bigEndian ? 3 - i : i)));
            }
            break;
        case 3:
            bytes.resize (pick (bytes.size() + 1));
            break;
        case 4:
            if (! bytes.empty() && bytes.size() < 65536)
            {
                const auto from = pick (bytes.size());
                const auto length = 1 + pick (juce::jmin ((size_t) 64, bytes.size() - from));
                const Bytes slice (bytes.begin() + (long) from, bytes.begin() + (long) (from + length));
                bytes.insert (bytes.begin() + (long) pick (bytes.size() + 1), slice.begin(), slice.end());
            }
            break;
        default:
            if (! bytes.empty())
            {
                const auto from = pick (bytes.size());
                const auto length = 1 + pick (juce::jmin ((size_t) 64, bytes.size() - from));
                bytes.erase (bytes.begin() + (long) from, bytes.begin() + (long) (from + length));
            }
            break;
    }
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 30.0;
    bool timeGiven = false;
    juce::int64 runs = -1; // no limit but the time
    uint64_t seed = 1;
    std::vector<Bytes> seeds;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String argument (argv[i]);

        if (argument.startsWith ("-max_total_time="))
        {
            seconds = argument.fromFirstOccurrenceOf ("=", false, false).getDoubleValue();
            timeGiven = true;
        }
        else if (argument.startsWith ("-runs="))
            runs = argument.fromFirstOccurrenceOf ("=", false, false).getLargeIntValue();
        else if (argument.startsWith ("-seed="))
            seed = (uint64_t) argument.fromFirstOccurrenceOf ("=", false, false).getLargeIntValue();
        else if (! argument.startsWith ("-")) // libFuzzer's other options don't apply here
            for (const auto& entry : juce::RangedDirectoryIterator (juce::File (argument), false))
            {
                juce::MemoryBlock block;
                entry.getFile().loadFileAsData (block);
                seeds.emplace_back (static_cast<const uint8_t*> (block.getData()),
                                    static_cast<const uint8_t*> (block.getData()) + block.getSize());
            }
    }

    if (seeds.empty())
        seeds.emplace_back();

    // A number of runs alone, as libFuzzer takes it: no time limit.
    if (runs >= 0 && ! timeGiven)
        seconds = std::numeric_limits<double>::infinity();

    std::mt19937_64 random (seed);
    const auto start = std::chrono::steady_clock::now();
    juce::int64 cases = 0;

    while (cases != runs && std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count() < seconds)
    {
        auto bytes = seeds[random() % seeds.size()];
        for (auto changes = 1 + random() % 8; changes > 0; --changes)
            mutate (bytes, random);

        LLVMFuzzerTestOneInput (bytes.data(), bytes.size());
        ++cases;
    }

    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    std::printf ("input fuzzer: %lld cases from %d seed files in %.0f s, seed %llu, no fault\n",
                 (long long) cases, (int) seeds.size(), elapsed, (unsigned long long) seed);
    return 0;
}
#endif
