// Saving and restoring the parameter tree with the host's project.
//
// The block is JUCE's binary XML wrapper: the magic "VC2!", the text length (block size
// minus 9), the one-line XML of the parameter tree, and a zero byte.
#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace
{
constexpr juce::uint32 stateMagic = 0x21324356; // "VC2!" read as a little-endian int
constexpr int stateHeaderBytes = 8;

// Our own blocks are about 500 bytes of text with 15 '<'. A damaged or hostile block must not
// cost more than a moment: JUCE's parser, ValueTree::fromXml and the XML writer all recurse once
// per nesting level (and every level needs a '<'), and writing a node back takes time that grows
// with the square of its attribute count.
constexpr size_t maxStateTextBytes = 64 * 1024;
constexpr std::ptrdiff_t maxMarkupOpenings = 1024;

/** Strict UTF-8: no stray continuation bytes, no truncated or overlong sequences, no
    surrogates, nothing above U+10FFFF. JUCE's string walker trusts the lead byte's length, so
    a malformed sequence can step it past the end of the text. */
bool isWellFormedUtf8 (const juce::uint8* text, size_t length)
{
    for (size_t i = 0; i < length;)
    {
        const auto lead = text[i];

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        size_t extraBytes = 0;
        juce::uint32 codePoint = 0, smallest = 0;

        if      ((lead & 0xe0) == 0xc0) { extraBytes = 1; codePoint = lead & 0x1fu; smallest = 0x80; }
        else if ((lead & 0xf0) == 0xe0) { extraBytes = 2; codePoint = lead & 0x0fu; smallest = 0x800; }
        else if ((lead & 0xf8) == 0xf0) { extraBytes = 3; codePoint = lead & 0x07u; smallest = 0x10000; }
        else return false;

        if (length - i <= extraBytes)
            return false;

        for (size_t k = 1; k <= extraBytes; ++k)
        {
            const auto next = text[i + k];

            if ((next & 0xc0) != 0x80)
                return false;

            codePoint = (codePoint << 6) | (next & 0x3fu);
        }

        if (codePoint < smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;

        i += extraBytes + 1;
    }

    return true;
}

bool contains (const juce::uint8* begin, const juce::uint8* end, const char* pattern)
{
    return std::search (begin, end, pattern, pattern + std::strlen (pattern)) != end;
}

/** Whether JUCE's parser and the tree code after it can take this text in a moment, without
    exhausting the stack or looping. Everything we write ourselves passes easily. */
bool isSafeToParse (const juce::uint8* text, size_t length)
{
    if (length > maxStateTextBytes || ! isWellFormedUtf8 (text, length))
        return false;

    const auto* end = text + length;

    if (std::count (text, end, juce::uint8 ('<')) > maxMarkupOpenings)
        return false;

    // JUCE expands entities declared in a document type, which a crafted block can turn into a
    // hang. Our blocks never carry one.
    if (contains (text, end, "<!DOCTYPE"))
        return false;

    // An attribute named "base64:..." is read as binary data, for which JUCE allocates whatever
    // size its text declares, gigabytes included. Ours carry none.
    if (contains (text, end, "base64:"))
        return false;

    // JUCE's entity reader steps past the end of the text when a character reference is still
    // open there, and parses an unknown entity name that starts with '<' as elements, in a copy
    // that can end the same way. Both are malformed XML, and we escape every '&' we write.
    if (contains (text, end, "&<"))
        return false;

    static constexpr char reference[] = "&#";
    const auto* lastReference = std::find_end (text, end, reference, reference + 2);

    if (lastReference != end && std::find (lastReference, end, juce::uint8 (';')) == end)
        return false;

    // JUCE's parser also loops forever on a processing instruction followed by text inside an
    // element. Ours carry none past the declaration, so refuse any "<?" from the first tag
    // that is neither a declaration, a processing instruction nor a comment.
    size_t firstTag = 0;

    while (firstTag + 1 < length && ! (text[firstTag] == '<' && text[firstTag + 1] != '?' && text[firstTag + 1] != '!'))
        ++firstTag;

    return ! contains (text + firstTag, end, "<?");
}

/** The XML text of a state block, or nothing if the block can't be one of ours. */
std::optional<juce::String> readStateText (const void* data, int sizeInBytes)
{
    if (sizeInBytes < stateHeaderBytes + 1)
        return {};

    const auto* bytes = static_cast<const juce::uint8*> (data);

    if (juce::ByteOrder::littleEndianInt (bytes) != stateMagic)
        return {};

    const auto declaredLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);

    if (declaredLength <= 0)
        return {};

    // A length beyond the block means the text was cut short: take what there is. The parser
    // stops at the first zero byte, so that is where the text ends.
    const auto* text = bytes + stateHeaderBytes;
    const auto* available = text + std::min (declaredLength, sizeInBytes - stateHeaderBytes);
    const auto length = (size_t) (std::find (text, available, juce::uint8 (0)) - text);

    if (length == 0 || ! isSafeToParse (text, length))
        return {};

    return juce::String::fromUTF8 (reinterpret_cast<const char*> (text), (int) length);
}

/** True if some node has two properties of the same name (an attribute written twice). The XML
    writer keeps only the last of them while the parameters read the first, so such a tree can't
    be saved as it was read. */
bool hasRepeatedProperty (const juce::ValueTree& node)
{
    std::vector<const void*> names;

    for (int i = 0; i < node.getNumProperties(); ++i)
        names.push_back (node.getPropertyName (i).getCharPointer().getAddress()); // names are pooled

    std::sort (names.begin(), names.end());

    if (std::adjacent_find (names.begin(), names.end()) != names.end())
        return true;

    for (const auto& child : node)
        if (hasRepeatedProperty (child))
            return true;

    return false;
}

const juce::Identifier idProperty ("id");
const juce::Identifier valueProperty ("value");
const juce::Identifier parameterType ("PARAM");
} // namespace

void AmbertideAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void AmbertideAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Anything unusable is ignored and leaves every parameter as it was.
    const auto text = readStateText (data, sizeInBytes);

    if (! text.has_value())
        return;

    const auto xml = juce::parseXML (*text);

    if (xml == nullptr || ! xml->hasTagName (apvts.state.getType().toString()))
        return;

    auto restored = juce::ValueTree::fromXml (*xml);

    if (hasRepeatedProperty (restored))
        return;

    // A value with no leading number counts as 0 before clamping; JUCE's number reader would
    // turn "nan" into a NaN that clamping can't catch.
    for (auto child : restored)
        if (apvts.getParameter (child[idProperty].toString()) != nullptr)
            if (const auto* value = child.getPropertyPointer (valueProperty))
                if (std::isnan ((double) *value))
                    child.setProperty (valueProperty, 0.0, nullptr);

    // A parameter the block doesn't mention keeps its current value. Left to itself the tree
    // would append a bare child for it and read the default from that; so append the child here,
    // in ID order, carrying the current value, which the next save then writes too.
    juce::StringArray missingIds;

    for (auto* parameter : getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
            if (! restored.getChildWithProperty (idProperty, withId->paramID).isValid())
                missingIds.add (withId->paramID);

    std::sort (missingIds.begin(), missingIds.end(), [] (const juce::String& a, const juce::String& b) { return a.compare (b) < 0; });

    for (const auto& id : missingIds)
    {
        juce::ValueTree child (parameterType);
        child.setProperty (idProperty, id, nullptr);
        child.setProperty (valueProperty, (double) apvts.getRawParameterValue (id)->load(), nullptr);
        restored.appendChild (child, nullptr);
    }

    apvts.replaceState (restored);
}
