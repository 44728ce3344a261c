// ambertide-render, run as a user would run it: exit codes, messages, and the files it leaves.
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>
#include <sys/wait.h>

namespace
{
/** A fresh folder per test, removed afterwards. */
struct WorkFolder
{
    WorkFolder()
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile ("ambertide-render-test", {});
        folder.createDirectory();
    }

    ~WorkFolder() { folder.deleteRecursively(); }

    juce::File operator/ (const char* name) const { return folder.getChildFile (name); }

    juce::StringArray fileNames() const
    {
        juce::StringArray names;
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories)) // hidden ones too
            names.add (entry.getFile().getFileName());
        names.sort (false);
        return names;
    }

    juce::File folder;
};

struct Result
{
    int exitCode = -1;
    juce::String out, err;

    juce::StringArray errLines() const
    {
        juce::StringArray lines;
        lines.addLines (err.trimEnd());
        lines.removeEmptyStrings();
        return lines;
    }
};

juce::String quoted (const juce::String& argument)
{
    return "'" + argument.replace ("'", "'\\''") + "'";
}

/** Runs the renderer in the folder with the given arguments. */
Result render (const WorkFolder& work, const juce::StringArray& arguments)
{
    auto command = "cd " + quoted (work.folder.getFullPathName()) + " && " + quoted (AMBERTIDE_RENDER_PATH);
    for (const auto& argument : arguments)
        command << " " << quoted (argument);

    const auto outFile = juce::File::createTempFile ("out");
    const auto errFile = juce::File::createTempFile ("err");
    command << " > " << quoted (outFile.getFullPathName()) << " 2> " << quoted (errFile.getFullPathName()) << " < /dev/null";

    Result result;
    const auto status = std::system (command.toRawUTF8());
    result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    result.out = outFile.loadFileAsString();
    result.err = errFile.loadFileAsString();
    outFile.deleteFile();
    errFile.deleteFile();
    return result;
}

/** Two partials, different per channel, never zero for long. */
juce::AudioBuffer<float> testTone (int channels, double rate, double seconds)
{
    juce::AudioBuffer<float> tone (channels, (int) (seconds * rate));
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (ch, i, (float) (0.4 * std::sin (0.031 * (ch + 1) * i) + 0.2 * std::cos (0.0071 * i) + 0.05));
    return tone;
}

void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, bool aiff = false)
{
    file.deleteFile();
    std::unique_ptr<juce::AudioFormat> format;
    if (aiff)
        format = std::make_unique<juce::AiffAudioFormat>();
    else
        format = std::make_unique<juce::WavAudioFormat>();

    auto stream = file.createOutputStream();
    ASSERT_NE (stream, nullptr);
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(),
                                                                                aiff ? 24 : 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release();
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

struct Audio
{
    juce::AudioBuffer<float> samples;
    double rate = 0.0;
};

Audio readAudio (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    Audio audio;
    if (reader == nullptr)
        return audio;
    audio.rate = reader->sampleRate;
    audio.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio.samples, 0, (int) reader->lengthInSamples, 0, true, true);
    return audio;
}

/** Index of the first sample where the two differ in any channel, or -1. */
int firstDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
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
    WorkFolder work;
    writeAudio (work / "in.wav", testTone (2, 48000.0, 1.0), 48000.0);
    writeAudio (work / "quad.wav", testTone (4, 48000.0, 0.1), 48000.0);
    (work / "text.wav").replaceWithText ("not audio at all\n");
    (work / "empty.aiff").create();
    (work / "folder.wav").createDirectory();

    struct Case
    {
        const char* what;
        juce::StringArray arguments;
        int exitCode;
        const char* says;
    };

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
        { "seed not a number", { "in.wav", "--seed", "abc", "-o", "out.wav" }, 2, "--seed" },
        { "negative tail", { "in.wav", "--tail", "-2", "-o", "out.wav" }, 2, "--tail" },
        { "input and demo", { "in.wav", "--demo", "-o", "out.wav" }, 2, "either --demo or an input" },
        { "two inputs", { "in.wav", "in.wav", "-o", "out.wav" }, 2, "more than one input" },
        { "input without output", { "in.wav" }, 2, "no output file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // An earlier result sits where the output would go: a failure must leave it alone.
        (work / "out.wav").replaceWithText ("earlier result");
        const auto filesBefore = work.fileNames();

        const auto result = render (work, c.arguments);

        EXPECT_EQ (result.exitCode, c.exitCode);
        const auto lines = result.errLines();
        ASSERT_EQ (lines.size(), 1) << result.err;
        EXPECT_TRUE (lines[0].startsWith ("ambertide-render: error: ")) << lines[0];
        EXPECT_TRUE (lines[0].contains (c.says)) << lines[0];
        EXPECT_TRUE (result.out.isEmpty()) << result.out;
        EXPECT_EQ ((work / "out.wav").loadFileAsString(), "earlier result");
        EXPECT_EQ (work.fileNames(), filesBefore); // no temporary file left behind
        EXPECT_FALSE ((work / "no").exists());
    }
}

TEST (RenderTool, PassesAudioThroughExactlyWhileCaptureOnly)
{
    // Freeze off at full mix: the output is the input, sample for sample, in its own
    // rate and channel count; a tail adds silence.
    WorkFolder work;
    struct Case { int channels; double rate; bool aiff; const char* input; double tail; };
    const Case cases[] { { 2, 48000.0, false, "in.wav", 0.0 }, { 1, 44100.0, true, "in.aiff", 0.25 }, { 2, 8000.0, false, "slow.wav", 0.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.input);
        const auto tone = testTone (c.channels, c.rate, 0.75);
        writeAudio (work / c.input, tone, c.rate, c.aiff);

        const auto result = render (work, { c.input, "--tail", juce::String (c.tail), "-o", "out.wav" });
        ASSERT_EQ (result.exitCode, 0) << result.err;
        EXPECT_TRUE (result.err.isEmpty()) << result.err;
        EXPECT_TRUE (result.out.contains ((work / "out.wav").getFullPathName())) << result.out;

        const auto out = readAudio (work / "out.wav");
        EXPECT_EQ (out.rate, c.rate);
        ASSERT_EQ (out.samples.getNumChannels(), c.channels);
        ASSERT_EQ (out.samples.getNumSamples(), tone.getNumSamples() + (int) (c.tail * c.rate));

        // AIFF input is 24-bit: compare against what the file holds.
        const auto in = readAudio (work / c.input);
        EXPECT_EQ (firstDifference (out.samples, in.samples), -1);
        for (int i = tone.getNumSamples(); i < out.samples.getNumSamples(); ++i)
            ASSERT_EQ (out.samples.getSample (0, i), 0.0f) << i;
    }
}

TEST (RenderTool, TimedChangeTakesEffectOnItsOwnSample)
{
    WorkFolder work;
    writeAudio (work / "in.wav", testTone (2, 48000.0, 1.0), 48000.0);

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

    auto renderWithSeed = [&] (const char* seed, const char* output)
    {
        auto arguments = common;
        arguments.addArray ({ "--seed", seed, "-o", output });
        const auto result = render (work, arguments);
        EXPECT_EQ (result.exitCode, 0) << result.err;
        return (work / output);
    };

    const auto first = renderWithSeed ("42", "a.wav");
    const auto again = renderWithSeed ("42", "b.wav");
    const auto other = renderWithSeed ("43", "c.wav");

    EXPECT_TRUE (first.hasIdenticalContentTo (again));
    EXPECT_FALSE (first.hasIdenticalContentTo (other));
}

TEST (RenderTool, OutOfRangeValuesAreClampedWithAWarning)
{
    WorkFolder work;
    writeAudio (work / "in.wav", testTone (2, 48000.0, 0.5), 48000.0);

    const auto clamped = render (work, { "in.wav", "--seed", "1", "--set", "GRAIN_COUNT=99", "--at", "0.1", "FREEZE=1", "-o", "a.wav" });
    ASSERT_EQ (clamped.exitCode, 0) << clamped.err;
    const auto lines = clamped.errLines();
    ASSERT_EQ (lines.size(), 1) << clamped.err;
    EXPECT_TRUE (lines[0].startsWith ("ambertide-render: warning: GRAIN_COUNT=99 is outside 2 to 32; using 32")) << lines[0];

    const auto limit = render (work, { "in.wav", "--seed", "1", "--set", "GRAIN_COUNT=32", "--at", "0.1", "FREEZE=1", "-o", "b.wav" });
    ASSERT_EQ (limit.exitCode, 0) << limit.err;
    EXPECT_TRUE ((work / "a.wav").hasIdenticalContentTo (work / "b.wav"));
}

TEST (RenderTool, DemoNeedsNothingOnDisk)
{
    WorkFolder work;
    const auto result = render (work, { "--seed", "7" });
    ASSERT_EQ (result.exitCode, 0) << result.err;

    const auto demo = readAudio (work / "ambertide-demo.wav");
    EXPECT_EQ (demo.rate, 48000.0);
    EXPECT_EQ (demo.samples.getNumChannels(), 2);
    EXPECT_EQ (demo.samples.getNumSamples(), 12 * 48000);
    EXPECT_TRUE (result.out.contains ("ambertide-demo.wav"));
    EXPECT_EQ (work.fileNames(), juce::StringArray ({ "ambertide-demo.wav" }));

    // The freeze (4 s to 8 s) holds a sound while the phrase goes on. A release given for the
    // same moment as the demo's own freeze overrides it, which leaves the phrase as it is.
    const auto unfrozen = render (work, { "--demo", "--at", "4", "FREEZE=0", "-o", "dry.wav" });
    ASSERT_EQ (unfrozen.exitCode, 0) << unfrozen.err;
    const auto dry = readAudio (work / "dry.wav");
    EXPECT_EQ (firstDifference (demo.samples, dry.samples), 4 * 48000);

    auto differs = [&] (int from, int to)
    {
        for (int i = from; i < to; ++i)
            if (! juce::exactlyEqual (demo.samples.getSample (0, i), dry.samples.getSample (0, i)))
                return true;
        return false;
    };
    EXPECT_TRUE (differs (5 * 48000, 7 * 48000));
    EXPECT_FALSE (differs (10 * 48000, 12 * 48000));
}
