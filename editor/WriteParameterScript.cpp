// Writes js/parameters.js, the page's copy of the parameter table, at build time.
// The page shows each parameter's default and choices from it before the plug-in's
// values arrive, and the page's browser tests build their stand-in parameters from it.
//
// Usage: ambertide_write_parameter_script <output file>

#include "Parameters.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace
{
using namespace ambertide;

std::string quoted (const char* text)
{
    std::string result = "\"";

    for (const char* c = text; *c != 0; ++c)
    {
        const auto byte = (unsigned char) *c;

        if (byte == '"' || byte == '\\')
        {
            result += '\\';
            result += (char) byte;
        }
        else if (byte < 0x20)
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\u%04x", byte);
            result += escaped;
        }
        else
        {
            result += (char) byte;
        }
    }

    return result + "\"";
}

// The shortest decimal that reads back as the same float: 0.1f is written 0.1, as it
// is in the table, not as the double nearest to the float.
std::string number (float value)
{
    char text[32];
    const auto result = std::to_chars (std::begin (text), std::end (text), value);
    return { text, result.ptr };
}

const char* kindName (ParameterKind kind)
{
    switch (kind)
    {
        case ParameterKind::toggle:      return "toggle";
        case ParameterKind::number:      return "number";
        case ParameterKind::wholeNumber: return "wholeNumber";
        case ParameterKind::choice:      return "choice";
    }

    return "";
}

std::string names (const std::array<const char*, 3>& list)
{
    std::string result = "[";

    for (const char* name : list)
    {
        if (name == nullptr)
            break;

        result += (result.size() > 1 ? ", " : "") + quoted (name);
    }

    return result + "]";
}

std::string parameterEntry (const ParameterInfo& info)
{
    std::ostringstream entry;
    entry << "{ \"id\": " << quoted (info.id)
          << ", \"index\": " << (int) info.parameter
          << ", \"name\": " << quoted (info.name)
          << ", \"kind\": " << quoted (kindName (info.kind))
          << ", \"start\": " << number (info.start)
          << ", \"end\": " << number (info.end)
          << ", \"interval\": " << number (info.interval)
          << ", \"skew\": " << number (info.skew)
          << ", \"defaultValue\": " << number (info.defaultValue)
          << ", \"label\": " << quoted (info.label)
          << ", \"choices\": " << names (info.choices)
          << ", \"shortChoices\": " << names (info.shortChoices) << " }";
    return entry.str();
}

std::string script()
{
    std::ostringstream out;
    out << "// The plug-in's parameters, in the order the host sees them, and the order in which\n"
           "// the editor offers their relays. Written by the build from the parameter table.\n"
           "globalThis.ambertideParameters = {\n"
           "    \"parameters\": [\n";

    for (size_t row = 0; row < parameterTable.size(); ++row)
        out << "        " << parameterEntry (parameterTable[row]) << (row + 1 < parameterTable.size() ? ",\n" : "\n");

    out << "    ],\n"
           "    \"relayOrder\": [";

    for (size_t i = 0; i < relayOrder.size(); ++i)
        out << (i > 0 ? ", " : "") << quoted (infoFor (relayOrder[i]).id);

    out << "]\n"
           "};\n";
    return out.str();
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: " << argv[0] << " <output file>" << std::endl;
        return 2;
    }

    std::ofstream file (argv[1], std::ios::binary | std::ios::trunc);
    file << script();
    file.close();

    if (! file)
    {
        std::cerr << argv[0] << ": cannot write " << argv[1] << std::endl;
        return 1;
    }

    return 0;
}
