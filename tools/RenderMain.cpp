// ambertide-render: runs an audio file (or a built-in phrase) through Ambertide's
// processor, exactly as a host would, and writes the result to a WAV or AIFF file.
#include "PluginProcessor.h"
#include "RenderInput.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Put in front of every error and warning line, so a message read from a log still names the tool
// that wrote it.
constexpr const char* programName = "ambertide-render";

// Printed as it stands by -h or --help. The ranges and the exit codes it lists must be kept in
// step with the checks in parseCommandLine and the ExitCode values below.
constexpr const char* helpText = R"(Usage: ambertide-render [options] INPUT -o OUTPUT.wav
       ambertide-render [options] [--demo] [-o OUTPUT.wav]

Renders INPUT (WAV or AIFF, mono or stereo, any sample rate; 8, 16, 24 or 32-bit
integer or 32-bit float samples) through Ambertide and writes the result with the
same sample rate and channels: a 32-bit float WAV for a name ending in .wav, a
24-bit AIFF for .aif or .aiff. A file cut short is rendered as far as it goes,
with a warning. With --demo, or without an input, it renders a built-in
12-second phrase that freezes at 4 s and lets go at 8 s (default output:
ambertide-demo.wav).

Options:
  -o, --output FILE      where to write the result: a new or replaced file (only
                         once complete; never the input, never a read-only file),
                         or an existing device or pipe, written as WAV (so
                         /dev/null discards it); - writes a WAV to standard output
  --set ID=VALUE         set a parameter before the start, as a plain value in
                         its own units (for example MIX=50, GRAIN_SIZE=250,
                         FREEZE=1, LFO_SHAPE=2); IDs are case-sensitive
  --at SECONDS ID=VALUE  change a parameter at that time (for example
                         --at 2.5 FREEZE=1); exact to the sample
  --block-size N         samples per processing block, 1 to 65536 (default 512)
  --seed N               seed the grain cloud's random choices, 0 to
                         281474976710655 (2^48 - 1): the same seed gives the
                         same output, bit for bit
  --tail SECONDS         render this much silence after the input, so that the
                         cloud can play out (default 0)
  --demo                 render the built-in phrase instead of an input file
  -h, --help             show this text

Parameters: FREEZE (0/1), THRESHOLD (-60..0 dB), MODE (0 Manual, 1 Threshold),
DRIFT (0..100 %), MIX (0..100 %), GRAIN_SIZE (50..1000 ms), GRAIN_COUNT (2..32),
LFO_RATE (0.01..10 Hz), LFO_DEPTH (0..100 %), LFO_SHAPE (0 Sine, 1 Triangle,
2 Random), REVERSE (0/1), DETUNE (0..50 cents). Values outside a range are
clamped as a host would, with a warning; values fall on the parameter's steps.

Exit status: 0 done, 1 input or output file problem, 2 bad command line,
130 interrupted (nothing is left behind but a stream's partial output).
)";

// The numbers are the process's exit status, returned from main through Failure::code. 130 follows
// the shell convention of 128 plus the number of SIGINT.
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
    // Becomes main's return value, so it must be one of the statuses listed in the help text.
    ExitCode code;
    juce::String message;
};

// Every error path throws instead of exiting, so stack unwinding runs destructors on the way out.
// A half-written temporary output file is removed this way, and an owned descriptor is closed.
// Being [[noreturn]] also lets functions such as outputFormatFor end on a call to it without a
// return statement.
[[noreturn]] void fail (ExitCode code, const juce::String& message)
{
    throw Failure { code, message };
}

// Warnings go to standard error and do not stop the run, so they never mix with audio sent to
// standard output.
void warn (const juce::String& message)
{
    std::fprintf (stderr, "%s: warning: %s\n", programName, message.toRawUTF8());
}

// The only state shared with the signal handler. Each stage polls it: the render loop once per
// block, the writers after a failed call, openInput after reading the header.
std::atomic<bool> stopRequested { false };

// Only stores to a lock-free atomic flag, which keeps it within what a signal handler may do. All
// the cleanup happens later, in whichever stage notices the flag.
extern "C" void requestStop (int) { stopRequested = true; }

/** Ctrl-C, kill and a closed terminal all stop the program the same way: the current stage
    notices, and what it made is removed. No SA_RESTART, so that a wait (for a pipe's reader,
    say) is interrupted too. */
void installStopHandlers()
{
    // Zero-initialised, so no SA_RESTART or other flag is set unless it is written below.
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset (&action.sa_mask);
    action.sa_flags = 0;

    // All three signals share one handler, so a hang-up or a kill ends the run with status 130,
    // just as Ctrl-C does.
    for (const auto signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction (signal, &action, nullptr);
}

// The text after "interrupted; " says what the user is left with. It comes from the stage that
// noticed the stop, for example an Output's whatAnInterruptionLeaves.
[[noreturn]] void failInterrupted (const juce::String& whatIsLeft)
{
    throw Failure { interrupted, "interrupted; " + whatIsLeft };
}

//==============================================================================
struct ParameterChange
{
    // Compared case-sensitively with the processor's parameter IDs in applyChange and in run.
    juce::String id;
    double value = 0.0;
    // Kept as typed on the command line so that messages can quote it, for example "MIX=50".
    juce::String asWritten; // ID=VALUE, for messages
};

struct TimedChange
{
    // Checked against the render's length in run, then turned into a sample index by rounding
    // down.
    double seconds = 0.0;
    ParameterChange change;
};

enum class OutputFormat
{
    // Streamed outputs are always this format, because StreamedWav writes only 32-bit float WAV.
    wav,  // 32-bit float
    aiff  // 24-bit integer, the deepest the framework's AIFF writer offers
};

struct Options
{
    // inputPath stays empty in demo mode. outputPath may be "-" for standard output.
    juce::String inputPath, outputPath;
    OutputFormat outputFormat = OutputFormat::wav;
    bool demo = false;
    // Applied in command-line order before prepareToPlay, so a later --set of the same ID wins.
    std::vector<ParameterChange> settings;
    std::vector<TimedChange> timedChanges;
    int blockSize = 512;
    // When absent, setRandomSeed is never called on the processor.
    std::optional<juce::int64> seed;
    // Limited to 0..3600 by parseCommandLine, so tail samples stay small even at a 1 MHz rate.
    double tailSeconds = 0.0;
};

/** A whole argument as a whole number from min to max, or nothing: digits only, so that
    "1-2", "-", "3.0" or a number beyond the range are refused rather than read in part or wrapped. */
std::optional<juce::int64> parseWholeNumber (const juce::String& text, juce::int64 min, juce::int64 max)
{
    // Eighteen digits at most keeps getLargeIntValue far below the int64 limit, which has 19
    // digits. A minus sign is refused by the digit check, so min only matters above zero.
    if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
        return {};

    const auto value = text.getLargeIntValue();

    // For example, "65537" for --block-size parses cleanly but lies above the maximum of 65536, so
    // it is refused rather than clamped.
    if (value < min || value > max)
        return {};

    return value;
}

/** A whole argument as a finite number, or nothing. */
std::optional<double> parseNumber (const juce::String& text)
{
    // Spaces around the number are allowed, as in " 2.5 ", but nothing else may surround it.
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return {};

    const auto utf8 = trimmed.toStdString();
    char* end = nullptr;
    // strtod stops at the first character it cannot use, so end shows how much of the text was
    // taken.
    const auto value = std::strtod (utf8.c_str(), &end);

    // Refuses a partial parse such as "2.5s", where end stops before the "s". Also refuses "inf"
    // and "nan", which strtod accepts but std::isfinite rejects.
    if (end != utf8.c_str() + utf8.size() || ! std::isfinite (value))
        return {};

    return value;
}

ParameterChange parseChange (const juce::String& text)
{
    // This check runs before the split, because upToFirstOccurrenceOf would return the whole text
    // when no '=' is present.
    if (! text.containsChar ('='))
        fail (badCommandLine, "expected ID=VALUE, got '" + text + "'");

    // The split is at the first '='. "MIX=5=3" therefore has the value text "5=3", which
    // parseNumber refuses. An empty ID, as in "=5", gets through here and is refused later as an
    // unknown parameter.
    const auto id = text.upToFirstOccurrenceOf ("=", false, false);
    const auto valueText = text.fromFirstOccurrenceOf ("=", false, false);
    const auto value = parseNumber (valueText);

    if (! value)
        fail (badCommandLine, "the value of " + id + " is not a number: '" + valueText + "'");

    return { id, *value, text };
}

/** The output's format, from its name. An existing device or pipe (/dev/null, a named
    pipe) has no extension to go by and gets a WAV, as standard output ("-") does. */
OutputFormat outputFormatFor (const juce::String& path)
{
    // createFileWithoutCheckingPath only builds a name, so "-" or a relative path does not need to
    // exist yet.
    const auto extension = juce::File::createFileWithoutCheckingPath (path).getFileExtension().toLowerCase();

    if (extension == ".aif" || extension == ".aiff")
        return OutputFormat::aiff;

    // "-" never reaches the stat below, because it is matched here first.
    if (extension == ".wav" || path == "-")
        return OutputFormat::wav;

    struct stat info {};
    const auto resolved = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    // Only an existing path that is neither a regular file nor a folder counts here, such as
    // /dev/null or a named pipe. A new file with no .wav, .aif or .aiff extension falls through to
    // the failure. So does a folder not named like audio; a folder named like audio is caught in
    // openOutput.
    if (stat (resolved.getFullPathName().toRawUTF8(), &info) == 0 && ! S_ISREG (info.st_mode) && ! S_ISDIR (info.st_mode))
        return OutputFormat::wav;

    fail (badCommandLine, "the output name '" + path + "' must end in .wav, .aif or .aiff (or be - for standard output)");
}

Options parseCommandLine (int argc, char** argv)
{
    Options options;
    std::vector<juce::String> positional;

    // Advances i past the value it returns, so the loop never reads the value as an option. A
    // value may begin with '-', as in "-o -".
    auto needsValue = [&] (int& i, const juce::String& option) -> juce::String
    {
        if (i + 1 >= argc)
            fail (badCommandLine, option + " needs a value");
        return juce::String::fromUTF8 (argv[++i]);
    };

    for (int i = 1; i < argc; ++i)
    {
        const auto arg = juce::String::fromUTF8 (argv[i]);

        // Help ends the program at once with status 0, but only once the loop reaches it. An error
        // in an earlier argument still fails first.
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
            // --at takes two values. The time is checked before the change is read, so "--at x
            // MIX=5" reports the time.
            options.timedChanges.push_back ({ *seconds, parseChange (needsValue (i, arg)) });
        }
        else if (arg == "--block-size")
        {
            const auto text = needsValue (i, arg);
            const auto value = parseWholeNumber (text, 1, 65536);
            if (! value)
                fail (badCommandLine, "--block-size needs a whole number from 1 to 65536, got '" + text + "'");
            options.blockSize = (int) *value;
        }
        else if (arg == "--seed")
        {
            // The cloud's generator uses 48 bits of its seed: larger seeds would repeat smaller ones.
            const auto text = needsValue (i, arg);
            // An out-of-range or malformed seed comes back as nullopt and is stored as such, which
            // the check below catches.
            options.seed = parseWholeNumber (text, 0, (juce::int64 { 1 } << 48) - 1);
            if (! options.seed)
                fail (badCommandLine, "--seed needs a whole number from 0 to 281474976710655 (2^48 - 1), got '" + text + "'");
        }
        else if (arg == "--tail")
        {
            const auto text = needsValue (i, arg);
            const auto value = parseNumber (text);
            // The 3600 s cap bounds tailSamples in run.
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
            // A lone "-" lands here as a positional argument, because the option branch above
            // excludes it.
            positional.push_back (arg);
        }
    }

    // Checked only after all arguments are read, so the order of options and the input does not
    // matter.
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
        // With no input and no --demo, the demo is rendered, as the usage lines say.
        options.demo = true;
    }

    // Only the demo has a default output name. A file render must name its destination.
    if (options.outputPath.isEmpty())
    {
        if (! options.demo)
            fail (badCommandLine, "no output file given (-o OUTPUT.wav)");
        options.outputPath = "ambertide-demo.wav";
    }

    // Runs last, so a bad output name is reported after every other command-line error.
    options.outputFormat = outputFormatFor (options.outputPath);
    return options;
}

//==============================================================================
/** The audio to render: an input file's reader, or the built-in phrase. */
struct Source
{
    // Null for the demo. read then copies from phrase instead.
    std::unique_ptr<juce::AudioFormatReader> reader;
    renderinput::WatchedInputStream* stream = nullptr; // owned by the reader
    // Filled only by makeDemoPhrase. It holds exactly length frames on numChannels channels.
    juce::AudioBuffer<float> phrase;
    double sampleRate = 48000.0;
    int numChannels = 2;
    // The frames to render from the source. For a file this is framesPresent, not what the header
    // claims. Reads past it give silence, which is how the tail is made.
    juce::int64 length = 0;
    juce::String description;

    // Fills destination with frames [start, start + numSamples). Whatever lies past length stays
    // zero from the clear.
    void read (juce::AudioBuffer<float>& destination, juce::int64 start, int numSamples) const
    {
        destination.clear();
        // For example, with length 1000, start 900 and numSamples 512, available is 100. The last
        // 412 samples stay silent. Once start reaches length, nothing is read.
        const auto available = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, length - start);

        if (available <= 0)
            return;

        if (reader != nullptr)
        {
            // Clears the short-read note, so the check after the read reflects this read alone.
            stream->cameShortSinceLastCheck();

            if (! reader->read (&destination, 0, available, start, true, true))
                fail (fileProblem, "reading " + description + " failed at sample " + juce::String (start));

            // openInput counted only whole frames, so a short read here means the file shrank
            // after opening. A short read caused by a stop is left to the render loop, which
            // reports it as an interruption.
            if (stream->cameShortSinceLastCheck() && ! stopRequested)
                fail (fileProblem, description + " ended early, at sample " + juce::String (start)
                                       + " (was it changed while rendering?)");
        }
        else
        {
            // Copies into each channel separately; the demo buffer has the same channel count as
            // the source.
            for (int ch = 0; ch < numChannels; ++ch)
                destination.copyFrom (ch, 0, phrase, ch, (int) start, available);
        }
    }
};

/** A file's identity, to tell whether two names (or links) are one file. */
using FileIdentity = std::optional<std::pair<dev_t, ino_t>>;

// Gives nothing when stat fails, for example for an output not yet made. sameAsInput in openOutput
// then never matches.
FileIdentity identityOf (const juce::File& file)
{
    struct stat info {};
    if (stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return {};
    return std::make_pair (info.st_dev, info.st_ino);
}

// For example, 72000 frames at 48000 Hz gives "1.500 s".
juce::String secondsText (juce::int64 frames, double rate)
{
    return juce::String ((double) frames / rate, 3) + " s";
}

Source openInput (const juce::String& path)
{
    // A relative path resolves against the working directory. openOutput and run's identity check
    // resolve the same way, so they agree on which file is meant.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);

    if (file.isDirectory())
        fail (fileProblem, "the input '" + path + "' is a folder, not an audio file");
    if (! file.existsAsFile())
        fail (fileProblem, "the input file '" + path + "' does not exist");

    // Reading a header without trusting it means going back and forth in the file.
    struct stat info {};
    // stat follows links, so a link to a regular file is accepted. A pipe or device is refused,
    // because the header checks seek back and forth in the stream.
    if (stat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        fail (fileProblem, "the input '" + path + "' is not a regular file (a pipe or a device?); save it to a file first");

    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (stream->failedToOpen())
        fail (fileProblem, "cannot read the input file '" + path + "': " + stream->getStatus().getErrorMessage());

    auto input = renderinput::openAudioInput (std::move (stream), &stopRequested);

    // Checked first, because a stop during opening shows up as a "problem" in the result, and it
    // must be reported as an interruption rather than a file error.
    if (stopRequested)
        failInterrupted ("nothing was written");
    if (! input.usable())
        fail (fileProblem, "the input '" + path + "' " + input.problem);

    Source source;
    source.reader = std::move (input.reader);
    source.stream = input.stream;
    source.sampleRate = source.reader->sampleRate;
    source.numChannels = (int) source.reader->numChannels;
    source.length = input.framesPresent;
    source.description = "'" + path + "'";

    // Written as a negated range, so a NaN rate, for which every comparison is false, is refused
    // too.
    if (! (source.sampleRate >= 1.0 && source.sampleRate <= 1.0e6))
        fail (fileProblem, "the input '" + path + "' has an unusable sample rate ("
                               + juce::String (source.sampleRate) + " Hz)");

    // A recorder that stopped mid-file leaves a header promising more than was written:
    // what is there is worth having.
    if (input.framesPresent < input.framesClaimed)
        warn ("the input '" + path + "' is cut short: its header claims " + juce::String (input.framesClaimed)
              + " frames (" + secondsText (input.framesClaimed, source.sampleRate) + ") but it holds "
              + juce::String (input.framesPresent) + " (" + secondsText (input.framesPresent, source.sampleRate)
              + "); rendering those");

    return source;
}

/** The demo: a plucked arpeggio over a soft pad, 12 seconds of stereo at 48 kHz. */
Source makeDemoPhrase()
{
    Source source;
    source.sampleRate = 48000.0;
    source.numChannels = 2;
    // 12 s at 48000 Hz is 576000 frames, which fits in the int buffer size.
    source.length = (juce::int64) (12.0 * source.sampleRate);
    source.description = "the demo phrase";
    source.phrase.setSize (2, (int) source.length);
    source.phrase.clear();

    const double notes[] { 220.0, 261.63, 329.63, 392.0, 440.0, 392.0, 329.63, 261.63 };
    const auto twoPi = juce::MathConstants<double>::twoPi;
    // Each note lasts a quarter second, 12000 samples, so the eight notes repeat every 2 s.
    const auto noteLength = (int) (0.25 * source.sampleRate);

    for (int i = 0; i < (int) source.length; ++i)
    {
        const auto t = i / source.sampleRate;
        // For example, at i = 30000, the note is (30000 / 12000) % 8 = 2, which is 329.63 Hz.
        // sinceOnset is 6000 / 48000 = 0.125 s, so the envelope exp(-0.75) is about 0.47.
        const auto note = (i / noteLength) % 8;
        const auto sinceOnset = (i % noteLength) / source.sampleRate;
        const auto pluck = std::exp (-6.0 * sinceOnset) * std::sin (twoPi * notes[note] * t);
        // A 110 Hz tone whose level swings between 0.2 and 1.0 of 0.12 at 0.2 Hz.
        const auto pad = 0.12 * std::sin (twoPi * 110.0 * t) * (0.6 + 0.4 * std::sin (twoPi * 0.2 * t));

        source.phrase.setSample (0, i, (float) (0.35 * pluck + pad));
        // The right channel gets a softer pluck plus a quiet partial at 1.003 times the note. The
        // two channels therefore differ, and the left peak stays under 0.35 + 0.12 = 0.47.
        source.phrase.setSample (1, i, (float) (0.35 * pluck * 0.8 + pad + 0.05 * std::sin (twoPi * notes[note] * 1.003 * t)));
    }

    return source;
}

//==============================================================================
/** Sets a parameter to a plain value the way a host does: through its normalised value,
    which clamps it to the range (with a warning here) and puts it on the parameter's steps. */
void applyChange (AmbertideAudioProcessor& processor, const ParameterChange& change)
{
    // Returns null for an ID the tree does not have. That is reported as a command-line error,
    // since IDs come only from --set, --at or the demo list.
    auto* parameter = processor.apvts.getParameter (change.id);

    if (parameter == nullptr)
        fail (badCommandLine, "unknown parameter ID '" + change.id + "' in '" + change.asWritten
                                  + "' (IDs are case-sensitive; see --help)");

    const auto& range = parameter->getNormalisableRange();
    // Converted to float before the range test, so the comparison uses the same precision as the
    // range.
    const auto value = (float) change.value;

    // For example, with a range of 0 to 100, a value of 150 warns and uses 100.
    if (value < range.start || value > range.end)
        warn (change.id + "=" + juce::String (change.value) + " is outside " + juce::String (range.start)
              + " to " + juce::String (range.end) + "; using " + juce::String (juce::jlimit (range.start, range.end, value)));

    // convertTo0to1 maps the clamped plain value into 0..1. setValueNotifyingHost then applies it
    // through the parameter itself, as a host's automation would.
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (juce::jlimit (range.start, range.end, value)));
}

/** Shows how far the render is, on a terminal only. */
struct Progress
{
    // total is at least 1, so the percentage never divides by zero on an empty render. Nothing is
    // drawn unless standard error is a terminal.
    explicit Progress (juce::int64 totalSamples) : total (juce::jmax ((juce::int64) 1, totalSamples)), shown (isatty (STDERR_FILENO) != 0) {}

    void update (juce::int64 done)
    {
        if (! shown)
            return;

        // For example, done = 256 of 1024 gives 25%. The percentage only changes about a hundred
        // times, so redrawing only on change keeps the output small.
        const auto percent = (int) (100 * done / total);
        if (percent == lastPercent)
            return;

        lastPercent = percent;
        // Each '#' stands for 4%, making a bar 25 characters wide. At 25%, that is 6 '#' and 19
        // '.'.
        const auto filled = percent / 4;
        std::fprintf (stderr, "\r[%s%s] %3d%%", std::string ((size_t) filled, '#').c_str(),
                      std::string ((size_t) (25 - filled), '.').c_str(), percent);
        std::fflush (stderr);
    }

    void finish()
    {
        // The newline is printed only if a bar was drawn, so a quiet run adds no blank line.
        if (shown && lastPercent >= 0)
            std::fputs ("\n", stderr);
    }

    // Stays at least 1 whatever was passed in, because of the constructor's jmax.
    juce::int64 total;
    bool shown;
    int lastPercent = -1;
};

//==============================================================================
/** Where the rendered audio goes. */
struct Output
{
    // run calls write once per block, and finish once at the end unless a failure or stop came
    // first. whatAnInterruptionLeaves supplies the text for failInterrupted.
    virtual ~Output() = default;
    virtual void write (const juce::AudioBuffer<float>& audio, int numSamples) = 0;
    virtual void finish() = 0;
    virtual juce::String whatAnInterruptionLeaves() const = 0;
};

/** A regular file, new or replaced: written beside its place and moved there only when
    complete, so that a failure or an interruption leaves the old file (or none). */
class ReplacedFile final : public Output
{
public:
    // TemporaryFile makes a hidden sibling of target, so the final move stays in one folder. If
    // this constructor throws, the temporary's destructor deletes the partial file.
    ReplacedFile (const juce::File& target, const juce::String& name, OutputFormat format, double rate, int channels)
        : temporary (target, juce::TemporaryFile::useHiddenFile), outputName (name)
    {
        // The stream is kept in a unique_ptr until a writer exists. If writer creation fails, the
        // stream is destroyed on the way out of the throw.
        auto stream = temporary.getFile().createOutputStream();

        if (stream == nullptr || stream->failedToOpen())
            fail (fileProblem, "cannot write '" + outputName + "'"
                                   + (stream != nullptr ? ": " + stream->getStatus().getErrorMessage() : juce::String()));

        // The bit depths, 24 for AIFF and 32 for WAV, must agree with OutputFormat's comments and
        // with the byte count in write. The 32-bit WAV request is what yields float samples.
        if (format == OutputFormat::aiff)
            writer.reset (juce::AiffAudioFormat().createWriterFor (stream.get(), rate, (unsigned int) channels, 24, {}, 0));
        else
            writer.reset (juce::WavAudioFormat().createWriterFor (stream.get(), rate, (unsigned int) channels, 32, {}, 0));

        if (writer == nullptr)
            fail (fileProblem, "cannot write " + juce::String (format == OutputFormat::aiff ? "an AIFF" : "a WAV")
                                   + " file at " + juce::String (rate) + " Hz");

        // Released only after a writer was made. Earlier, the unique_ptr alone owns the stream.
        stream.release(); // the writer owns it now
    }

    void write (const juce::AudioBuffer<float>& audio, int numSamples) override
    {
        // The block has only numSamples valid frames, even when the buffer is larger.
        if (! writer->writeFromAudioSampleBuffer (audio, 0, numSamples))
            failWriting();

        // This counts the bytes the data should take up. For example, 512 stereo frames at 32 bits
        // is 4096 bytes, and at 24 bits it is 3072. finish compares it with the file's size.
        audioBytes += (juce::int64) numSamples * audio.getNumChannels() * (juce::int64) (writer->getBitsPerSample() / 8);
    }

    void finish() override
    {
        // Must come before the size check and the move. Until the writer is destroyed, the header
        // is incomplete and the last bytes may be unflushed.
        writer.reset(); // completes the header and closes the file

        // The last buffered bytes are written on closing, which reports nothing: a disk that
        // filled up then shows in the file's size.
        if (temporary.getFile().getSize() < audioBytes)
            failWriting();

        // Only now does the target change. Every earlier failure leaves the old file as it was.
        if (! temporary.overwriteTargetFileWithTemporary())
            fail (fileProblem, "cannot move the finished file to '" + outputName + "'");
    }

    juce::String whatAnInterruptionLeaves() const override { return "nothing was written"; }

private:
    // Both write and finish call this. A write that failed because of a stop is reported as an
    // interruption, not a file problem.
    [[noreturn]] void failWriting() const
    {
        if (stopRequested)
            failInterrupted (whatAnInterruptionLeaves());
        fail (fileProblem, "writing '" + outputName + "' failed (disk full?)");
    }

    juce::TemporaryFile temporary;
    juce::String outputName;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    // Grows with every write, and excludes the header. The finished file's size must reach at
    // least this much.
    juce::int64 audioBytes = 0;
};

/** Standard output or an existing device or pipe, written in place from start to end: a
    32-bit float WAV whose header gives the final length up front, as a stream can't go
    back to fill it in. */
class StreamedWav final : public Output
{
public:
    // The header goes out at once, so frames must be the final total, including the tail. Each
    // block to write must hold at most blockSize frames, which sizes the interleaving buffer.
    StreamedWav (int descriptorToUse, bool ownsDescriptor, const juce::String& description, double rate, int channels, juce::int64 frames, int blockSize)
        : descriptor (descriptorToUse), owned (ownsDescriptor), outputName (description), numChannels (channels),
          interleaved ((size_t) (blockSize * channels))
    {
        writeHeader (rate, frames);
    }

    ~StreamedWav() override
    {
        // Standard output is passed in as not owned, so it is never closed here.
        if (owned)
            close (descriptor);
    }

    void write (const juce::AudioBuffer<float>& audio, int numSamples) override
    {
        // Interleaves frame by frame, left then right for stereo. The float bits are stored as
        // little-endian words, as WAV requires.
        for (int i = 0; i < numSamples; ++i)
        {
            for (int ch = 0; ch < numChannels; ++ch)
            {
                const auto sample = audio.getSample (ch, i);
                juce::uint32 bits;
                std::memcpy (&bits, &sample, sizeof (bits));
                interleaved[(size_t) (i * numChannels + ch)] = juce::ByteOrder::swapIfBigEndian (bits);
            }
        }

        // One write per block of numSamples × channels × 4 bytes.
        writeAll (interleaved.data(), (size_t) (numSamples * numChannels) * sizeof (juce::uint32));
    }

    void finish() override {}

    juce::String whatAnInterruptionLeaves() const override { return outputName + " got part of the audio"; }

private:
    void writeHeader (double rate, juce::int64 frames)
    {
        // The bytes after the RIFF size field and before the data: "WAVE" (4), the fmt chunk (8 +
        // 18), the fact chunk (8 + 4) and the data chunk header (8), which makes 50.
        constexpr juce::uint64 headerAfterRiffSize = 4 + (8 + 18) + (8 + 4) + 8;
        const auto bytesPerFrame = (juce::uint32) (4 * numChannels);
        const auto dataBytes = (juce::uint64) frames * bytesPerFrame;
        // For example, the 12 s stereo demo at 48000 Hz has 576000 frames × 8 bytes = 4608000 data
        // bytes. That gives a RIFF size of 4608050, well within 32 bits.
        const auto fits = dataBytes + headerAfterRiffSize <= 0xffffffffu;

        juce::MemoryOutputStream header;
        header.write ("RIFF", 4);
        header.writeInt ((int) (fits ? dataBytes + headerAfterRiffSize : 0xffffffffu)); // unknown beyond 4 GB, as streams say
        header.write ("WAVEfmt ", 8);
        // An 18-byte fmt chunk: the 16 standard bytes plus a zero extension size, written last.
        header.writeInt (18);
        header.writeShort (3); // IEEE float
        header.writeShort ((short) numChannels);
        header.writeInt ((int) rate);
        // Bytes per second: for example, 48000 × 8 = 384000 for stereo.
        header.writeInt ((int) ((juce::uint32) rate * bytesPerFrame));
        header.writeShort ((short) bytesPerFrame);
        header.writeShort (32);
        header.writeShort (0);
        header.write ("fact", 4);
        header.writeInt (4);
        // The fact chunk carries the frame count, capped at the 32-bit maximum like the sizes.
        header.writeInt ((int) juce::jmin ((juce::uint64) frames, (juce::uint64) 0xffffffffu));
        header.write ("data", 4);
        header.writeInt ((int) (fits ? dataBytes : 0xffffffffu));
        writeAll (header.getData(), header.getDataSize());
    }

    void writeAll (const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);

        // ::write may take fewer bytes than asked, as on a pipe, so the rest is sent on the next
        // pass.
        while (size > 0)
        {
            const auto written = ::write (descriptor, bytes, size);

            if (written < 0)
            {
                // A signal that was not a stop request only interrupts the call, so it is retried.
                if (errno == EINTR && ! stopRequested)
                    continue;
                if (stopRequested)
                    failInterrupted (whatAnInterruptionLeaves());
                fail (fileProblem, "writing " + outputName + " failed: " + juce::String (std::strerror (errno)));
            }

            bytes += written;
            size -= (size_t) written;
        }
    }

    int descriptor;
    bool owned;
    juce::String outputName;
    int numChannels;
    std::vector<juce::uint32> interleaved;
};

/** Follows symbolic links to the file they name, which need not exist yet. */
juce::File followLinks (juce::File file, const juce::String& name)
{
    // The hop limit also ends a loop of links, which would otherwise never stop.
    for (int hops = 0; file.isSymbolicLink(); ++hops)
    {
        if (hops == 40)
            fail (fileProblem, "cannot write '" + name + "': too many levels of symbolic links");
        file = file.getLinkedTarget();
    }

    return file;
}

/** Decides where the audio goes, and refuses the destinations that would lose data. */
std::unique_ptr<Output> openOutput (const Options& options, const FileIdentity& input, double rate, int channels, juce::int64 frames)
{
    const auto& name = options.outputPath;
    // Devices and inodes are compared, so the input reached under another name or through a link
    // still matches.
    const auto sameAsInput = [&input] (const struct stat& info)
    {
        return input && *input == std::make_pair (info.st_dev, info.st_ino);
    };

    // Refuses a terminal, which would receive raw audio bytes. An owned descriptor is closed
    // before the throw, since no StreamedWav exists yet to close it.
    auto openStream = [&] (int descriptor, bool owned, const juce::String& description) -> std::unique_ptr<Output>
    {
        if (isatty (descriptor))
        {
            if (owned)
                close (descriptor);
            fail (fileProblem, description + " is a terminal; send the audio to a file or a pipe");
        }
        return std::make_unique<StreamedWav> (descriptor, owned, description, rate, channels, frames, options.blockSize);
    };

    struct stat info {};

    if (name == "-")
    {
        // Catches shell redirection onto the input, as in "> input.wav".
        if (fstat (STDOUT_FILENO, &info) == 0 && sameAsInput (info))
            fail (fileProblem, "standard output is the input file; writing would destroy it");
        return openStream (STDOUT_FILENO, false, "standard output");
    }

    // stat follows every link, /proc's own included (as in /dev/stdout).
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (name);
    // Also true for a link whose target exists. A dangling link gives false and is treated as a
    // new file.
    const auto exists = stat (file.getFullPathName().toRawUTF8(), &info) == 0;

    if (exists && S_ISDIR (info.st_mode))
        fail (fileProblem, "the output '" + name + "' is a folder");
    if (exists && sameAsInput (info))
        fail (fileProblem, "the output '" + name + "' is the input file; the render would destroy it (choose another name)");

    if (exists && ! S_ISREG (info.st_mode))
    {
        // A device or a pipe is written into, never replaced by a file.
        if (options.outputFormat != OutputFormat::wav)
            fail (fileProblem, "the output '" + name + "' is not a regular file; only WAV can be streamed to it");

        // No O_CREAT, since the path exists. On a named pipe, open waits for a reader. A stop
        // signal interrupts that wait because the handlers lack SA_RESTART, and the code below
        // reports it as an interruption.
        const auto descriptor = open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0)
        {
            if (stopRequested)
                failInterrupted ("nothing was written");
            fail (fileProblem, "cannot write '" + name + "': " + juce::String (std::strerror (errno)));
        }
        return openStream (descriptor, true, "'" + name + "'");
    }

    // The mode-bits test refuses a file with no write bit even when access allows writing, as it
    // does for the superuser.
    if (exists && (access (file.getFullPathName().toRawUTF8(), W_OK) != 0 || (info.st_mode & 0222) == 0))
        fail (fileProblem, "the output '" + name + "' is read-only; it is left as it is");

    // A link is kept, and the file it names is replaced (or made).
    const auto target = followLinks (file, name);

    // The folder must exist already. Nothing is created on the way.
    if (! target.getParentDirectory().isDirectory())
        fail (fileProblem, "cannot write '" + name + "': the folder "
                               + target.getParentDirectory().getFullPathName() + " does not exist");

    return std::make_unique<ReplacedFile> (target, name, options.outputFormat, rate, channels);
}

int run (const Options& options)
{
    // Opening the input comes first, because the rate and channel count come from it.
    auto source = options.demo ? makeDemoPhrase() : openInput (options.inputPath);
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

    // The demo's own settings and its freeze at 4 s and release at 8 s go in first. User settings
    // and timed changes come after, so at the same moment the user's wins.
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

    // For example, a 2 s tail at 44100 Hz adds 88200 samples of silence after the source.
    const auto tailSamples = (juce::int64) (options.tailSeconds * rate);
    const auto totalSamples = source.length + tailSamples;
    const auto inputSeconds = (double) source.length / rate;

    for (const auto& timed : options.timedChanges)
    {
        // Compared as seconds before any conversion: a huge time has no sample index.
        if (timed.seconds * rate > (double) totalSamples)
            fail (badCommandLine, "--at " + juce::String (timed.seconds) + " is beyond the end of " + source.description
                                      + " (" + juce::String (inputSeconds, 3) + " s"
                                      + (tailSamples > 0 ? " plus " + juce::String (options.tailSeconds) + " s of tail)" : ")"));
        // Rounded down to a sample. For example, 2.5 s at 44100 Hz is sample 110250.
        events.push_back ({ (juce::int64) std::floor (timed.seconds * rate), timed.change });
    }

    // A stable sort keeps the given order among changes due on the same sample, so the last one
    // given takes effect.
    std::stable_sort (events.begin(), events.end(), [] (const Event& a, const Event& b) { return a.sample < b.sample; });

    // The processor, set up as a host would: layout, initial values, then prepare.
    AmbertideAudioProcessor processor;
    processor.setPlayConfigDetails (channels, channels, rate, options.blockSize);

    // Checked after the layout request, because the processor may not accept the channel count it
    // was offered.
    if (processor.getTotalNumInputChannels() != channels || processor.getTotalNumOutputChannels() != channels)
        fail (fileProblem, "the processor cannot take " + juce::String (channels) + " channels");

    // Applied before prepareToPlay, so the processor starts with these values, as a host's saved
    // state would give it.
    for (const auto& change : settings)
        applyChange (processor, change);

    // Timed changes naming an unknown ID are refused now, before any output is made.
    for (const auto& event : events)
        if (processor.apvts.getParameter (event.change.id) == nullptr)
            fail (badCommandLine, "unknown parameter ID '" + event.change.id + "' in '" + event.change.asWritten
                                      + "' (IDs are case-sensitive; see --help)");

    // Set before prepareToPlay, like the parameter values.
    if (options.seed)
        processor.setRandomSeed (*options.seed);

    processor.prepareToPlay (rate, options.blockSize);

    const auto inputIdentity = options.demo ? std::nullopt
                                            : identityOf (juce::File::getCurrentWorkingDirectory().getChildFile (options.inputPath));
    // Opened only after every check that can fail on the command line. A bad ID or time therefore
    // never creates or replaces an output.
    auto output = openOutput (options, inputIdentity, rate, channels, totalSamples);

    Progress progress (totalSamples);
    // Allocated once at full block size. Shorter blocks later only shrink its visible size.
    juce::AudioBuffer<float> buffer (channels, options.blockSize);
    juce::MidiBuffer midi;
    size_t nextEvent = 0;
    const auto startTime = juce::Time::getMillisecondCounterHiRes();

    for (juce::int64 position = 0; position < totalSamples;)
    {
        // Checked once per block. The partial output is removed by unwinding, or kept if it went
        // to a stream, as whatAnInterruptionLeaves says.
        if (stopRequested)
            failInterrupted (output->whatAnInterruptionLeaves());

        // Applies every change due at or before this sample. An event lies at most on the current
        // position, because the previous block ended where it was due.
        while (nextEvent < events.size() && events[nextEvent].sample <= position)
            applyChange (processor, events[nextEvent++].change);

        // Blocks end where a timed change is due, so that it takes effect on its own sample.
        auto blockEnd = juce::jmin (totalSamples, position + options.blockSize);
        if (nextEvent < events.size())
            blockEnd = juce::jmin (blockEnd, events[nextEvent].sample);

        // For example, with a block size of 512 and a change at sample 1000, the blocks are 0–512,
        // then 512–1000 (488 samples), then 1000–1512 with the change applied.
        const auto numSamples = (int) (blockEnd - position);
        // avoidReallocating keeps the memory allocated at the full size, so changing the length
        // does not allocate.
        buffer.setSize (channels, numSamples, false, false, true);
        // Past the source's end this yields silence, which the processor turns into the tail.
        source.read (buffer, position, numSamples);
        processor.processBlock (buffer, midi);
        output->write (buffer, numSamples);

        position = blockEnd;
        progress.update (position);
    }

    // The bar's line is closed before the summary line is printed.
    progress.finish();
    processor.releaseResources();
    // Only here does a replaced file reach its place, after all audio has been processed and
    // written.
    output->finish();

    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - startTime) / 1000.0;
    const auto audioSeconds = (double) totalSamples / rate;
    // A file is reported by its full path after resolving against the working directory, as
    // openOutput resolved it.
    const auto writtenTo = options.outputPath == "-" ? juce::String ("standard output")
                                                     : juce::File::getCurrentWorkingDirectory().getChildFile (options.outputPath).getFullPathName();
    // With the audio on standard output, the summary goes with the messages.
    std::fprintf (options.outputPath == "-" ? stderr : stdout,
                  "%s: wrote %s (%.2f s, %d channel%s, %g Hz) in %.2f s, %.0fx realtime\n", programName,
                  writtenTo.toRawUTF8(), audioSeconds, channels, channels == 1 ? "" : "s",
                  rate, seconds, seconds > 0.0 ? audioSeconds / seconds : 0.0);
    return done;
}
} // namespace

int main (int argc, char** argv)
{
    // Installed before anything else, so a stop at any stage is seen as a request rather than
    // ending the process at once.
    installStopHandlers();

    try
    {
        // Parsed before JUCE is initialised, so --help and command-line errors need no message
        // manager.
        const auto options = parseCommandLine (argc, argv);
        // The parameter tree starts a timer, which needs the message manager.
        juce::ScopedJuceInitialiser_GUI juce;
        return run (options);
    }
    catch (const Failure& failure)
    {
        std::fprintf (stderr, "%s: error: %s\n", programName, failure.message.toRawUTF8());
        // Any stage's failure ends here with its one-line message. Destructors have already run by
        // this point.
        return failure.code;
    }
}
