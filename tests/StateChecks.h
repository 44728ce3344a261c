#pragma once

// Shared by the state tests and the libFuzzer harness: building state blocks, taking a
// snapshot of every parameter, and the properties any restore must keep.
#include "PluginProcessor.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace ambertide::test
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!"

/** A state block around the given text bytes, with a length field (by default the text's size). */
inline std::string stateBlock (const std::string& text, juce::int64 lengthField = -1, juce::uint32 magic = stateMagic)
{
    const auto length = (juce::uint32) (lengthField < 0 ? (juce::int64) text.size() : lengthField);
    std::string block (8, '\0');
    for (int i = 0; i < 4; ++i)
    {
        block[(size_t) i] = (char) ((magic >> (8 * i)) & 0xff);
        block[(size_t) i + 4] = (char) ((length >> (8 * i)) & 0xff);
    }
    return block + text + std::string (1, '\0');
}

inline std::string saveState (AmbertideAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

inline void restoreState (AmbertideAudioProcessor& processor, const std::string& block)
{
    processor.setStateInformation (block.data(), (int) block.size());
}

/** The text of a block (between header and terminator). */
inline std::string stateText (const std::string& block)
{
    return block.size() >= 9 ? block.substr (8, block.size() - 9) : std::string();
}

using Snapshot = std::array<float, 12>;

/** Every parameter's plain value, in host order. */
inline Snapshot snapshot (AmbertideAudioProcessor& processor)
{
    Snapshot values {};
    const auto& parameters = processor.getParameters();
    for (size_t i = 0; i < values.size(); ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[(int) i]);
        values[i] = processor.apvts.getRawParameterValue (ranged->paramID)->load();
    }
    return values;
}

inline bool sameValues (const Snapshot& a, const Snapshot& b)
{
    return std::memcmp (a.data(), b.data(), sizeof (float) * a.size()) == 0;
}

/** Empty if every parameter holds a finite value inside its range and on its grid. */
inline std::string checkValuesInRange (AmbertideAudioProcessor& processor)
{
    for (auto* parameter : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        const auto& range = ranged->getNormalisableRange();
        const auto value = processor.apvts.getRawParameterValue (ranged->paramID)->load();
        const auto normalised = ranged->getValue();

        const auto onGrid = std::abs (range.snapToLegalValue (value) - value) <= 1.0e-4f * std::max (1.0f, std::abs (value));

        if (! std::isfinite (value) || value < range.start || value > range.end || ! onGrid
            || ! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
        {
            return ranged->paramID.toStdString() + " holds " + std::to_string (value)
                   + " (normalised " + std::to_string (normalised) + ")";
        }
    }
    return {};
}

/** Restores a block into `target` and checks what any restore must keep:
    - every parameter ends finite, inside its range and on its grid;
    - if nothing changed, the next save is the same as before;
    - the next save, restored into `mirror`, gives the same values again (to float precision).
    Returns a description of the first broken property, or nothing. `changed` tells whether
    the block was taken (values or saved state differ afterwards). */
inline std::string checkRestore (AmbertideAudioProcessor& target, AmbertideAudioProcessor& mirror,
                                 const void* data, int size, bool& changed)
{
    const auto valuesBefore = snapshot (target);
    const auto savedBefore = saveState (target);

    target.setStateInformation (data, size);

    if (auto problem = checkValuesInRange (target); ! problem.empty())
        return "after restore, " + problem;

    const auto valuesAfter = snapshot (target);
    const auto savedAfter = saveState (target);
    changed = ! sameValues (valuesBefore, valuesAfter) || savedBefore != savedAfter;

    if (savedAfter.size() < 9 || savedAfter.back() != '\0')
        return "the next save is not a terminated block";

    restoreState (mirror, savedAfter);
    const auto mirrored = snapshot (mirror);

    // The tree skips a change within float precision, so a value can stay one step of a float
    // away from where a fresh restore would put it (the skewed rate's default, for instance).
    for (size_t i = 0; i < mirrored.size(); ++i)
        if (std::abs (mirrored[i] - valuesAfter[i]) > 1.0e-6f * std::max (1.0f, std::abs (valuesAfter[i])))
            return "restoring the next save elsewhere gives parameter " + std::to_string (i) + " the value "
                   + std::to_string (mirrored[i]) + " instead of " + std::to_string (valuesAfter[i]);

    return {};
}
} // namespace ambertide::test
