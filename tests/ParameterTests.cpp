/*
 * These tests check the host-facing parameter set: the count, order, IDs, names, labels and
 * defaults; conversion from normalised to plain values with its snapping and skew; conversion back
 * with clamping; and the text shown for choices and booleans. Values are set through helpers or
 * the parameter tree and read back as plain values. Each case builds a fresh processor, so no
 * value carries over from an earlier case.
 */
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace ambertide::test;

namespace
{
// One row per parameter. defaultPlain is compared with the plain value read back, and defaultText
// with the current value's text.
struct ParameterInfo
{
    const char* id;
    const char* name;
    const char* label;
    float defaultPlain;
    const char* defaultText;
};

// In the order the host sees them.
const ParameterInfo parameterTable[] {
    { "FREEZE", "Freeze", "", 0.0f, "Off" },
    { "THRESHOLD", "Threshold", "dB", -40.0f, "-40.0" },
    { "MODE", "Mode", "", 0.0f, "Manual" },
    { "DRIFT", "Drift", "%", 0.0f, "0.0" },
    { "MIX", "Mix", "%", 100.0f, "100.0" },
    { "GRAIN_SIZE", "Grain Size", "ms", 400.0f, "400" },
    { "GRAIN_COUNT", "Grain Count", "", 8.0f, "8" },
    { "LFO_RATE", "LFO Rate", "Hz", 0.5f, "0.50" },
    { "LFO_DEPTH", "LFO Depth", "%", 50.0f, "50.0" },
    { "LFO_SHAPE", "LFO Shape", "", 0.0f, "Sine" },
    { "REVERSE", "Reverse", "", 0.0f, "Off" },
    { "DETUNE", "Detune", "cents", 5.0f, "5.0" },
};
} // namespace

TEST (Parameters, TwelveInOrderWithNamesLabelsDefaultsAndText)
{
    AmbertideAudioProcessor processor;
    const auto& parameters = processor.getParameters();
    // The count is asserted first, because the loop indexes parameters and the table by position 0
    // to 11.
    ASSERT_EQ (parameters.size(), 12);

    for (int index = 0; index < 12; ++index)
    {
        const auto& expected = parameterTable[index];
        SCOPED_TRACE (expected.id);
        // The ranged cast gives access to the ID, label and conversion. If it fails, the ASSERT
        // ends the test before the null pointer is used.
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (parameters[index]);
        ASSERT_NE (parameter, nullptr);

        EXPECT_EQ (parameter->getParameterID(), expected.id);
        EXPECT_EQ (parameter->getVersionHint(), 1);
        // A limit of 100 characters is long enough that no name is truncated.
        EXPECT_EQ (parameter->getName (100), expected.name);
        EXPECT_EQ (parameter->getLabel(), expected.label);
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_FALSE (parameter->isMetaParameter());
        EXPECT_FLOAT_EQ (plain (processor, expected.id), expected.defaultPlain);
        EXPECT_EQ (parameter->getCurrentValueAsText(), expected.defaultText);
    }
}

TEST (Parameters, NormalisedToPlain)
{
    struct Case { const char* id; float normalised; float expectedPlain; float tolerance; };
    // LFO_RATE spans 0.01 to 10 with skew 0.4, so plain = 0.01 + 9.99 * n^2.5 snapped to 0.01. For
    // n = 0.5 that is 0.01 + 9.99 * 0.1768 ≈ 1.776, which becomes 1.78. THRESHOLD spans -60 to 0,
    // so 1/3 gives -40. GRAIN_SIZE spans 50 to 1000, and GRAIN_COUNT spans 2 to 32, where 0.5
    // gives 17.
    const Case cases[] {
        { "LFO_RATE", 0.0f, 0.01f, 1e-6f },
        { "LFO_RATE", 1.0f, 10.0f, 1e-5f },
        { "LFO_RATE", 0.5f, 1.78f, 1e-5f },   // skew 0.4: the middle of the control is about 1.78 Hz
        { "LFO_RATE", 0.25f, 0.32f, 1e-5f },
        { "LFO_RATE", 0.75f, 4.88f, 1e-5f },
        { "THRESHOLD", 1.0f / 3.0f, -40.0f, 1e-4f },
        { "GRAIN_SIZE", 350.0f / 950.0f, 400.0f, 0.0f },
        { "GRAIN_COUNT", 0.5f, 17.0f, 0.0f },
        { "GRAIN_COUNT", 0.51f, 17.0f, 0.0f },
        { "GRAIN_COUNT", 0.25f, 10.0f, 0.0f },   // 9.5 goes to the even neighbour
        { "GRAIN_COUNT", 0.0f, 2.0f, 0.0f },
        { "GRAIN_COUNT", 1.0f, 32.0f, 0.0f },
        { "LFO_SHAPE", 0.5f, 1.0f, 0.0f },
        { "LFO_SHAPE", 0.25f, 0.0f, 0.0f },
        { "LFO_SHAPE", 0.75f, 2.0f, 0.0f },
        { "LFO_SHAPE", 1.0f, 2.0f, 0.0f },
        { "MODE", 1.0f, 1.0f, 0.0f },
        { "MODE", 0.5f, 0.0f, 0.0f },
        { "FREEZE", 0.5f, 1.0f, 0.0f },
        { "REVERSE", 0.5f, 1.0f, 0.0f },
        { "REVERSE", 0.49f, 0.0f, 0.0f },
        { "DETUNE", 0.1f, 5.0f, 1e-5f },
        { "MIX", 0.4567f, 45.7f, 1e-4f },        // snapped to 0.1 steps
    };

    for (const auto& c : cases)
    {
        AmbertideAudioProcessor processor;
        SCOPED_TRACE (juce::String (c.id) + " at " + juce::String (c.normalised));
        processor.apvts.getParameter (c.id)->setValueNotifyingHost (c.normalised);
        // A tolerance of 0 requires an exact, snapped value.
        EXPECT_NEAR (plain (processor, c.id), c.expectedPlain, c.tolerance);
    }
}

TEST (Parameters, PlainToNormalisedSnapsAndClamps)
{
    struct Case { const char* id; float plainValue; float expectedPlain; float expectedNormalised; };
    // convertTo0to1 snaps before normalising: -7.04 becomes -7.0, which gives (-7 + 60) / 60 =
    // 53/60. Out-of-range values clamp to 0 or 1. GRAIN_COUNT 8.5 goes to the even neighbour 8,
    // which gives (8 - 2) / 30 = 0.2.
    const Case cases[] {
        { "THRESHOLD", -7.04f, -7.0f, 53.0f / 60.0f },
        { "THRESHOLD", -75.0f, -60.0f, 0.0f },
        { "THRESHOLD", 3.0f, 0.0f, 1.0f },
        { "GRAIN_SIZE", 400.4f, 400.0f, 350.0f / 950.0f },
        { "GRAIN_SIZE", 400.5f, 401.0f, 351.0f / 950.0f }, // a half step goes up
        { "LFO_RATE", 0.5f, 0.5f, std::pow (0.49f / 9.99f, 0.4f) },
        { "GRAIN_COUNT", 40.0f, 32.0f, 1.0f },
        { "GRAIN_COUNT", 8.5f, 8.0f, 0.2f },
        { "DETUNE", 5.0f, 5.0f, 0.1f },
    };

    for (const auto& c : cases)
    {
        AmbertideAudioProcessor processor;
        SCOPED_TRACE (juce::String (c.id) + " = " + juce::String (c.plainValue));
        auto* parameter = processor.apvts.getParameter (c.id);
        // The normalised value is checked directly on the parameter. The next two lines then check
        // what setting the same plain value stores.
        EXPECT_NEAR (parameter->convertTo0to1 (c.plainValue), c.expectedNormalised, 1e-5f);
        setPlain (processor, c.id, c.plainValue);
        EXPECT_NEAR (plain (processor, c.id), c.expectedPlain, 1e-4f);
    }
}

TEST (Parameters, ChoiceAndBoolText)
{
    AmbertideAudioProcessor processor;
    auto* shape = processor.apvts.getParameter ("LFO_SHAPE");
    // The three shape choices map 0.5 to the middle one and 1.0 to the last.
    EXPECT_EQ (shape->getText (0.5f, 100), "Triangle");
    EXPECT_EQ (shape->getText (1.0f, 100), "Random");
    EXPECT_EQ (processor.apvts.getParameter ("MODE")->getText (1.0f, 100), "Threshold");
    EXPECT_EQ (processor.apvts.getParameter ("FREEZE")->getText (1.0f, 100), "On");
    // The text matches the snapped plain value found for the same normalised 0.5 above, shown with
    // two decimals.
    EXPECT_EQ (processor.apvts.getParameter ("LFO_RATE")->getText (0.5f, 100), "1.78");
}
