// ambertide-render, run as a user would run it: exit codes, messages, and the files it leaves.
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
/** A fresh folder per test, removed afterwards. */
struct WorkFolder
{
    // Takes a child of the system temp folder whose name is not yet taken, so each WorkFolder gets
    // its own empty folder even when earlier runs left theirs behind.
    WorkFolder()
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile ("ambertide-render-test", {});
        folder.createDirectory();
    }

    // Deletes the folder with everything in it, including outputs the renderer wrote and files a
    // case prepared.
    ~WorkFolder() { folder.deleteRecursively(); }

    // Builds a path inside the folder without creating anything, so tests can name files the
    // renderer is expected to write or to leave alone.
    juce::File operator/ (const char* name) const { return folder.getChildFile (name); }

    // Lists the folder's direct entries, so a test can compare the lists taken before and after a
    // run and see whether anything was added or removed.
    juce::StringArray fileNames() const
    {
        juce::StringArray names;
        // Non-recursive: a subfolder such as "takes" appears as one name, and its contents are not
        // listed.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories)) // hidden ones too
            names.add (entry.getFile().getFileName());
        // Case-sensitive sort, so uppercase names come first: "OUT.AIF" sorts before "in.wav", as
        // the last test's expected list relies on.
        names.sort (false);
        return names;
    }

    juce::File folder;
};

// Everything a finished run leaves behind, gathered by RenderProcess::finish after the child has
// been reaped.
struct Result
{
    int exitCode = -1; // -1 when it did not exit by itself
    bool timedOut = false;
    juce::String out, err;
    juce::MemoryBlock outBytes;
    double seconds = 0.0; // from start, or from the signal when one was sent
    // Peak resident memory of the reaped child, from the rusage that wait4 fills in.
    long peakMemoryMB = 0;

    // Trims trailing whitespace and drops empty lines, so a message ending in a newline counts as
    // one line and tests can demand exactly one.
    juce::StringArray errLines() const
    {
        juce::StringArray lines;
        lines.addLines (err.trimEnd());
        lines.removeEmptyStrings();
        return lines;
    }
};

/** The renderer, started in the folder with the given arguments; its standard output and
    error go to files, its input is /dev/null. */
class RenderProcess
{
public:
    // Forks the renderer at once; the caller must later call finish, which reaps the child and
    // collects its output files.
    RenderProcess (const WorkFolder& work, const juce::StringArray& arguments)
    {
        // All argument strings are built before any pointer is taken, so the vector does not
        // reallocate and the char pointers in argv stay valid.
        std::vector<std::string> strings { AMBERTIDE_RENDER_PATH };
        for (const auto& argument : arguments)
            strings.push_back (argument.toStdString());

        // execv needs a null-terminated array of mutable char pointers, so the last entry is
        // nullptr.
        std::vector<char*> argv;
        for (auto& string : strings)
            argv.push_back (string.data());
        argv.push_back (nullptr);

        // Paths are turned into std::string before fork, so the child only has to call open,
        // chdir, dup2, execv and _exit, and allocates nothing.
        const auto folder = work.folder.getFullPathName().toStdString();
        const auto outPath = outFile.getFile().getFullPathName().toStdString();
        const auto errPath = errFile.getFile().getFullPathName().toStdString();

        // The clock starts before fork, so the time finish reports includes process start-up.
        started = juce::Time::getMillisecondCounterHiRes();
        pid = fork();

        // Runs only in the child. Stdin is /dev/null and stdout and stderr are truncated files, so
        // each run starts with empty captures and cannot block on input.
        if (pid == 0)
        {
            const auto in = open ("/dev/null", O_RDONLY);
            const auto out = open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const auto err = open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Exit code 126 marks a failure to set up the child, which none of the tests' expected
            // codes (0, 1, 2, 130) can be mistaken for.
            if (chdir (folder.c_str()) != 0 || in < 0 || out < 0 || err < 0)
                _exit (126);
            // Replaces descriptors 0, 1 and 2, so the renderer's standard streams are the files
            // opened above.
            dup2 (in, 0);
            dup2 (out, 1);
            dup2 (err, 2);
            execv (argv[0], argv.data());
            // Reached only if execv returns, that is, if the renderer could not be started.
            _exit (127);
        }
    }

    // Resets the clock, so finish's time limit and Result::seconds are measured from the signal.
    // That is how the interrupt tests check how quickly the renderer responds.
    void signal (int number)
    {
        kill (pid, number);
        started = juce::Time::getMillisecondCounterHiRes();
    }

    /** Waits for it to end; one that runs past the limit is killed, and the result says so. */
    Result finish (double limitSeconds = 30.0)
    {
        Result result;
        int status = 0;
        struct rusage usage {};

        // Polls without blocking: wait4 with WNOHANG returns 0 while the child is still running,
        // and the loop sleeps 2 ms between checks.
        while (wait4 (pid, &status, WNOHANG, &usage) == 0)
        {
            if (juce::Time::getMillisecondCounterHiRes() - started > limitSeconds * 1000.0)
            {
                // On timeout, SIGKILL and then a blocking wait4 reap the child, so no zombie is
                // left and the usage figures are still filled in.
                kill (pid, SIGKILL);
                wait4 (pid, &status, 0, &usage);
                result.timedOut = true;
                break;
            }
            juce::Thread::sleep (2);
        }

        result.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        // A child killed by a signal did not exit normally, so it gets -1. The interrupt tests
        // expect 130, so the renderer must catch the signal and exit by itself.
        result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives megabytes; for example,
        // 204800 gives 200.
        result.peakMemoryMB = usage.ru_maxrss / 1024;
        // The raw bytes are kept as well as the text, because with "-o -" standard output holds
        // binary WAV data that readWav parses.
        outFile.getFile().loadFileAsData (result.outBytes);
        result.out = result.outBytes.toString();
        result.err = errFile.getFile().loadFileAsString();
        return result;
    }

private:
    // Members are built before the constructor body runs, so the temporary files' paths are ready
    // when they are handed to the child. The files are deleted with the RenderProcess.
    juce::TemporaryFile outFile { "out" }, errFile { "err" };
    pid_t pid = -1;
    double started = 0.0;
};

/** Runs the renderer in the folder with the given arguments. */
Result render (const WorkFolder& work, const juce::StringArray& arguments)
{
    // The temporary RenderProcess lives until the end of this statement, so its capture files
    // still exist while finish reads them.
    return RenderProcess (work, arguments).finish();
}

juce::File fixture (const char* name)
{
    // Fixture files come from the folder named by AMBERTIDE_RENDER_FIXTURES. They are copied into
    // a WorkFolder before use, so the originals are never passed to the renderer.
    return juce::File (AMBERTIDE_RENDER_FIXTURES).getChildFile (name);
}

/** Two partials, different per channel, never zero for long. */
juce::AudioBuffer<float> testTone (int channels, double rate, double seconds)
{
    // The length is truncated to whole frames: 0.75 s at 44100 Hz gives 33075 frames, and 1.0 s at
    // 48000 Hz gives 48000.
    juce::AudioBuffer<float> tone (channels, (int) (seconds * rate));
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (ch, i, (float) (0.4 * std::sin (0.031 * (ch + 1) * i) + 0.2 * std::cos (0.0071 * i) + 0.05));
    return tone;
}

void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, bool aiff = false)
{
    // JUCE's file output stream keeps an existing file's contents and writes at its end, so the
    // old file is deleted first to start from scratch.
    file.deleteFile();
    std::unique_ptr<juce::AudioFormat> format;
    if (aiff)
        format = std::make_unique<juce::AiffAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();

    auto stream = file.createOutputStream();
    // ASSERT_* in a void helper only returns from the helper; the calling test goes on but is
    // already marked failed.
    ASSERT_NE (stream, nullptr);
    // AIFF is written at 24 bits and WAV at 32, so AIFF input is quantised. The pass-through test
    // therefore compares against the reread file, not the tone.
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(),
                                                                                aiff ? 24 : 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    // Once the writer exists it owns the stream, so the unique_ptr gives it up. If creation had
    // failed, the stream would still be freed here.
    stream.release();
    // The writer is destroyed when the helper returns, which finishes the header, so the file is
    // complete before any renderer reads it.
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

struct Audio
{
    juce::AudioBuffer<float> samples;
    double rate = 0.0;
    int bitsPerSample = 0;
};

Audio readAudio (std::unique_ptr<juce::AudioFormatReader> reader, juce::int64 maxFrames)
{
    Audio audio;
    // An unreadable file gives rate 0 and an empty buffer, so the caller's rate or length check
    // fails instead of crashing.
    if (reader == nullptr)
        return audio;
    // Caps the frames read at maxFrames, so a header that claims far more frames than the file
    // holds never causes a huge buffer; the default cap is 1 << 24 = 16777216 frames.
    const auto frames = (int) juce::jmin (reader->lengthInSamples, maxFrames);
    audio.rate = reader->sampleRate;
    audio.bitsPerSample = (int) reader->bitsPerSample;
    audio.samples.setSize ((int) reader->numChannels, frames);
    // Both left and right flags are set so every channel of a stereo file is read.
    reader->read (&audio.samples, 0, frames, 0, true, true);
    return audio;
}

/** At most maxFrames: some test inputs claim more than they hold. */
Audio readAudio (const juce::File& file, juce::int64 maxFrames = 1 << 24)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // registerBasicFormats lets one reader open both WAV and AIFF, chosen by the file's contents.
    return readAudio (std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file)), maxFrames);
}

Audio readWav (const juce::MemoryBlock& bytes)
{
    // The stream refers to the bytes without copying them, so `bytes` must outlive the reader;
    // here the reader is used only inside readAudio. The `true` asks createReaderFor to delete the
    // stream if opening fails.
    return readAudio (std::unique_ptr<juce::AudioFormatReader> (
                          juce::WavAudioFormat().createReaderFor (new juce::MemoryInputStream (bytes, false), true)),
                      1 << 24);
}

/** Index of the first sample where the two differ in any channel, or -1. */
int firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // Samples form the outer loop, so the earliest differing index is returned whichever channel
    // differs. Only the common length and channel count are compared, so callers check lengths
    // separately.
    for (int i = 0; i < juce::jmin (a.getNumSamples(), b.getNumSamples()); ++i)
        for (int ch = 0; ch < juce::jmin (a.getNumChannels(), b.getNumChannels()); ++ch)
            if (! juce::exactlyEqual (a.getSample (ch, i), b.getSample (ch, i)))
                return i;
    return -1;
}
} // namespace

//==============================================================================
TEST (RenderTool, BadInputGetsOneLineAndNoOutput)
{
    // in.wav is 1.0 s long, which sets what "beyond the end" means in the cases below. quad.wav
    // has four channels, text.wav holds text, empty.aiff is zero bytes, and folder.wav is a
    // folder.
    WorkFolder work;
    writeAudio (work / "in.wav", testTone (2, 48000.0, 1.0), 48000.0);
    writeAudio (work / "quad.wav", testTone (4, 48000.0, 0.1), 48000.0);
    (work / "text.wav").replaceWithText ("not audio at all\n");
    (work / "empty.aiff").create();
    (work / "folder.wav").createDirectory();

    // `exitCode` is 1 for problems with files and 2 for bad arguments; `says` is a piece that must
    // appear in the single error line.
    struct Case
    {
        const char* what;
        juce::StringArray arguments;
        int exitCode;
        const char* says;
    };

    // All timed changes fall at times the 1.0 s input does not reach or cannot hold: 1.5, 1e19 and
    // 1.7e308 are "beyond the end", while inf is refused as not a time. The seed limit
    // 281474976710655 is the largest 48-bit value.
    const Case cases[] {
        { "missing input", { "nothing.wav", "-o", "out.wav" }, 1, "does not exist" },
        { "input is a folder", { "folder.wav", "-o", "out.wav" }, 1, "is a folder" },
        { "not audio", { "text.wav", "-o", "out.wav" }, 1, "not a WAV or AIFF" },
        { "empty file", { "empty.aiff", "-o", "out.wav" }, 1, "not a WAV or AIFF" },
        { "four channels", { "quad.wav", "-o", "out.wav" }, 1, "only mono and stereo" },
        { "unknown ID (case matters)", { "in.wav", "--set", "freeze=1", "-o", "out.wav" }, 2, "unknown parameter ID 'freeze'" },
        { "unknown ID in a timed change", { "in.wav", "--at", "0.5", "GRAINS=4", "-o", "out.wav" }, 2, "unknown parameter ID 'GRAINS'" },
        { "no equals sign", { "in.wav", "--set", "MIX", "-o", "out.wav" }, 2, "expected ID=VALUE" },
        { "value not a number", { "in.wav", "--set", "MIX=loud", "-o", "out.wav" }, 2, "not a number" },
        { "value with trailing text", { "in.wav", "--set", "MIX=50%", "-o", "out.wav" }, 2, "not a number" },
        { "empty value", { "in.wav", "--set", "DRIFT=", "-o", "out.wav" }, 2, "not a number" },
        { "value not finite", { "in.wav", "--set", "DRIFT=nan", "-o", "out.wav" }, 2, "not a number" },
        { "time beyond the input", { "in.wav", "--at", "1.5", "FREEZE=1", "-o", "out.wav" }, 2, "beyond the end" },
        { "negative time", { "in.wav", "--at", "-1", "FREEZE=1", "-o", "out.wav" }, 2, "0 or more" },
        { "time not a number", { "in.wav", "--at", "soon", "FREEZE=1", "-o", "out.wav" }, 2, "time in seconds" },
        { "output folder missing", { "in.wav", "-o", "no/such/folder/out.wav" }, 1, "does not exist" },
        { "output is a folder", { "in.wav", "-o", "folder.wav" }, 1, "is a folder" },
        { "unknown option", { "in.wav", "--loud", "-o", "out.wav" }, 2, "unknown option '--loud'" },
        { "option without its value", { "in.wav", "-o", "out.wav", "--tail" }, 2, "needs a value" },
        { "block size zero", { "in.wav", "--block-size", "0", "-o", "out.wav" }, 2, "--block-size" },
        { "block size not whole", { "in.wav", "--block-size", "64.5", "-o", "out.wav" }, 2, "--block-size" },
        { "time far beyond any input", { "in.wav", "--at", "1e19", "FREEZE=1", "-o", "out.wav" }, 2, "beyond the end" },
        { "largest finite time", { "in.wav", "--at", "1.7e308", "FREEZE=1", "-o", "out.wav" }, 2, "beyond the end" },
        { "infinite time", { "in.wav", "--at", "inf", "FREEZE=1", "-o", "out.wav" }, 2, "time in seconds" },
        { "seed not a number", { "in.wav", "--seed", "abc", "-o", "out.wav" }, 2, "--seed" },
        { "seed with a dash inside", { "in.wav", "--seed", "1-2", "-o", "out.wav" }, 2, "--seed needs a whole number from 0 to 281474976710655" },
        { "seed a lone dash", { "in.wav", "--seed", "-", "-o", "out.wav" }, 2, "--seed needs a whole number from 0 to" },
        { "seed negative", { "in.wav", "--seed", "-5", "-o", "out.wav" }, 2, "--seed needs a whole number from 0 to" },
        { "seed above 48 bits", { "in.wav", "--seed", "281474976710656", "-o", "out.wav" }, 2, "--seed needs a whole number from 0 to" },
        { "seed beyond 64 bits", { "in.wav", "--seed", "99999999999999999999", "-o", "out.wav" }, 2, "--seed needs a whole number" },
        { "block size with a sign", { "in.wav", "--block-size", "+64", "-o", "out.wav" }, 2, "--block-size needs a whole number from 1 to 65536" },
        { "block size in exponent form", { "in.wav", "--block-size", "1e3", "-o", "out.wav" }, 2, "--block-size" },
        { "output name with another extension", { "in.wav", "-o", "out.mp3" }, 2, "must end in .wav, .aif or .aiff" },
        { "output name without extension", { "in.wav", "-o", "out" }, 2, "must end in .wav, .aif or .aiff" },
        { "negative tail", { "in.wav", "--tail", "-2", "-o", "out.wav" }, 2, "--tail" },
        { "input and demo", { "in.wav", "--demo", "-o", "out.wav" }, 2, "either --demo or an input" },
        { "two inputs", { "in.wav", "in.wav", "-o", "out.wav" }, 2, "more than one input" },
        { "input without output", { "in.wav" }, 2, "no output file" },
    };

    // The folder is shared across cases, so each case must leave it exactly as it found it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // An earlier result sits where the output would go: a failure must leave it alone.
        (work / "out.wav").replaceWithText ("earlier result");
        // Taken after out.wav is rewritten, so the list includes it; any extra name after the run
        // means a file was left behind.
        const auto filesBefore = work.fileNames();

        const auto result = render (work, c.arguments);

        EXPECT_EQ (result.exitCode, c.exitCode);
        const auto lines = result.errLines();
        // ASSERT here, because the checks below index lines[0].
        ASSERT_EQ (lines.size(), 1) << result.err;
        EXPECT_TRUE (lines[0].startsWith ("ambertide-render: error: ")) << lines[0];
        EXPECT_TRUE (lines[0].contains (c.says)) << lines[0];
        EXPECT_TRUE (result.out.isEmpty()) << result.out;
        // Even cases that fail before reading the output path must not have touched the existing
        // out.wav.
        EXPECT_EQ ((work / "out.wav").loadFileAsString(), "earlier result");
        EXPECT_EQ (work.fileNames(), filesBefore); // no temporary file left behind
        // The "output folder missing" case must fail without creating any part of no/such/folder.
        EXPECT_FALSE ((work / "no").exists());
    }
}

TEST (RenderTool, PassesAudioThroughExactlyWhileCaptureOnly)
{
    // Freeze off at full mix: the output is the input, sample for sample, in its own
    // rate and channel count; a tail adds silence.
    WorkFolder work;
    // Covers stereo WAV at 48 kHz, mono AIFF at 44.1 kHz with a 0.25 s tail, and a low 8 kHz rate,
    // so rate and channel count are shown to pass through unchanged.
    struct Case { int channels; double rate; bool aiff; const char* input; double tail; };
    const Case cases[] { { 2, 48000.0, false, "in.wav", 0.0 }, { 1, 44100.0, true, "in.aiff", 0.25 }, { 2, 8000.0, false, "slow.wav", 0.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.input);
        const auto tone = testTone (c.channels, c.rate, 0.75);
        writeAudio (work / c.input, tone, c.rate, c.aiff);

        // Only the input, tail and output are given, so the renderer's defaults (freeze off) are
        // what is tested.
        const auto result = render (work, { c.input, "--tail", juce::String (c.tail), "-o", "out.wav" });
        ASSERT_EQ (result.exitCode, 0) << result.err;
        EXPECT_TRUE (result.err.isEmpty()) << result.err;
        // The summary on standard output must name the output by its full path.
        EXPECT_TRUE (result.out.contains ((work / "out.wav").getFullPathName())) << result.out;

        const auto out = readAudio (work / "out.wav");
        EXPECT_EQ (out.rate, c.rate);
        ASSERT_EQ (out.samples.getNumChannels(), c.channels);
        // For the AIFF case the expected length is 33075 + (int) (0.25 * 44100) = 33075 + 11025 =
        // 44100 frames.
        ASSERT_EQ (out.samples.getNumSamples(), tone.getNumSamples() + (int) (c.tail * c.rate));

        // AIFF input is 24-bit: compare against what the file holds.
        const auto in = readAudio (work / c.input);
        // Compares only the first input-length frames, as firstDifference stops at the shorter
        // buffer; the tail is checked below.
        EXPECT_EQ (firstDifference (out.samples, in.samples), -1);
        // The tail is checked on channel 0 only, each sample exactly 0.
        for (int i = tone.getNumSamples(); i < out.samples.getNumSamples(); ++i)
            ASSERT_EQ (out.samples.getSample (0, i), 0.0f) << i;
    }
}

TEST (RenderTool, TimedChangeTakesEffectOnItsOwnSample)
{
    WorkFolder work;
    writeAudio (work / "in.wav", testTone (2, 48000.0, 1.0), 48000.0);

    // Block size must not move the change: the change's sample (24592) lies inside the block
    // starting at 24576 with 512, and inside the block starting at 24541 (97 × 253) with 97. Size
    // 1 makes every sample a block boundary.
    for (const auto blockSize : { "512", "97", "1" })
    {
        SCOPED_TRACE (blockSize);
        const auto result = render (work, { "in.wav", "--at", "0.51234", "FREEZE=1", "--block-size", blockSize, "-o", "out.wav" });
        ASSERT_EQ (result.exitCode, 0) << result.err;

        // The freeze starts on sample floor (0.51234 * 48000) = 24592, inside a block.
        const auto in = readAudio (work / "in.wav");
        const auto out = readAudio (work / "out.wav");
        EXPECT_EQ (firstDifference (in.samples, out.samples), 24592);
    }
}

TEST (RenderTool, SeedMakesTheCloudReproducible)
{
    WorkFolder work;
    writeAudio (work / "in.wav", testTone (2, 48000.0, 1.0), 48000.0);
    const juce::StringArray common { "in.wav", "--set", "DETUNE=40", "--set", "DRIFT=60", "--set", "GRAIN_SIZE=60",
                                     "--at", "0.2", "FREEZE=1", "--tail", "0.5" };

    // Builds the shared arguments plus seed and output name, and returns the output file for
    // comparison.
    auto renderWithSeed = [&] (const char* seed, const char* output)
    {
        auto arguments = common;
        arguments.addArray ({ "--seed", seed, "-o", output });
        const auto result = render (work, arguments);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a lambda that returns a
        // value.
        EXPECT_EQ (result.exitCode, 0) << result.err;
        return (work / output);
    };

    const auto first = renderWithSeed ("42", "a.wav");
    const auto again = renderWithSeed ("42", "b.wav");
    const auto other = renderWithSeed ("43", "c.wav");

    // The same seed must give byte-identical files, and the next seed must give a different file.
    EXPECT_TRUE (first.hasIdenticalContentTo (again));
    EXPECT_FALSE (first.hasIdenticalContentTo (other));
}

TEST (RenderTool, OutOfRangeValuesAreClampedWithAWarning)
{
    WorkFolder work;
    writeAudio (work / "in.wav", testTone (2, 48000.0, 0.5), 48000.0);

    // A fixed seed makes the clamped run comparable byte for byte with the run given the limit
    // itself.
    const auto clamped = render (work, { "in.wav", "--seed", "1", "--set", "GRAIN_COUNT=99", "--at", "0.1", "FREEZE=1", "-o", "a.wav" });
    ASSERT_EQ (clamped.exitCode, 0) << clamped.err;
    const auto lines = clamped.errLines();
    ASSERT_EQ (lines.size(), 1) << clamped.err;
    EXPECT_TRUE (lines[0].startsWith ("ambertide-render: warning: GRAIN_COUNT=99 is outside 2 to 32; using 32")) << lines[0];

    const auto limit = render (work, { "in.wav", "--seed", "1", "--set", "GRAIN_COUNT=32", "--at", "0.1", "FREEZE=1", "-o", "b.wav" });
    ASSERT_EQ (limit.exitCode, 0) << limit.err;
    // Identical files show that 99 was treated exactly as 32, not just reported.
    EXPECT_TRUE ((work / "a.wav").hasIdenticalContentTo (work / "b.wav"));
}

TEST (RenderTool, DemoNeedsNothingOnDisk)
{
    WorkFolder work;
    // Without an input the renderer makes its demo, and with no -o it writes ambertide-demo.wav in
    // the working folder.
    const auto result = render (work, { "--seed", "7" });
    ASSERT_EQ (result.exitCode, 0) << result.err;

    const auto demo = readAudio (work / "ambertide-demo.wav");
    EXPECT_EQ (demo.rate, 48000.0);
    EXPECT_EQ (demo.samples.getNumChannels(), 2);
    // 12 s at 48 kHz is 576000 frames.
    EXPECT_EQ (demo.samples.getNumSamples(), 12 * 48000);
    EXPECT_TRUE (result.out.contains ("ambertide-demo.wav"));
    EXPECT_EQ (work.fileNames(), juce::StringArray ({ "ambertide-demo.wav" }));

    // The freeze (4 s to 8 s) holds a sound while the phrase goes on. A release given for the
    // same moment as the demo's own freeze overrides it, which leaves the phrase as it is.
    const auto unfrozen = render (work, { "--demo", "--at", "4", "FREEZE=0", "-o", "dry.wav" });
    // Same demo, but the freeze is released at 4 s, the moment the demo's own freeze starts.
    ASSERT_EQ (unfrozen.exitCode, 0) << unfrozen.err;
    const auto dry = readAudio (work / "dry.wav");
    // The two renders agree exactly up to frame 192000 (4 s), where the freeze would have begun.
    EXPECT_EQ (firstDifference (demo.samples, dry.samples), 4 * 48000);

    // True if channel 0 differs anywhere in [from, to).
    auto differs = [&] (int from, int to)
    {
        for (int i = from; i < to; ++i)
            if (! juce::exactlyEqual (demo.samples.getSample (0, i), dry.samples.getSample (0, i)))
                return true;
        return false;
    };
    // While the freeze held (5 to 7 s) the renders must differ.
    EXPECT_TRUE (differs (5 * 48000, 7 * 48000));
    // By 10 s, after the freeze ends at 8 s, the renders must agree exactly again.
    EXPECT_FALSE (differs (10 * 48000, 12 * 48000));
}

TEST (RenderTool, LargestSeedIsUsed)
{
    WorkFolder work;
    // A short mono input keeps this run quick; only acceptance of the largest 48-bit seed is
    // checked.
    writeAudio (work / "in.wav", testTone (1, 48000.0, 0.25), 48000.0);
    const auto result = render (work, { "in.wav", "--seed", "281474976710655", "-o", "out.wav" });
    EXPECT_EQ (result.exitCode, 0) << result.err;
}

//==============================================================================
// Input files as they are met: cut short by a crash or a download, from other programs'
// odd corners, or made to hurt. Each ends in time, in little memory, with at most one line.
TEST (RenderToolHostileFiles, RenderWhatIsThereOrSayWhyNot)
{
    // One case per fixture file; framesRendered is how many frames the output must hold when the
    // exit code is 0.
    struct Case
    {
        const char* file;
        int exitCode;
        const char* says; // the one line on standard error (a warning when the exit code is 0)
        // Used only for exit code 0, where the output must match the file's first framesRendered
        // frames.
        int framesRendered;
    };

    // Cut-short files are rendered with a warning and exit 0. Unsupported formats and unusable
    // headers exit 1 with no output.
    const Case cases[] {
        { "good-stereo-16bit.wav", 0, nullptr, 64 },
        { "good-mono-24bit.aiff", 0, nullptr, 64 },
        { "channel-mask-top-bit.wav", 0, nullptr, 64 },

        { "data-claims-4gb.wav", 0, "is cut short: its header claims 1073741823 frames (22369.621 s) but it holds 64 (0.001 s); rendering those", 64 },
        { "rf64-claims-1tb.wav", 0, "is cut short: its header claims 250000000000 frames", 64 },
        { "cut-in-half.wav", 0, "is cut short: its header claims 64 frames (0.001 s) but it holds 32", 32 },
        { "cut-short.aiff", 0, "is cut short: its header claims 64 frames (0.001 s) but it holds 32", 32 },
        { "header-only.wav", 1, "the input 'header-only.wav' holds no audio (its header claims 64 frames)", 0 },

        { "int12-in-16bit-containers.wav", 1, "is a WAV in a sample format this program does not read (12-bit integer in 16-bit containers; "
                                              "it reads 8, 16, 24 and 32-bit integer and 32-bit float)", 0 },
        { "float64.wav", 1, "is a WAV in a sample format this program does not read (64-bit float;", 0 },
        { "extensible-float64.wav", 1, "is a WAV in a sample format this program does not read (64-bit float;", 0 },
        { "mu-law.wav", 1, "is a WAV in a sample format this program does not read (mu-law;", 0 },
        { "a-law.wav", 1, "is a WAV in a sample format this program does not read (A-law;", 0 },
        { "ima-adpcm.wav", 1, "is a WAV in a sample format this program does not read (IMA ADPCM;", 0 },
        { "channels-65535.wav", 1, "has 65535 channels; only mono and stereo are supported", 0 },
        { "int12.aiff", 1, "is an AIFF in a sample format this program does not read (12-bit integer;", 0 },
        { "int64.aiff", 1, "is an AIFF in a sample format this program does not read (64-bit integer;", 0 },
        { "bits-0.aiff", 1, "is an AIFF in a sample format this program does not read (0-bit integer;", 0 },
        { "float64.aiff", 1, "is an AIFF in a sample format this program does not read (64-bit float;", 0 },

        // Once a hang, a runaway allocation and undefined behaviour in the framework's reader.
        { "truncated-adtl.wav", 1, "the input 'truncated-adtl.wav' holds no audio", 0 },
        { "huge-cue.wav", 1, "the input 'huge-cue.wav' holds no audio", 0 },
        { "huge-smpl.wav", 1, "the input 'huge-smpl.wav' holds no audio", 0 },
        { "huge-markers.aiff", 0, nullptr, 64 },
        { "huge-comments.aiff", 0, nullptr, 64 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        // A new folder per case, so a failed case cannot affect the next one.
        WorkFolder work;
        const auto input = work / c.file;
        ASSERT_TRUE (fixture (c.file).copyFileTo (input));
        juce::MemoryBlock before;
        // The input's bytes are saved to prove the renderer never writes to its input, even when
        // it is damaged.
        input.loadFileAsData (before);

        // The 10 s limit turns a hang into a timed-out failure rather than a stuck test run.
        const auto result = RenderProcess (work, { c.file, "-o", "out.wav" }).finish (10.0);

        ASSERT_FALSE (result.timedOut);
        EXPECT_EQ (result.exitCode, c.exitCode) << result.err;
        EXPECT_LT (result.seconds, 2.0); // about 0.1 s in a plain build
        // Bounds memory, so a header that claims gigabytes of audio must not be allocated as if it
        // were real.
        EXPECT_LT (result.peakMemoryMB, 300);

        const auto lines = result.errLines();
        // A file read cleanly must produce nothing on standard error.
        if (c.says == nullptr)
        {
            EXPECT_EQ (lines.size(), 0) << result.err;
        }
        else
        {
            ASSERT_EQ (lines.size(), 1) << result.err;
            // The prefix must match the outcome: a warning on success, an error on failure.
            EXPECT_TRUE (lines[0].startsWith (c.exitCode == 0 ? "ambertide-render: warning: " : "ambertide-render: error: ")) << lines[0];
            EXPECT_TRUE (lines[0].contains (c.says)) << lines[0];
        }

        juce::MemoryBlock after;
        input.loadFileAsData (after);
        EXPECT_EQ (before, after);

        if (c.exitCode != 0)
        {
            // After a failure only the copied input may remain: no output and no temporary file.
            EXPECT_EQ (work.fileNames(), juce::StringArray ({ c.file }));
            continue;
        }

        // What was rendered is what the file holds, sample for sample (freeze is off).
        const auto out = readAudio (work / "out.wav");
        // Reads at most framesRendered frames, because these inputs' headers claim more frames
        // than they hold.
        const auto in = readAudio (input, c.framesRendered);
        ASSERT_EQ (out.samples.getNumSamples(), c.framesRendered);
        EXPECT_EQ (firstDifference (out.samples, in.samples), -1);
    }
}

TEST (RenderToolHostileFiles, SignalWhileOpeningStopsAtOnce)
{
    // A header of a million and a half small chunks before the format: opening it takes
    // seconds, and Ctrl-C must not wait for that.
    WorkFolder work;
    {
        // Builds the WAV by hand: a RIFF header, 1.5 million tiny "junk" chunks, then a valid fmt
        // chunk and a data chunk.
        juce::MemoryOutputStream wav;
        constexpr int junkChunks = 1500000;
        wav.write ("RIFF", 4);
        // The RIFF size counts everything after this field: 4 for "WAVE", 10 per junk chunk (id,
        // size and 2 data bytes), 24 for fmt (8 header + 16 body), and 8 + 4 for data. That is
        // 15000040 bytes.
        wav.writeInt (4 + junkChunks * 10 + 24 + 8 + 4);
        wav.write ("WAVE", 4);
        for (int i = 0; i < junkChunks; ++i)
        {
            wav.write ("junk", 4);
            wav.writeInt (2);
            // Each junk chunk declares 2 bytes of data and holds exactly 2, so the chunk sizes are
            // consistent.
            wav.writeShort (0);
        }
        wav.write ("fmt ", 4);
        wav.writeInt (16);
        // Standard PCM fmt fields: format 1 (integer PCM) and 1 channel.
        for (const auto value : { 1, 1 })
            wav.writeShort ((short) value);
        // 48000 Hz, 96000 bytes per second (48000 × 2), 2-byte frames, 16 bits.
        wav.writeInt (48000);
        wav.writeInt (96000);
        wav.writeShort (2);
        wav.writeShort (16);
        // The data chunk holds 4 bytes, two 16-bit frames.
        wav.write ("data", 4);
        wav.writeInt (4);
        wav.writeInt (0);
        ASSERT_TRUE ((work / "slow.wav").replaceWithData (wav.getData(), wav.getDataSize()));
    }

    // Each of the three signals must be handled the same way.
    for (const auto signal : { SIGINT, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (signal);
        RenderProcess process (work, { "slow.wav", "-o", "out.wav" });
        // 300 ms gives the renderer time to start and be inside the slow header scan when the
        // signal arrives.
        juce::Thread::sleep (300);
        process.signal (signal);
        const auto result = process.finish (10.0);

        // 130 is a normal exit chosen by the renderer; being killed by the signal would show as
        // -1.
        EXPECT_EQ (result.exitCode, 130) << result.err;
        EXPECT_LT (result.seconds, 1.0);
        ASSERT_EQ (result.errLines().size(), 1) << result.err;
        EXPECT_TRUE (result.errLines()[0].startsWith ("ambertide-render: error: interrupted")) << result.err;
        // Nothing but the input may remain after an interrupt while opening.
        EXPECT_EQ (work.fileNames(), juce::StringArray ({ "slow.wav" }));
    }
}

//==============================================================================
TEST (RenderTool, SignalWhileRenderingLeavesNothingBehind)
{
    WorkFolder work;
    writeAudio (work / "in.wav", testTone (2, 48000.0, 0.5), 48000.0);

    for (const auto signal : { SIGINT, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE (signal);
        // A one-hour tail keeps the render going long enough to be interrupted.
        RenderProcess process (work, { "in.wav", "--tail", "3600", "-o", "out.wav" });

        // Wait for the hidden temporary file: the render is under way.
        for (int i = 0; i < 1000 && work.fileNames().size() < 2; ++i)
            juce::Thread::sleep (10);
        // The loop above waits up to 1000 × 10 ms = 10 s for a second entry to appear next to
        // in.wav. Without it, the signal could arrive before rendering began.
        ASSERT_EQ (work.fileNames().size(), 2);

        // Sent only once writing is under way, so the temporary file must be cleaned up.
        process.signal (signal);
        const auto result = process.finish (10.0);

        EXPECT_EQ (result.exitCode, 130);
        EXPECT_LT (result.seconds, 1.0);
        ASSERT_EQ (result.errLines().size(), 1) << result.err;
        EXPECT_EQ (result.errLines()[0], "ambertide-render: error: interrupted; nothing was written");
        // The temporary file must be gone and no out.wav created.
        EXPECT_EQ (work.fileNames(), juce::StringArray ({ "in.wav" }));
    }
}

TEST (RenderTool, OutputsThatWouldLoseDataAreRefused)
{
    struct Case
    {
        const char* what;
        // `prepare` sets up the folder after in.wav is written, and `arguments` is built per case
        // because one case needs the folder's name.
        std::function<void (WorkFolder&)> prepare;
        std::function<juce::StringArray (WorkFolder&)> arguments;
        const char* says;
    };

    // Returns a prepare step that makes a symbolic link; target and name are captured by value so
    // the step can run later.
    const auto link = [] (const char* target, const char* name)
    {
        return [=] (WorkFolder& work) { ASSERT_EQ (symlink (target, (work / name).getFullPathName().toRawUTF8()), 0); };
    };

    // Each case points the output at something that must not be overwritten: the input by name,
    // another path or a link, a read-only file, or a full device. The hard-link case calls ::link
    // because the local lambda named link hides the POSIX function.
    const Case cases[] {
        { "output named as the input", [] (WorkFolder&) {}, [] (WorkFolder&) { return juce::StringArray { "in.wav", "-o", "in.wav" }; },
          "the output 'in.wav' is the input file" },
        { "the input by another path", [] (WorkFolder&) {},
          [] (WorkFolder& work) { return juce::StringArray { "./in.wav", "-o", "../" + work.folder.getFileName() + "/in.wav" }; },
          "is the input file" },
        { "a symbolic link to the input", link ("in.wav", "link.wav"),
          [] (WorkFolder&) { return juce::StringArray { "in.wav", "-o", "link.wav" }; }, "the output 'link.wav' is the input file" },
        { "the input through a symbolic link", link ("in.wav", "link.wav"),
          [] (WorkFolder&) { return juce::StringArray { "link.wav", "-o", "in.wav" }; }, "is the input file" },
        { "a hard link to the input",
          [] (WorkFolder& work) { ASSERT_EQ (::link ((work / "in.wav").getFullPathName().toRawUTF8(), (work / "hard.wav").getFullPathName().toRawUTF8()), 0); },
          [] (WorkFolder&) { return juce::StringArray { "in.wav", "-o", "hard.wav" }; }, "the output 'hard.wav' is the input file" },
        { "a read-only file",
          [] (WorkFolder& work) { (work / "kept.wav").replaceWithText ("keep me"); chmod ((work / "kept.wav").getFullPathName().toRawUTF8(), 0444); },
          [] (WorkFolder&) { return juce::StringArray { "in.wav", "-o", "kept.wav" }; }, "the output 'kept.wav' is read-only" },
        { "a full device", [] (WorkFolder&) {}, [] (WorkFolder&) { return juce::StringArray { "in.wav", "-o", "/dev/full" }; },
          "writing '/dev/full' failed: No space left on device" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        WorkFolder work;
        writeAudio (work / "in.wav", testTone (2, 48000.0, 0.25), 48000.0);
        // Runs after in.wav exists, so links made here point at a real file.
        c.prepare (work);
        juce::MemoryBlock input;
        (work / "in.wav").loadFileAsData (input);
        // Taken after prepare, so the links and kept.wav count as expected names.
        const auto filesBefore = work.fileNames();

        const auto result = render (work, c.arguments (work));

        // All of these refusals are file problems, so all exit with 1.
        EXPECT_EQ (result.exitCode, 1);
        ASSERT_EQ (result.errLines().size(), 1) << result.err;
        EXPECT_TRUE (result.errLines()[0].startsWith ("ambertide-render: error: ")) << result.err;
        EXPECT_TRUE (result.errLines()[0].contains (c.says)) << result.err;
        juce::MemoryBlock inputAfter;
        (work / "in.wav").loadFileAsData (inputAfter);
        EXPECT_EQ (input, inputAfter);
        EXPECT_EQ (work.fileNames(), filesBefore);
        // Only the read-only case creates kept.wav; its text must be unchanged.
        if ((work / "kept.wav").exists())
        {
            EXPECT_EQ ((work / "kept.wav").loadFileAsString(), "keep me");
        }
    }

    // /dev/full must still be a character device, so the failed write did not replace it with a
    // regular file.
    struct stat info {};
    ASSERT_EQ (stat ("/dev/full", &info), 0);
    EXPECT_TRUE (S_ISCHR (info.st_mode));
}

TEST (RenderTool, OutputsGoWhereTheyAreAsked)
{
    WorkFolder work;
    const auto tone = testTone (2, 48000.0, 0.25);
    writeAudio (work / "in.wav", tone, 48000.0);
    // The reference is the input as reread from disk, not the tone.
    const auto input = readAudio (work / "in.wav");

    // The extension picks the format, in either case; AIFF is 24-bit.
    for (const auto* name : { "out.aiff", "OUT.AIF" })
    {
        // The extension decides the format whatever its case: ".aiff" and ".AIF" both give AIFF.
        SCOPED_TRACE (name);
        const auto result = render (work, { "in.wav", "-o", name });
        ASSERT_EQ (result.exitCode, 0) << result.err;
        // "FORM" is the id an AIFF file begins with, so this checks the container type.
        EXPECT_TRUE ((work / name).loadFileAsString().startsWith ("FORM"));
        const auto out = readAudio (work / name);
        EXPECT_EQ (out.bitsPerSample, 24);
        ASSERT_EQ (out.samples.getNumSamples(), tone.getNumSamples());
        // 24-bit output is compared with a tolerance: one 24-bit step is about 1.2e-7, well inside
        // 1.0e-6. Only channel 1 is checked here.
        for (int i = 0; i < tone.getNumSamples(); ++i)
            ASSERT_NEAR (out.samples.getSample (1, i), input.samples.getSample (1, i), 1.0e-6) << i;
    }

    // A device is written in place: /dev/null swallows it and stays a device.
    {
        // Writing to a device must write in place rather than replace the path with a file.
        const auto result = render (work, { "in.wav", "-o", "/dev/null" });
        EXPECT_EQ (result.exitCode, 0) << result.err;
        struct stat info {};
        ASSERT_EQ (stat ("/dev/null", &info), 0);
        EXPECT_TRUE (S_ISCHR (info.st_mode));
    }

    // "-" streams a WAV to standard output, complete with its length; the summary goes to standard error.
    {
        // With "-", the audio goes to standard output, so the summary must go to standard error to
        // keep the WAV bytes unmixed.
        const auto result = render (work, { "in.wav", "-o", "-" });
        ASSERT_EQ (result.exitCode, 0) << result.err;
        EXPECT_TRUE (result.err.contains ("wrote standard output")) << result.err;
        // Parsing the captured bytes as a WAV checks that the header written to the stream gives
        // the right length.
        const auto streamed = readWav (result.outBytes);
        EXPECT_EQ (streamed.rate, 48000.0);
        ASSERT_EQ (streamed.samples.getNumSamples(), tone.getNumSamples());
        EXPECT_EQ (firstDifference (streamed.samples, input.samples), -1);
    }

    // A symbolic link stays a link; the file it names gets the render, even one not there yet.
    (work / "takes").createDirectory();
    for (const auto* target : { "takes/existing.wav", "takes/new.wav" })
    {
        SCOPED_TRACE (target);
        // Only the "existing" target is created beforehand, with text content, so both an existing
        // target and a missing one are covered.
        if (juce::String (target).contains ("existing"))
            (work / target).replaceWithText ("old take");
        (work / "link.wav").deleteFile();
        // The relative target resolves from the link's own folder, here the work folder.
        ASSERT_EQ (symlink (target, (work / "link.wav").getFullPathName().toRawUTF8()), 0);

        const auto result = render (work, { "in.wav", "-o", "link.wav" });
        ASSERT_EQ (result.exitCode, 0) << result.err;
        // The link must still be a link after the render, not replaced by a regular file.
        EXPECT_TRUE ((work / "link.wav").isSymbolicLink());
        EXPECT_EQ (readAudio (work / target).samples.getNumSamples(), tone.getNumSamples());
    }

    // The final listing proves no temporary files were left and the link was not replaced; files
    // inside "takes" are not listed.
    EXPECT_EQ (work.fileNames(), juce::StringArray ({ "OUT.AIF", "in.wav", "link.wav", "out.aiff", "takes" }));
}
