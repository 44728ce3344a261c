#include "RenderInput.h"

#include <utility>

namespace renderinput
{
//==============================================================================
WatchedInputStream::WatchedInputStream (std::unique_ptr<juce::InputStream> sourceToUse, const std::atomic<bool>* stop)
    : source (std::move (sourceToUse)), stopRequested (stop)
{
}

bool WatchedInputStream::stopped() const
{
    return stopRequested != nullptr && stopRequested->load();
}

bool WatchedInputStream::cameShortSinceLastCheck()
{
    return std::exchange (shortRead, false);
}

int WatchedInputStream::read (void* destination, int maxBytes)
{
    const auto got = stopped() ? 0 : juce::jmax (0, source->read (destination, maxBytes));

    if (got < maxBytes)
        shortRead = true;

    return got;
}

bool WatchedInputStream::isExhausted()
{
    return stopped() || source->isExhausted();
}

bool WatchedInputStream::setPosition (juce::int64 position)
{
    return ! stopped() && source->setPosition (position);
}

//==============================================================================
namespace
{
constexpr int fourCC (const char* name) { return (int) juce::ByteOrder::littleEndianInt (name); }

/** What a header says about its samples, read on our own so that what is refused can be
    named precisely, and so that the framework's reader only sees formats it reads right. */
struct HeaderFacts
{
    juce::String container;    // "WAV" or "AIFF"; empty when the file is neither
    bool hasFormat = false;    // a WAV "fmt " or AIFF "COMM" chunk was found
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
    unsigned bytesPerFrame = 0; // as the WAV header states it; 0 when not stated
    bool isFloat = false;
    juce::String otherEncoding; // a sample encoding other than plain integer or float, by name

    bool isReadable() const
    {
        if (otherEncoding.isNotEmpty())
            return false;

        if (bytesPerFrame != 0 && bytesPerFrame != channels * bitsPerSample / 8)
            return false;

        if (isFloat)
            return bitsPerSample == 32;

        return bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32;
    }

    juce::String describeSamples() const
    {
        if (otherEncoding.isNotEmpty())
            return otherEncoding;

        auto text = juce::String (bitsPerSample) + "-bit " + (isFloat ? "float" : "integer");

        if (bytesPerFrame != 0 && channels != 0 && bytesPerFrame != channels * bitsPerSample / 8)
        {
            if (bytesPerFrame % channels == 0)
                text << " in " << (int) (8 * bytesPerFrame / channels) << "-bit containers";
            else
                text << " in frames of " << (int) bytesPerFrame << " bytes";
        }

        return text;
    }
};

juce::String nameOfWavFormatCode (juce::uint32 code)
{
    switch (code)
    {
        case 0x0002: return "Microsoft ADPCM";
        case 0x0006: return "A-law";
        case 0x0007: return "mu-law";
        case 0x0011: return "IMA ADPCM";
        case 0x0031: return "GSM 6.10";
        case 0x0050: return "MPEG audio";
        case 0x0055: return "MP3";
        default: break;
    }

    if (code >= 0x674f && code <= 0x6771)
        return "Ogg Vorbis";

    return "format code 0x" + juce::String::toHexString ((juce::int64) code).paddedLeft ('0', 4);
}

HeaderFacts readWavFormat (juce::InputStream& in, juce::uint32 length)
{
    HeaderFacts facts;
    facts.container = "WAV";
    facts.hasFormat = length >= 16;

    auto code = (juce::uint32) (juce::uint16) in.readShort();
    facts.channels = (juce::uint16) in.readShort();
    in.skipNextBytes (8); // sample rate, bytes per second
    facts.bytesPerFrame = (juce::uint16) in.readShort();
    facts.bitsPerSample = (juce::uint16) in.readShort();

    if (code == 0xfffe) // WAVE_FORMAT_EXTENSIBLE: the real code starts the sub-format's GUID
    {
        if (length < 40)
        {
            facts.otherEncoding = "an extensible format whose description is cut short";
            return facts;
        }

        in.skipNextBytes (8); // extra size, valid bits, channel mask
        code = (juce::uint32) in.readInt();
    }

    if (code == 3)
        facts.isFloat = true;
    else if (code != 1)
        facts.otherEncoding = nameOfWavFormatCode (code);

    return facts;
}

HeaderFacts readAiffFormat (juce::InputStream& in, juce::uint32 length, bool isAifc)
{
    HeaderFacts facts;
    facts.container = "AIFF";
    facts.hasFormat = length >= 18;
    facts.channels = (juce::uint16) in.readShortBigEndian();
    in.skipNextBytes (4); // frame count
    facts.bitsPerSample = (juce::uint16) in.readShortBigEndian();
    in.skipNextBytes (10); // sample rate

    if (! isAifc || length <= 18)
        return facts;

    const auto compression = in.readInt();

    if (compression == fourCC ("NONE") || compression == fourCC ("twos") || compression == fourCC ("sowt"))
        return facts;

    if (compression == fourCC ("fl32") || compression == fourCC ("FL32"))
        facts.isFloat = true;
    else if (compression == fourCC ("fl64") || compression == fourCC ("FL64"))
        facts.otherEncoding = "64-bit float";
    else if (compression == fourCC ("ulaw") || compression == fourCC ("ULAW"))
        facts.otherEncoding = "mu-law";
    else if (compression == fourCC ("alaw") || compression == fourCC ("ALAW"))
        facts.otherEncoding = "A-law";
    else if (compression == fourCC ("ima4"))
        facts.otherEncoding = "IMA ADPCM";
    else
    {
        char name[5] {};
        for (int i = 0; i < 4; ++i)
            name[i] = (char) juce::jlimit (32, 126, (compression >> (8 * i)) & 0xff);
        facts.otherEncoding = "compression '" + juce::String (name) + "'";
    }

    return facts;
}

/** Walks the chunks up to the one that describes the samples. Every step moves forward
    and stops at the end of the stream, so a damaged header cannot keep it going. */
HeaderFacts readHeaderFacts (juce::InputStream& in)
{
    const auto first = in.readInt();
    in.readInt(); // the container's size, not needed here
    const auto form = in.readInt();

    const auto isWav = (first == fourCC ("RIFF") || first == fourCC ("RF64")) && form == fourCC ("WAVE");
    const auto isAiff = first == fourCC ("FORM") && (form == fourCC ("AIFF") || form == fourCC ("AIFC"));

    if (! isWav && ! isAiff)
        return {};

    while (! in.isExhausted())
    {
        const auto type = in.readInt();
        const auto length = (juce::uint32) (isWav ? in.readInt() : in.readIntBigEndian());
        const auto start = in.getPosition();

        if (isWav && type == fourCC ("fmt "))
            return readWavFormat (in, length);

        if (isAiff && type == fourCC ("COMM"))
            return readAiffFormat (in, length, form == fourCC ("AIFC"));

        const auto next = start + (juce::int64) length;
        if (! in.setPosition (next + (next & 1)))
            break;
    }

    HeaderFacts facts;
    facts.container = isWav ? "WAV" : "AIFF";
    return facts;
}

juce::String isAContainer (const juce::String& container)
{
    return container == "AIFF" ? "is an AIFF" : "is a WAV";
}

/** True when the frame at this index can be read in full from the stream. */
bool frameIsWhole (AudioInput& input, juce::int64 frame)
{
    int samples[2] {};
    int* channels[] { samples, samples + 1 };

    input.stream->cameShortSinceLastCheck();
    input.reader->read (channels, (int) input.reader->numChannels, frame, 1, false);
    return ! input.stream->cameShortSinceLastCheck();
}

/** The number of whole frames the data holds, up to what the header claims. A frame is whole
    when all its bytes are in the file; wholeness only ends once, so a binary search finds it.
    No file holds more frames than bytes, which keeps the positions probed far from overflow. */
juce::int64 countWholeFrames (AudioInput& input)
{
    const auto streamLength = input.stream->getTotalLength();
    const auto limit = streamLength >= 0 ? juce::jmin (input.framesClaimed, streamLength) : input.framesClaimed;

    if (limit <= 0)
        return 0;

    if (frameIsWhole (input, limit - 1))
        return limit;

    juce::int64 whole = 0, firstBroken = limit - 1;

    while (whole < firstBroken)
    {
        const auto middle = whole + (firstBroken - whole) / 2;

        if (frameIsWhole (input, middle))
            whole = middle + 1;
        else
            firstBroken = middle;
    }

    return whole;
}
} // namespace

//==============================================================================
AudioInput openAudioInput (std::unique_ptr<juce::InputStream> source, const std::atomic<bool>* stopRequested)
{
    AudioInput input;
    auto stream = std::make_unique<WatchedInputStream> (std::move (source), stopRequested);
    const auto facts = readHeaderFacts (*stream);

    auto refuse = [&input] (const juce::String& why)
    {
        input.problem = why;
        input.reader.reset();
        input.stream = nullptr;
        return std::move (input);
    };

    const juce::String interrupted = "was not read to the end (interrupted)";

    if (stream->stopped())
        return refuse (interrupted);

    const auto& container = facts.container;

    if (container.isEmpty())
        return refuse ("is not a WAV or AIFF file");
    if (! facts.hasFormat)
        return refuse (isAContainer (container)
                       + " file without a complete description of its samples (damaged or cut short)");
    if (facts.channels == 0)
        return refuse (isAContainer (container) + " file with no channels");
    if (facts.channels > 2)
        return refuse ("has " + juce::String (facts.channels) + " channels; only mono and stereo are supported");
    if (! facts.isReadable())
        return refuse (isAContainer (container)
                       + " in a sample format this program does not read (" + facts.describeSamples() + "; "
                       + readableFormats + ")");

    std::unique_ptr<juce::AudioFormat> format;
    if (container == "WAV")
        format = std::make_unique<juce::WavAudioFormat>();
    else
        format = std::make_unique<juce::AiffAudioFormat>();

    stream->setPosition (0);
    input.reader.reset (format->createReaderFor (stream.get(), false));

    if (input.reader == nullptr)
        return refuse (stream->stopped() ? interrupted : isAContainer (container) + " file whose header is damaged");

    input.stream = stream.release(); // the reader owns it now

    if (input.stream->stopped())
        return refuse (interrupted);

    // The framework's reader must see what we saw: a header describing its samples twice,
    // differently, is damaged, whichever description one believes.
    if (input.reader->numChannels != facts.channels || input.reader->bitsPerSample != facts.bitsPerSample
        || input.reader->usesFloatingPointData != facts.isFloat)
        return refuse (isAContainer (container)
                       + " file whose header is damaged (its samples are described inconsistently)");

    input.framesClaimed = input.reader->lengthInSamples;

    if (input.framesClaimed > 0)
        input.framesPresent = countWholeFrames (input);

    if (input.stream->stopped())
        return refuse (interrupted);

    if (input.framesPresent <= 0)
        return refuse ("holds no audio"
                       + (input.framesClaimed > 0 ? " (its header claims " + juce::String (input.framesClaimed) + " frames)"
                                                  : juce::String()));

    return input;
}
} // namespace renderinput
