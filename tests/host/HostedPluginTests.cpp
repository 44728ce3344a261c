// What a host sees of the built VST3 and LV2 bundles: identity, buses, MIDI,
// parameters and their identifiers, tail and latency, audio, bypass and saved state.

#include "HostedPlugin.h"

#include <cstdint>
#include <set>

using namespace ambertide::host;

namespace
{
struct ParameterRow
{
    const char* id;
    const char* name;
    const char* label;        // units, as VST3 hosts show them
    const char* vst3Text;     // the plug-in's own text for the default value
    const char* lv2Text;      // LV2 has no value-to-text call: hosts print the number or a scale-point label
};

// In the order of the plug-in's parameter indices.
const ParameterRow parameterRows[] {
    { "FREEZE",      "Freeze",      "",      "Off",    "Off" },
    { "THRESHOLD",   "Threshold",   "dB",    "-40.0",  "-40" },
    { "MODE",        "Mode",        "",      "Manual", "Manual" },
    { "DRIFT",       "Drift",       "%",     "0.0",    "0" },
    { "MIX",         "Mix",         "%",     "100.0",  "100" },
    { "GRAIN_SIZE",  "Grain Size",  "ms",    "400",    "400" },
    { "GRAIN_COUNT", "Grain Count", "",      "8",      "8" },
    { "LFO_RATE",    "LFO Rate",    "Hz",    "0.50",   "0.5" },
    { "LFO_DEPTH",   "LFO Depth",   "%",     "50.0",   "50" },
    { "LFO_SHAPE",   "LFO Shape",   "",      "Sine",   "Sine" },
    { "REVERSE",     "Reverse",     "",      "Off",    "Off" },
    { "DETUNE",      "Detune",      "cents", "5.0",    "5" },
};

constexpr auto numParameters = (int) std::size (parameterRows);

/** The identifier VST3 hosts store for a parameter: the 32-bit string hash
    h = 31 * h + c over the ID's characters, with the top bit cleared. */
std::uint32_t hashedParameterID (const char* id)
{
    std::uint32_t hash = 0;

    for (auto* c = id; *c != 0; ++c)
        hash = 31u * hash + (std::uint32_t) (unsigned char) *c;

    return hash & 0x7fffffffu;
}

/** What a host stores in its projects to name a parameter: the hashed number in
    VST3, the parameter's property URI (plug-in URI, colon, string ID) in LV2. */
juce::String storedIdentifier (Format format, const char* id)
{
    return format == Format::vst3 ? juce::String (hashedParameterID (id))
                                  : juce::String (AMBERTIDE_LV2_URI) + ":" + id;
}

/** The identifier of a hosted parameter, without the "des:" that JUCE's LV2 host puts
    in front of parameters that are LV2 properties rather than control ports. */
juce::String storedIdentifier (juce::AudioProcessorParameter* parameter)
{
    const auto id = parameterID (parameter);
    return id.startsWith ("des:") ? id.substring (4) : id;
}

/** LV2 parameters are a set, not a list, so hosts find them by identifier, as the tests do. */
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, Format format, const char* id)
{
    for (auto* parameter : ownParameters (instance))
        if (storedIdentifier (parameter) == storedIdentifier (format, id))
            return parameter;

    return nullptr;
}

/** Runs one block of the test signal through the instance; returns the largest
    difference between what went in and what came out. */
float processAndCompare (juce::AudioPluginInstance& instance, juce::int64& position,
                         int blockLength, double sampleRate, float* loudest = nullptr)
{
    juce::AudioBuffer<float> input (2, blockLength), buffer (2, blockLength);
    juce::MidiBuffer midi;
    fillSignal (input, position, sampleRate);
    buffer.makeCopyOf (input);
    instance.processBlock (buffer, midi);
    position += blockLength;

    float worst = 0.0f;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockLength; ++i)
        {
            worst = juce::jmax (worst, std::abs (buffer.getSample (channel, i) - input.getSample (channel, i)));

            if (loudest != nullptr)
                *loudest = juce::jmax (*loudest, std::abs (buffer.getSample (channel, i)));
        }

    return worst;
}

class HostedPluginTest : public testing::TestWithParam<Format>
{
protected:
    HostedPlugin plugin { GetParam() };
};

//==============================================================================
TEST_P (HostedPluginTest, ScanFindsOneEffectByVelmoraAudio)
{
    const auto* description = plugin.description();
    ASSERT_NE (description, nullptr) << "no plug-in found in " << bundlePath (GetParam());

    EXPECT_EQ (description->name, "Ambertide");
    EXPECT_EQ (description->manufacturerName, "Velmora Audio");
    EXPECT_EQ (description->pluginFormatName, formatName (GetParam()));
    EXPECT_FALSE (description->isInstrument);

    if (GetParam() == Format::vst3)
    {
        EXPECT_EQ (description->category, "Fx");
        EXPECT_EQ (description->version, "1.0.0");
    }
}

TEST_P (HostedPluginTest, InstanceIsAnEffectWithoutMidiAndWithOneStereoBusEachWay)
{
    auto instance = plugin.create();
    ASSERT_NE (instance, nullptr);

    EXPECT_EQ (instance->getName(), "Ambertide");
    const auto described = instance->getPluginDescription();
    EXPECT_EQ (described.numInputChannels, 2);
    EXPECT_EQ (described.numOutputChannels, 2);
    EXPECT_FALSE (described.isInstrument);

    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_FALSE (instance->isMidiEffect());
    EXPECT_TRUE (instance->hasEditor());

    ASSERT_EQ (instance->getBusCount (true), 1);
    ASSERT_EQ (instance->getBusCount (false), 1);
    EXPECT_EQ (instance->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (instance->getBus (true, 0)->isEnabled());
    EXPECT_TRUE (instance->getBus (false, 0)->isEnabled());

    // One unnamed program at most; no program list of its own for the host to page through.
    EXPECT_LE (instance->getNumPrograms(), 1);
    EXPECT_EQ (instance->getCurrentProgram(), 0);
    if (instance->getNumPrograms() == 1)
    {
        EXPECT_EQ (instance->getProgramName (0), "");
    }
}

TEST_P (HostedPluginTest, TwelveParametersWithNamesAndDefaultTexts)
{
    auto instance = plugin.create();
    ASSERT_NE (instance, nullptr);
    ASSERT_EQ (ownParameters (*instance).size(), numParameters);

    for (const auto& row : parameterRows)
    {
        SCOPED_TRACE (row.id);
        auto* parameter = findParameter (*instance, GetParam(), row.id);
        ASSERT_NE (parameter, nullptr);

        EXPECT_EQ (parameter->getName (100), row.name);
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_EQ (parameter->getCurrentValueAsText(),
                   GetParam() == Format::vst3 ? row.vst3Text : row.lv2Text);

        if (GetParam() == Format::vst3)
        {
            EXPECT_EQ (parameter->getLabel(), row.label);
        }
    }

    // Besides these, a host sees only its own bypass switch, which both formats' wrappers provide.
    auto* bypass = instance->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (bypass->getValue(), 0.0f);
    EXPECT_EQ (instance->getParameters().size(), numParameters + 1);
}

TEST_P (HostedPluginTest, ParameterIdentifiersComeFromTheStringIDs)
{
    auto instance = plugin.create();
    ASSERT_NE (instance, nullptr);

    const auto parameters = ownParameters (*instance);
    ASSERT_EQ (parameters.size(), numParameters);

    // The one hosts already have in their projects, written out.
    EXPECT_EQ (hashedParameterID ("MIX"), 76348u);

    std::set<juce::AudioProcessorParameter*> matched;

    for (int index = 0; index < numParameters; ++index)
    {
        const auto& row = parameterRows[index];
        SCOPED_TRACE (row.id);
        auto* parameter = findParameter (*instance, GetParam(), row.id);
        ASSERT_NE (parameter, nullptr) << "no parameter with identifier " << storedIdentifier (GetParam(), row.id);
        matched.insert (parameter);

        // VST3 keeps the plug-in's order; LV2 has none.
        if (GetParam() == Format::vst3)
        {
            EXPECT_EQ (parameter, parameters[index]);
        }
    }

    EXPECT_EQ ((int) matched.size(), numParameters);

    if (GetParam() == Format::vst3)
    {
        EXPECT_EQ (parameterID (findParameter (*instance, GetParam(), "MIX")), "76348");
    }
}

TEST_P (HostedPluginTest, NoTailAndNoLatencyAtCommonRates)
{
    for (const auto sampleRate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (sampleRate);
        auto instance = plugin.create (sampleRate, 512);
        ASSERT_NE (instance, nullptr);

        instance->prepareToPlay (sampleRate, 512);
        settle (*instance);

        EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);
        EXPECT_EQ (instance->getLatencySamples(), 0);
        instance->releaseResources();
    }
}

TEST_P (HostedPluginTest, AudioPassesThroughUnchangedWhileNotFrozen)
{
    for (const auto sampleRate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (sampleRate);
        auto instance = plugin.create (sampleRate, 512);
        ASSERT_NE (instance, nullptr);

        // The defaults: freeze off, mix fully wet.
        auto* freeze = findParameter (*instance, GetParam(), "FREEZE");
        auto* mix = findParameter (*instance, GetParam(), "MIX");
        ASSERT_TRUE (freeze != nullptr && mix != nullptr);
        EXPECT_EQ (freeze->getValue(), 0.0f);
        EXPECT_EQ (mix->getValue(), 1.0f);

        instance->prepareToPlay (sampleRate, 512);

        juce::int64 position = 0;
        float worst = 0.0f, loudest = 0.0f;

        // One second, in host blocks of varying length up to the prepared maximum.
        const int blockLengths[] { 512, 1, 300, 512, 64, 511 };

        for (int block = 0; position < (juce::int64) sampleRate; ++block)
            worst = juce::jmax (worst, processAndCompare (*instance, position, blockLengths[(size_t) block % std::size (blockLengths)],
                                                          sampleRate, &loudest));

        EXPECT_GT (loudest, 0.5f);
        EXPECT_LE (worst, 1.0e-6f);
        instance->releaseResources();
    }
}

TEST_P (HostedPluginTest, HostBypassPassesTheInputWhileFrozen)
{
    auto instance = plugin.create();
    ASSERT_NE (instance, nullptr);
    auto* freeze = findParameter (*instance, GetParam(), "FREEZE");
    auto* bypass = instance->getBypassParameter();
    ASSERT_TRUE (freeze != nullptr && bypass != nullptr);

    instance->prepareToPlay (44100.0, 512);
    juce::int64 position = 0;

    for (int block = 0; block < 40; ++block)        // something to freeze
        processAndCompare (*instance, position, 512, 44100.0);

    freeze->setValueNotifyingHost (1.0f);
    float frozenDifference = 0.0f;

    for (int block = 0; block < 20; ++block)        // past the crossfade into the grain cloud
        frozenDifference = processAndCompare (*instance, position, 512, 44100.0);

    bypass->setValueNotifyingHost (1.0f);
    processAndCompare (*instance, position, 512, 44100.0);   // the switch arrives with this block
    float bypassedDifference = 0.0f;

    for (int block = 0; block < 10; ++block)
        bypassedDifference = juce::jmax (bypassedDifference, processAndCompare (*instance, position, 512, 44100.0));

    EXPECT_GT (frozenDifference, 0.05f) << "freeze set by the host did not reach the plug-in";
    EXPECT_LE (bypassedDifference, 1.0e-6f);
    instance->releaseResources();
}

TEST_P (HostedPluginTest, StateSavedThroughTheHostComesBackInAFreshInstance)
{
    // A value away from the default for every parameter, each exactly on its grid, set as a host sets them.
    struct Setting { const char* id; float normalised; };
    const Setting settings[] {
        { "FREEZE", 1.0f },      { "THRESHOLD", 0.75f },  { "MODE", 1.0f },        { "DRIFT", 0.25f },
        { "MIX", 0.5f },         { "GRAIN_SIZE", 0.5f },  { "GRAIN_COUNT", 0.5f }, { "LFO_RATE", 1.0f },
        { "LFO_DEPTH", 0.2f },   { "LFO_SHAPE", 1.0f },   { "REVERSE", 1.0f },     { "DETUNE", 0.5f },
    };
    static_assert (std::size (settings) == std::size (parameterRows));

    juce::MemoryBlock saved;
    juce::StringArray textsBefore, defaultTexts;

    {
        auto original = plugin.create();
        ASSERT_NE (original, nullptr);
        original->prepareToPlay (44100.0, 512);

        for (const auto& setting : settings)
        {
            auto* parameter = findParameter (*original, GetParam(), setting.id);
            ASSERT_NE (parameter, nullptr) << setting.id;
            defaultTexts.add (parameter->getCurrentValueAsText());
            parameter->setValueNotifyingHost (setting.normalised);
        }

        settle (*original);

        for (const auto& setting : settings)
            textsBefore.add (findParameter (*original, GetParam(), setting.id)->getCurrentValueAsText());

        original->getStateInformation (saved);
        original->releaseResources();
    }

    ASSERT_GT (saved.getSize(), 0u);

    auto restored = plugin.create();
    ASSERT_NE (restored, nullptr);
    restored->prepareToPlay (44100.0, 512);
    restored->setStateInformation (saved.getData(), (int) saved.getSize());
    settle (*restored);

    for (int index = 0; index < numParameters; ++index)
    {
        const auto& setting = settings[index];
        SCOPED_TRACE (setting.id);
        auto* parameter = findParameter (*restored, GetParam(), setting.id);
        ASSERT_NE (parameter, nullptr);

        EXPECT_NEAR (parameter->getValue(), setting.normalised, 1.0e-4f);
        EXPECT_EQ (parameter->getCurrentValueAsText(), textsBefore[index]);
        EXPECT_NE (parameter->getCurrentValueAsText(), defaultTexts[index]);
    }

    restored->releaseResources();
}

TEST (HostedVst3, MonoInStereoOutCarriesTheInputOnBothSides)
{
    // A mono track into a stereo insert: the output channel without an input must carry the
    // input, passed through and frozen alike, not what the host left in it.
    HostedPlugin plugin (Format::vst3);
    auto instance = plugin.create (48000.0, 512);
    ASSERT_NE (instance, nullptr);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (instance->setBusesLayout (layout));
    ASSERT_EQ (instance->getTotalNumInputChannels(), 1);
    ASSERT_EQ (instance->getTotalNumOutputChannels(), 2);

    auto* freeze = findParameter (*instance, Format::vst3, "FREEZE");
    ASSERT_NE (freeze, nullptr);
    instance->prepareToPlay (48000.0, 512);

    juce::int64 position = 0;
    auto processHalfSecond = [&] (float& worstDifference, float& worstFromInput)
    {
        float loudest = 0.0f;
        juce::AudioBuffer<float> input (2, 512), buffer (2, 512);
        juce::MidiBuffer midi;

        for (int block = 0; block < 47; ++block, position += 512)
        {
            fillSignal (input, position, 48000.0);
            buffer.makeCopyOf (input);
            for (int i = 0; i < 512; ++i)
                buffer.setSample (1, i, 0.3f); // left over by the host
            instance->processBlock (buffer, midi);

            for (int i = 0; i < 512; ++i)
            {
                worstDifference = juce::jmax (worstDifference, std::abs (buffer.getSample (1, i) - buffer.getSample (0, i)));
                worstFromInput = juce::jmax (worstFromInput, std::abs (buffer.getSample (0, i) - input.getSample (0, i)));
            }
            loudest = juce::jmax (loudest, buffer.getMagnitude (1, 0, 512));
        }
        return loudest;
    };

    float heardDifference = 0.0f, heardFromInput = 0.0f;
    const auto heard = processHalfSecond (heardDifference, heardFromInput);
    EXPECT_GT (heard, 0.5f);
    EXPECT_LE (heardDifference, 1.0e-6f);
    EXPECT_LE (heardFromInput, 1.0e-6f);

    freeze->setValueNotifyingHost (1.0f);
    float frozenDifference = 0.0f, frozenFromInput = 0.0f;
    const auto frozen = processHalfSecond (frozenDifference, frozenFromInput);
    EXPECT_GT (frozenFromInput, 0.05f) << "freeze set by the host did not reach the plug-in";
    EXPECT_GT (frozen, 0.1f);
    EXPECT_LE (frozenDifference, 1.0e-6f);
    instance->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (Formats, HostedPluginTest, testing::Values (Format::vst3, Format::lv2),
                          [] (const testing::TestParamInfo<Format>& test) { return std::string (formatName (test.param)); });
} // namespace
