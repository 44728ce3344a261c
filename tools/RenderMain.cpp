// ambertide-render: runs an audio file (or a built-in phrase) through Ambertide's
// processor, exactly as a host would, and writes the result to a WAV file.
#include "PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
constexpr const char* programName = "ambertide-render";

constexpr const char* helpText = R"(Usage: ambertide-render [options] INPUT -o OUTPUT.wav
       ambertide-render [options] [--demo] [-o OUTPUT.wav]

Renders INPUT (WAV or AIFF, mono or stereo, any sample rate) through Ambertide
and writes a 32-bit float WAV with the same sample rate and channels. With
--demo, or without an input, it renders a built-in 12-second phrase that
freezes at 4 s and lets go at 8 s (default output: ambertide-demo.wav).

Options:
  -o, --output FILE      where to write the result (replaced only once complete)
  --set ID=VALUE         set a parameter before the start, as a plain value in
                         its own units (for example MIX=50, GRAIN_SIZE=250,
                         FREEZE=1, LFO_SHAPE=2); IDs are case-sensitive
  --at SECONDS ID=VALUE  change a parameter at that time (for example
                         --at 2.5 FREEZE=1); exact to the sample
  --block-size N         samples per processing block, 1 to 65536 (default 512)
  --seed N               seed the grain cloud's random choices: the same seed
                         gives the same output, bit for bit
  --tail SECONDS         render this much silence after the input, so that the
                         cloud can play out (default 0)
  --demo                 render the built-in phrase instead of an input file
  -h, --help             show this text

Parameters: FREEZE (0/1), THRESHOLD (-60..0 dB), MODE (0 Manual, 1 Threshold),
DRIFT (0..100 %), MIX (0..100 %), GRAIN_SIZE (50..1000 ms), GRAIN_COUNT (2..32),
LFO_RATE (0.01..10 Hz), LFO_DEPTH (0..100 %), LFO_SHAPE (0 Sine, 1 Triangle,
2 Random), REVERSE (0/1), DETUNE (0..50 cents). Values outside a range are
clamped as a host would, with a warning; values fall on the parameter's steps.

Exit status: 0 done, 1 input or output file problem, 2 bad command line.
)";

enum ExitCode
{
    done = 0,
    fileProblem = 1,
    badCommandLine = 2,
    interrupted = 130
};

/** A failure that ends the program with a one-line message. */
struct Failure
{
    ExitCode code;
    juce::String message;
};

[[noreturn]] void fail (ExitCode code, const juce::String& message)
{
    throw Failure { code, message };
}

void warn (const juce::String& message)
{
    std::fprintf (stderr, "%s: warning: %s\n", programName, message.toRawUTF8());
}

std::atomic<bool> stopRequested { false };

extern "C" void requestStop (int) { stopRequested = true; }

//==============================================================================
struct ParameterChange
{
    juce::String id;
    double value = 0.0;
    juce::String asWritten; // ID=VALUE, for messages
};

struct TimedChange
{
    double seconds = 0.0;
    ParameterChange change;
};

struct Options
{
    juce::String inputPath, outputPath;
    bool demo = false;
    std::vector<ParameterChange> settings;
    std::vector<TimedChange> timedChanges;
    int blockSize = 512;
    std::optional<juce::int64> seed;
    double tailSeconds = 0.0;
};

/** A whole argument as a finite number, or nothing. */
std::optional<double> parseNumber (const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return {};

    const auto utf8 = trimmed.toStdString();
    char* end = nullptr;
    const auto value = std::strtod (utf8.c_str(), &end);

    if (end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
        return {};

    return value;
}

ParameterChange parseChange (const juce::String& text)
{
    if (! text.containsChar ('='))
        fail (badCommandLine, "expected ID=VALUE, got '" + text + "'");

    const auto id = text.upToFirstOccurrenceOf ("=", false, false);
    const auto valueText = text.fromFirstOccurrenceOf ("=", false, false);
    const auto value = parseNumber (valueText);

    if (! value)
        fail (badCommandLine, "the value of " + id + " is not a number: '" + valueText + "'");

    return { id, *value, text };
}

Options parseCommandLine (int argc, char** argv)
{
    Options options;
    std::vector<juce::String> positional;

    auto needsValue = [&] (int& i, const juce::String& option) -> juce::String
    {
        if (i + 1 >= argc)
            fail (badCommandLine, option + " needs a value");
        return juce::String::fromUTF8 (argv[++i]);
    };

    for (int i = 1; i < argc; ++i)
    {
        const auto arg = juce::String::fromUTF8 (argv[i]);

        if (arg == "-h" || arg == "--help")
        {
            std::fputs (helpText, stdout);
            std::exit (done);
        }
        else if (arg == "-o" || arg == "--output")
        {
            options.outputPath = needsValue (i, arg);
        }
        else if (arg == "--set")
        {
            options.settings.push_back (parseChange (needsValue (i, arg)));
        }
        else if (arg == "--at")
        {
            const auto timeText = needsValue (i, arg);
            const auto seconds = parseNumber (timeText);
            if (! seconds || *seconds < 0.0)
                fail (badCommandLine, "--at needs a time in seconds, 0 or more, got '" + timeText + "'");
            options.timedChanges.push_back ({ *seconds, parseChange (needsValue (i, arg)) });
        }
        else if (arg == "--block-size")
        {
            const auto text = needsValue (i, arg);
            const auto value = parseNumber (text);
            if (! value || ! juce::exactlyEqual (*value, std::floor (*value)) || *value < 1.0 || *value > 65536.0)
                fail (badCommandLine, "--block-size needs a whole number from 1 to 65536, got '" + text + "'");
            options.blockSize = (int) *value;
        }
        else if (arg == "--seed")
        {
            const auto text = needsValue (i, arg).trim();
            if (! text.containsOnly ("-0123456789") || text.isEmpty() || text.length() > 19)
                fail (badCommandLine, "--seed needs a whole number, got '" + text + "'");
            options.seed = text.getLargeIntValue();
        }
        else if (arg == "--tail")
        {
            const auto text = needsValue (i, arg);
            const auto value = parseNumber (text);
            if (! value || *value < 0.0 || *value > 3600.0)
                fail (badCommandLine, "--tail needs a time in seconds from 0 to 3600, got '" + text + "'");
            options.tailSeconds = *value;
        }
        else if (arg == "--demo")
        {
            options.demo = true;
        }
        else if (arg.startsWith ("-") && arg != "-")
        {
            fail (badCommandLine, "unknown option '" + arg + "' (see --help)");
        }
        else
        {
            positional.push_back (arg);
        }
    }

    if (positional.size() > 1)
        fail (badCommandLine, "more than one input file given (the output goes after -o)");

    if (! positional.empty())
    {
        if (options.demo)
            fail (badCommandLine, "give either --demo or an input file, not both");
        options.inputPath = positional.front();
    }
    else
    {
        options.demo = true;
    }

    if (options.outputPath.isEmpty())
    {
        if (! options.demo)
            fail (badCommandLine, "no output file given (-o OUTPUT.wav)");
        options.outputPath = "ambertide-demo.wav";
    }

    return options;
}

//==============================================================================
/** The audio to render: an input file's reader, or the built-in phrase. */
struct Source
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::AudioBuffer<float> phrase;
    double sampleRate = 48000.0;
    int numChannels = 2;
    juce::int64 length = 0;
    juce::String description;

    void read (juce::AudioBuffer<float>& destination, juce::int64 start, int numSamples) const
    {
        destination.clear();
        const auto available = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, length - start);

        if (available <= 0)
            return;

        if (reader != nullptr)
        {
            if (! reader->read (&destination, 0, available, start, true, true))
                fail (fileProblem, "reading " + description + " failed at sample " + juce::String (start));
        }
        else
        {
            for (int ch = 0; ch < numChannels; ++ch)
                destination.copyFrom (ch, 0, phrase, ch, (int) start, available);
        }
    }
};

Source openInput (const juce::String& path, juce::AudioFormatManager& formats)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);

    if (file.isDirectory())
        fail (fileProblem, "the input '" + path + "' is a folder, not an audio file");
    if (! file.existsAsFile())
        fail (fileProblem, "the input file '" + path + "' does not exist");

    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (stream->failedToOpen())
        fail (fileProblem, "cannot read the input file '" + path + "': " + stream->getStatus().getErrorMessage());

    Source source;
    source.reader.reset (formats.createReaderFor (std::move (stream)));

    if (source.reader == nullptr)
        fail (fileProblem, "the input '" + path + "' is not a WAV or AIFF file this program can read");

    source.sampleRate = source.reader->sampleRate;
    source.numChannels = (int) source.reader->numChannels;
    source.length = source.reader->lengthInSamples;
    source.description = "'" + path + "'";

    if (source.numChannels < 1 || source.numChannels > 2)
        fail (fileProblem, "the input '" + path + "' has " + juce::String (source.numChannels)
                               + " channels; only mono and stereo are supported");
    if (! (source.sampleRate >= 1.0 && source.sampleRate <= 1.0e6))
        fail (fileProblem, "the input '" + path + "' has an unusable sample rate ("
                               + juce::String (source.sampleRate) + " Hz)");
    if (source.length < 0)
        fail (fileProblem, "the input '" + path + "' reports no length");

    return source;
}

/** The demo: a plucked arpeggio over a soft pad, 12 seconds of stereo at 48 kHz. */
Source makeDemoPhrase()
{
    Source source;
    source.sampleRate = 48000.0;
    source.numChannels = 2;
    source.length = (juce::int64) (12.0 * source.sampleRate);
    source.description = "the demo phrase";
    source.phrase.setSize (2, (int) source.length);
    source.phrase.clear();

    const double notes[] { 220.0, 261.63, 329.63, 392.0, 440.0, 392.0, 329.63, 261.63 };
    const auto twoPi = juce::MathConstants<double>::twoPi;
    const auto noteLength = (int) (0.25 * source.sampleRate);

    for (int i = 0; i < (int) source.length; ++i)
    {
        const auto t = i / source.sampleRate;
        const auto note = (i / noteLength) % 8;
        const auto sinceOnset = (i % noteLength) / source.sampleRate;
        const auto pluck = std::exp (-6.0 * sinceOnset) * std::sin (twoPi * notes[note] * t);
        const auto pad = 0.12 * std::sin (twoPi * 110.0 * t) * (0.6 + 0.4 * std::sin (twoPi * 0.2 * t));

        source.phrase.setSample (0, i, (float) (0.35 * pluck + pad));
        source.phrase.setSample (1, i, (float) (0.35 * pluck * 0.8 + pad + 0.05 * std::sin (twoPi * notes[note] * 1.003 * t)));
    }

    return source;
}

//==============================================================================
/** Sets a parameter to a plain value the way a host does: through its normalised value,
    which clamps it to the range (with a warning here) and puts it on the parameter's steps. */
void applyChange (AmbertideAudioProcessor& processor, const ParameterChange& change)
{
    auto* parameter = processor.apvts.getParameter (change.id);

    if (parameter == nullptr)
        fail (badCommandLine, "unknown parameter ID '" + change.id + "' in '" + change.asWritten
                                  + "' (IDs are case-sensitive; see --help)");

    const auto& range = parameter->getNormalisableRange();
    const auto value = (float) change.value;

    if (value < range.start || value > range.end)
        warn (change.id + "=" + juce::String (change.value) + " is outside " + juce::String (range.start)
              + " to " + juce::String (range.end) + "; using " + juce::String (juce::jlimit (range.start, range.end, value)));

    parameter->setValueNotifyingHost (parameter->convertTo0to1 (juce::jlimit (range.start, range.end, value)));
}

/** Shows how far the render is, on a terminal only. */
struct Progress
{
    explicit Progress (juce::int64 totalSamples) : total (juce::jmax ((juce::int64) 1, totalSamples)), shown (isatty (STDERR_FILENO) != 0) {}

    void update (juce::int64 done)
    {
        if (! shown)
            return;

        const auto percent = (int) (100 * done / total);
        if (percent == lastPercent)
            return;

        lastPercent = percent;
        const auto filled = percent / 4;
        std::fprintf (stderr, "\r[%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(),
                      std::string ((size_t) (25 - filled), '.').c_str(), percent);
        std::fflush (stderr);
    }

    void finish()
    {
        if (shown && lastPercent >= 0)
            std::fputs ("\n", stderr);
    }

    juce::int64 total;
    bool shown;
    int lastPercent = -1;
};

int run (const Options& options)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    auto source = options.demo ? makeDemoPhrase() : openInput (options.inputPath, formats);
    const auto rate = source.sampleRate;
    const auto channels = source.numChannels;

    // Timed changes, in time order (changes at the same time in the order given).
    struct Event
    {
        juce::int64 sample;
        ParameterChange change;
    };

    std::vector<ParameterChange> settings;
    std::vector<Event> events;

    if (options.demo)
    {
        const std::pair<const char*, double> demoSettings[] { { "DRIFT", 25.0 }, { "DETUNE", 8.0 },
                                                              { "GRAIN_COUNT", 12.0 }, { "LFO_DEPTH", 60.0 } };
        for (const auto& [id, value] : demoSettings)
            settings.push_back ({ id, value, juce::String (id) + "=" + juce::String (value) });

        events.push_back ({ (juce::int64) (4.0 * rate), { "FREEZE", 1.0, "FREEZE=1" } });
        events.push_back ({ (juce::int64) (8.0 * rate), { "FREEZE", 0.0, "FREEZE=0" } });
    }

    settings.insert (settings.end(), options.settings.begin(), options.settings.end());

    const auto tailSamples = (juce::int64) (options.tailSeconds * rate);
    const auto totalSamples = source.length + tailSamples;
    const auto inputSeconds = (double) source.length / rate;

    for (const auto& timed : options.timedChanges)
    {
        const auto sample = (juce::int64) std::floor (timed.seconds * rate);

        if (sample > totalSamples)
            fail (badCommandLine, "--at " + juce::String (timed.seconds) + " is beyond the end of " + source.description
                                      + " (" + juce::String (inputSeconds, 3) + " s"
                                      + (tailSamples > 0 ? " plus " + juce::String (options.tailSeconds) + " s of tail)" : ")"));
        events.push_back ({ sample, timed.change });
    }

    std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b) { return a.sample < b.sample; });

    // The processor, set up as a host would: layout, initial values, then prepare.
    AmbertideAudioProcessor processor;
    processor.setPlayConfigDetails (channels, channels, rate, options.blockSize);

    if (processor.getTotalNumInputChannels() != channels || processor.getTotalNumOutputChannels() != channels)
        fail (fileProblem, "the processor cannot take " + juce::String (channels) + " channels");

    for (const auto& change : settings)
        applyChange (processor, change);

    // Timed changes naming an unknown ID are refused now, before any output is made.
    for (const auto& event : events)
        if (processor.apvts.getParameter (event.change.id) == nullptr)
            fail (badCommandLine, "unknown parameter ID '" + event.change.id + "' in '" + event.change.asWritten
                                      + "' (IDs are case-sensitive; see --help)");

    if (options.seed)
        processor.setRandomSeed (*options.seed);

    processor.prepareToPlay (rate, options.blockSize);

    // The output goes to a temporary file beside the target, which replaces the target only when complete.
    const auto outputFile = juce::File::getCurrentWorkingDirectory().getChildFile (options.outputPath);

    if (outputFile.isDirectory())
        fail (fileProblem, "the output '" + options.outputPath + "' is a folder");
    if (! outputFile.getParentDirectory().isDirectory())
        fail (fileProblem, "cannot write '" + options.outputPath + "': the folder "
                               + outputFile.getParentDirectory().getFullPathName() + " does not exist");

    juce::TemporaryFile temporary (outputFile, juce::TemporaryFile::useHiddenFile);
    std::unique_ptr<juce::AudioFormatWriter> writer;
    {
        auto stream = temporary.getFile().createOutputStream();

        if (stream == nullptr || stream->failedToOpen())
            fail (fileProblem, "cannot write '" + options.outputPath + "'"
                                   + (stream != nullptr ? ": " + stream->getStatus().getErrorMessage() : juce::String()));

        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), rate, (unsigned int) channels, 32, {}, 0));

        if (writer == nullptr)
            fail (fileProblem, "cannot write a WAV file at " + juce::String (rate) + " Hz");

        stream.release(); // the writer owns it now
    }

    Progress progress (totalSamples);
    juce::AudioBuffer<float> buffer (channels, options.blockSize);
    juce::MidiBuffer midi;
    size_t nextEvent = 0;
    const auto startTime = juce::Time::getMillisecondCounterHiRes();

    for (juce::int64 position = 0; position < totalSamples;)
    {
        if (stopRequested)
            throw Failure { interrupted, "interrupted; nothing was written" };

        while (nextEvent < events.size() && events[nextEvent].sample <= position)
            applyChange (processor, events[nextEvent++].change);

        // Blocks end where a timed change is due, so that it takes effect on its own sample.
        auto blockEnd = juce::jmin (totalSamples, position + options.blockSize);
        if (nextEvent < events.size())
            blockEnd = juce::jmin (blockEnd, events[nextEvent].sample);

        const auto numSamples = (int) (blockEnd - position);
        buffer.setSize (channels, numSamples, false, false, true);
        source.read (buffer, position, numSamples);
        processor.processBlock (buffer, midi);

        if (! writer->writeFromAudioSampleBuffer (buffer, 0, numSamples))
            fail (fileProblem, "writing '" + options.outputPath + "' failed (disk full?)");

        position = blockEnd;
        progress.update (position);
    }

    progress.finish();
    processor.releaseResources();

    if (! writer->flush())
        fail (fileProblem, "writing '" + options.outputPath + "' failed (disk full?)");
    writer.reset(); // completes the header and closes the file

    if (! temporary.overwriteTargetFileWithTemporary())
        fail (fileProblem, "cannot move the finished file to '" + options.outputPath + "'");

    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - startTime) / 1000.0;
    const auto audioSeconds = (double) totalSamples / rate;
    std::printf ("%s: wrote %s (%.2f s, %d channel%s, %g Hz) in %.2f s, %.0fx realtime\n", programName,
                 outputFile.getFullPathName().toRawUTF8(), audioSeconds, channels, channels == 1 ? "" : "s",
                 rate, seconds, seconds > 0.0 ? audioSeconds / seconds : 0.0);
    return done;
}
} // namespace

int main (int argc, char** argv)
{
    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    try
    {
        const auto options = parseCommandLine (argc, argv);
        // The parameter tree starts a timer, which needs the message manager.
        juce::ScopedJuceInitialiser_GUI juce;
        return run (options);
    }
    catch (const Failure& failure)
    {
        std::fprintf (stderr, "%s: error: %s\n", programName, failure.message.toRawUTF8());
        return failure.code;
    }
}
