// Opening an audio file for the renderer without trusting its header.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

namespace renderinput
{
/** The stream a reader reads from, watched: it notes reads that came back short (the file
    ends before what the header promised), and it ends at once when a stop is requested, so
    that nothing reading it can keep the program busy after Ctrl-C. */
class WatchedInputStream final : public juce::InputStream
{
public:
    WatchedInputStream (std::unique_ptr<juce::InputStream> source, const std::atomic<bool>* stopRequested);

    bool stopped() const;
    bool cameShortSinceLastCheck();

    int read (void* destination, int maxBytes) override;
    bool isExhausted() override;
    bool setPosition (juce::int64 position) override;
    juce::int64 getPosition() override { return source->getPosition(); }
    juce::int64 getTotalLength() override { return source->getTotalLength(); }

private:
    std::unique_ptr<juce::InputStream> source;
    const std::atomic<bool>* stopRequested;
    bool shortRead = false;
};

/** An opened input: a reader limited to the frames the file really holds, or the reason
    it cannot be used (a phrase that follows "the input 'NAME' ", e.g. "is not a WAV or AIFF file"). */
struct AudioInput
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    WatchedInputStream* stream = nullptr; // owned by the reader
    juce::int64 framesClaimed = 0;        // what the header says
    juce::int64 framesPresent = 0;        // what the file holds in full; render these
    juce::String problem;

    bool usable() const { return problem.isEmpty(); }
};

/** Reads the header, refuses what this program cannot read (naming it), and finds how many
    whole frames the data really holds. Bounded in time and memory by the stream's size. */
AudioInput openAudioInput (std::unique_ptr<juce::InputStream> stream, const std::atomic<bool>* stopRequested = nullptr);

/** The sample formats read, for messages. */
inline constexpr const char* readableFormats = "it reads 8, 16, 24 and 32-bit integer and 32-bit float";
} // namespace renderinput
