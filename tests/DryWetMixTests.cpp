// The MIX control's own mix against JUCE's dry/wet mixer, which it replaces: the same
// samples, bit for bit, through gain glides, interrupted glides, block sizes and a new prepare.
#include "DryWetMix.h"
#include "TestHelpers.h"
#include "VectorWidths.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
/** What the host does before a block: a new mix setting (or none), a new prepare (or not). */
struct Step
{
    float mix;        // wet share for this block, or below 0 to leave it as it is
    int numSamples;
    bool prepareAgain = false;
};

struct MixCase
{
    const char* name;
    double sampleRate;
    int maximumBlockSize;
    int numChannels;
    std::vector<Step> steps;
};

const MixCase mixCases[] {
    { "all wet at rest", 48000.0, 512, 2, { { 1.0f, 512 }, { -1.0f, 512 }, { 1.0f, 100 } } },
    { "all dry at rest", 48000.0, 512, 2, { { 0.0f, 512 }, { -1.0f, 512 }, { -1.0f, 512 }, { -1.0f, 512 }, { -1.0f, 512 }, { -1.0f, 512 } } },
    { "glide in one block", 44100.0, 4096, 2, { { 0.3f, 4096 }, { -1.0f, 4096 } } },
    { "glide over odd blocks", 48000.0, 480, 2, { { 0.85f, 480 }, { -1.0f, 7 }, { -1.0f, 479 }, { -1.0f, 1 }, { -1.0f, 480 }, { -1.0f, 480 }, { -1.0f, 480 }, { -1.0f, 480 } } },
    { "new setting mid-glide", 48000.0, 64, 2, { { 0.2f, 64 }, { -1.0f, 64 }, { 0.9f, 33 }, { 0.5f, 64 }, { 0.5f, 64 }, { 1.0f, 17 }, { 0.0f, 64 } } },
    { "each block a new setting", 96000.0, 256, 2, { { 0.1f, 256 }, { 0.6f, 255 }, { 0.61f, 256 }, { 0.0f, 1 }, { 1.0f, 256 }, { 0.5f, 200 } } },
    { "prepare during a glide", 48000.0, 512, 2, { { 0.4f, 512 }, { -1.0f, 300, true }, { -1.0f, 512 }, { 0.7f, 512 } } },
    { "mono", 48000.0, 128, 1, { { 0.25f, 128 }, { -1.0f, 128 }, { 0.75f, 100 } } },
    { "three channels", 22050.0, 300, 3, { { 0.5f, 300 }, { -1.0f, 299 }, { 1.0f, 300 } } },
};

/** Dry and wet stretches that include zeros of both signs, so that a gain of 0 or 1 shows its exact arithmetic. */
void fillSignals (juce::AudioBuffer<float>& dry, juce::AudioBuffer<float>& wet, juce::Random& random)
{
    for (int ch = 0; ch < dry.getNumChannels(); ++ch)
    {
        for (int i = 0; i < dry.getNumSamples(); ++i)
        {
            auto draw = [&random]
            {
                switch (random.nextInt (6))
                {
                    case 0:  return 0.0f;
                    case 1:  return -0.0f;
                    default: return 2.0f * random.nextFloat() - 1.0f;
                }
            };

            dry.setSample (ch, i, draw());
            wet.setSample (ch, i, draw());
        }
    }
}
} // namespace

TEST (DryWetMix, GivesTheSamplesOfJucesMixer)
{
    ambertide::test::atEveryVectorWidth ([&]
    {
        for (const auto& c : mixCases)
        {
            SCOPED_TRACE (c.name);
            const juce::dsp::ProcessSpec spec { c.sampleRate, (juce::uint32) c.maximumBlockSize, (juce::uint32) c.numChannels };

            juce::dsp::DryWetMixer<float> reference;
            reference.prepare (spec);
            reference.reset();

            ambertide::DryWetMix mix;
            mix.prepare (c.sampleRate, c.maximumBlockSize, c.numChannels);

            juce::Random random (c.numChannels * 1000 + c.maximumBlockSize);
            juce::AudioBuffer<float> dry (c.numChannels, c.maximumBlockSize), wet (c.numChannels, c.maximumBlockSize);
            juce::AudioBuffer<float> expected (c.numChannels, c.maximumBlockSize), actual (c.numChannels, c.maximumBlockSize);

            for (size_t step = 0; step < c.steps.size(); ++step)
            {
                SCOPED_TRACE ("block " + std::to_string (step));
                const auto& s = c.steps[step];
                ASSERT_LE (s.numSamples, c.maximumBlockSize);

                if (s.prepareAgain)
                {
                    reference.prepare (spec);
                    reference.reset();
                    mix.prepare (c.sampleRate, c.maximumBlockSize, c.numChannels);
                }

                if (s.mix >= 0.0f)
                {
                    reference.setWetMixProportion (s.mix);
                    mix.setWetProportion (s.mix);
                }

                fillSignals (dry, wet, random);
                juce::AudioBuffer<float> drySamples (dry.getArrayOfWritePointers(), c.numChannels, s.numSamples);

                // Both as the processor uses them: the dry samples first, then the wet ones in place.
                expected.makeCopyOf (wet);
                auto expectedBlock = juce::dsp::AudioBlock<float> (expected).getSubBlock (0, (size_t) s.numSamples);
                reference.pushDrySamples (juce::dsp::AudioBlock<float> (drySamples));
                reference.mixWetSamples (expectedBlock);

                actual.makeCopyOf (wet);
                mix.storeDry (drySamples.getArrayOfReadPointers(), 0, s.numSamples, c.numChannels);
                mix.mixWet (actual.getArrayOfWritePointers(), 0, s.numSamples, c.numChannels);

                EXPECT_EQ (ambertide::test::firstDifference (expected, actual), -1);
            }
        }
    });
}
