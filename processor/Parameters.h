#pragma once

#include <array>
#include <cstddef>

namespace ambertide
{
//==============================================================================
/** The twelve parameters, in the order the host sees them. */
enum class Parameter
{
    freeze,
    threshold,
    mode,
    drift,
    mix,
    grainSize,
    grainCount,
    lfoRate,
    lfoDepth,
    lfoShape,
    reverse,
    detune
};

/** What kind of value a parameter holds; it decides the parameter's class and its control on the page. */
enum class ParameterKind
{
    toggle,      // on or off
    number,      // a float with a range
    wholeNumber, // an int from start to end
    choice       // an index into the choices
};

/** Everything that defines one parameter. The ID is what hosts store and what the
    page's relay is called; the range and default are in plain units. */
struct ParameterInfo
{
    Parameter parameter;
    const char* id;
    const char* name;
    ParameterKind kind;
    float start, end, interval, skew;
    float defaultValue;                 // a toggle's 0 or 1, a choice's index
    const char* label;                  // the unit hosts show next to a number
    std::array<const char*, 3> choices;      // a choice's names in index order, the rest null
    std::array<const char*, 3> shortChoices; // the same names where room is short (the page's selectors)
};

//==============================================================================
// The rows of each kind. A toggle's range is 0 to 1 and a choice's runs over its
// indices, as the parameter classes have them.
constexpr ParameterInfo number (Parameter parameter, const char* id, const char* name, float start, float end,
                                float interval, float skew, float defaultValue, const char* label)
{
    return { parameter, id, name, ParameterKind::number, start, end, interval, skew, defaultValue, label, {}, {} };
}

constexpr ParameterInfo wholeNumber (Parameter parameter, const char* id, const char* name, int start, int end, int defaultValue)
{
    return { parameter, id, name, ParameterKind::wholeNumber, (float) start, (float) end, 1.0f, 1.0f, (float) defaultValue, "", {}, {} };
}

constexpr ParameterInfo toggle (Parameter parameter, const char* id, const char* name, bool defaultValue)
{
    return { parameter, id, name, ParameterKind::toggle, 0.0f, 1.0f, 1.0f, 1.0f, defaultValue ? 1.0f : 0.0f, "", {}, {} };
}

constexpr ParameterInfo choice (Parameter parameter, const char* id, const char* name,
                                std::array<const char*, 3> choices, std::array<const char*, 3> shortChoices, int defaultIndex)
{
    int count = 0;
    while (count < (int) choices.size() && choices[(size_t) count] != nullptr)
        ++count;

    return { parameter, id, name, ParameterKind::choice, 0.0f, (float) (count - 1), 1.0f, 1.0f, (float) defaultIndex, "", choices, shortChoices };
}

constexpr ParameterInfo choice (Parameter parameter, const char* id, const char* name,
                                std::array<const char*, 3> choices, int defaultIndex)
{
    return choice (parameter, id, name, choices, choices, defaultIndex);
}

/** The one table of parameters: the processor's layout, the engine's reading,
    the editor's relays and the tests are all built from it. */
inline constexpr std::array<ParameterInfo, 12> parameterTable {{
    toggle      (Parameter::freeze,     "FREEZE",      "Freeze",      false),
    number      (Parameter::threshold,  "THRESHOLD",   "Threshold",   -60.0f, 0.0f, 0.1f, 1.0f, -40.0f, "dB"),
    choice      (Parameter::mode,       "MODE",        "Mode",        { "Manual", "Threshold" }, 0),
    number      (Parameter::drift,      "DRIFT",       "Drift",       0.0f, 100.0f, 0.1f, 1.0f, 0.0f, "%"),
    number      (Parameter::mix,        "MIX",         "Mix",         0.0f, 100.0f, 0.1f, 1.0f, 100.0f, "%"),
    number      (Parameter::grainSize,  "GRAIN_SIZE",  "Grain Size",  50.0f, 1000.0f, 1.0f, 1.0f, 400.0f, "ms"),
    wholeNumber (Parameter::grainCount, "GRAIN_COUNT", "Grain Count", 2, 32, 8),
    number      (Parameter::lfoRate,    "LFO_RATE",    "LFO Rate",    0.01f, 10.0f, 0.01f, 0.4f, 0.5f, "Hz"),
    number      (Parameter::lfoDepth,   "LFO_DEPTH",   "LFO Depth",   0.0f, 100.0f, 0.1f, 1.0f, 50.0f, "%"),
    choice      (Parameter::lfoShape,   "LFO_SHAPE",   "LFO Shape",   { "Sine", "Triangle", "Random" }, { "Sin", "Tri", "Rnd" }, 0),
    toggle      (Parameter::reverse,    "REVERSE",     "Reverse",     false),
    number      (Parameter::detune,     "DETUNE",      "Detune",      0.0f, 50.0f, 0.1f, 1.0f, 5.0f, "cents"),
}};

constexpr const ParameterInfo& infoFor (Parameter parameter)
{
    return parameterTable[(size_t) parameter];
}

/** Each row sits at its parameter's place, so that the place is also the parameter's index for the host. */
constexpr bool rowsAreInParameterOrder()
{
    for (size_t row = 0; row < parameterTable.size(); ++row)
        if ((size_t) parameterTable[row].parameter != row)
            return false;

    return true;
}

static_assert (rowsAreInParameterOrder());

/** Every choice has a short name for the page, and only choices have one. */
constexpr bool choicesHaveShortNames()
{
    for (const auto& info : parameterTable)
        for (size_t i = 0; i < info.choices.size(); ++i)
            if ((info.choices[i] == nullptr) != (info.shortChoices[i] == nullptr))
                return false;

    return true;
}

static_assert (choicesHaveShortNames());

/** The order in which the editor makes, offers and attaches the page's relays, so
    also the order in which the page's framework script meets them. */
inline constexpr std::array<Parameter, 12> relayOrder {
    Parameter::threshold,  Parameter::drift,   Parameter::grainSize, Parameter::grainCount,
    Parameter::mix,        Parameter::detune,  Parameter::freeze,    Parameter::reverse,
    Parameter::mode,       Parameter::lfoRate, Parameter::lfoDepth,  Parameter::lfoShape,
};

constexpr bool relayOrderHoldsEachParameterOnce()
{
    for (size_t row = 0; row < parameterTable.size(); ++row)
    {
        int seen = 0;

        for (auto parameter : relayOrder)
            seen += (size_t) parameter == row ? 1 : 0;

        if (seen != 1)
            return false;
    }

    return true;
}

static_assert (relayOrderHoldsEachParameterOnce());
} // namespace ambertide
