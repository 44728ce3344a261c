/*
 * Checks how the processor saves and restores its state block: four magic bytes, a little-endian
 * text length, the XML text and a trailing zero byte. Fixed value sets are applied with setAll,
 * read back with snapshot and compared in the order of idsInHostOrder, while HostNotifications
 * records the parameter changes a restore reports to the host. The tests pin the exact bytes of a
 * fresh save, round trips, blocks that must change nothing, odd but accepted texts, stack use on a
 * worker thread and the restored tree being written back. A seeded StateMutator then feeds
 * thousands of edited blocks through checkRestore, where any non-empty problem text fails the
 * test.
 */
#include "StateChecks.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

using namespace ambertide::test;

namespace
{
// Entry i names both the value at index i of snapshot and the parameter index the host sees in
// audioProcessorParameterChanged, so one table labels failures and translates IDs for notification
// checks.
const char* const idsInHostOrder[] { "FREEZE", "THRESHOLD", "MODE", "DRIFT", "MIX", "GRAIN_SIZE",
                                     "GRAIN_COUNT", "LFO_RATE", "LFO_DEPTH", "LFO_SHAPE", "REVERSE", "DETUNE" };

// Linear search by exact, case-sensitive ID; returns -1 for an ID not in the table, for example
// hostIndex ("GRAIN_SIZE") is 5 and hostIndex ("freeze") is -1.
int hostIndex (const std::string& id)
{
    // The bound 12 is the table's length; adding a parameter means changing both.
    for (int i = 0; i < 12; ++i)
        if (id == idsInHostOrder[i])
            return i;
    return -1;
}

/** Plain values away from every default, so that a restore that falls back to defaults shows. */
const std::map<std::string, float> knownValues {
    { "FREEZE", 1.0f }, { "THRESHOLD", -12.5f }, { "MODE", 1.0f }, { "DRIFT", 33.3f },
    { "MIX", 61.2f }, { "GRAIN_SIZE", 777.0f }, { "GRAIN_COUNT", 19.0f }, { "LFO_RATE", 2.5f },
    { "LFO_DEPTH", 12.3f }, { "LFO_SHAPE", 2.0f }, { "REVERSE", 1.0f }, { "DETUNE", 17.5f },
};

/** A second set, different again, for checking that a restore really brings values back. */
const std::map<std::string, float> otherValues {
    { "FREEZE", 0.0f }, { "THRESHOLD", -3.0f }, { "MODE", 0.0f }, { "DRIFT", 90.0f },
    { "MIX", 5.0f }, { "GRAIN_SIZE", 120.0f }, { "GRAIN_COUNT", 3.0f }, { "LFO_RATE", 7.25f },
    { "LFO_DEPTH", 99.9f }, { "LFO_SHAPE", 1.0f }, { "REVERSE", 0.0f }, { "DETUNE", 0.5f },
};

// The map iterates in key order (alphabetical), so parameters are set DETUNE first and THRESHOLD
// last; each call goes through setPlain with the plain, unnormalised value.
void setAll (AmbertideAudioProcessor& processor, const std::map<std::string, float>& values)
{
    for (const auto& [id, value] : values)
        setPlain (processor, id.c_str(), value);
}

// Turns each byte into two lowercase hex digits, high nibble first, so a failing fuzz input can be
// printed and copied exactly, zero bytes and invalid UTF-8 included.
std::string hex (const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto c : bytes)
    {
        // The cast to unsigned char matters where char is signed: a byte such as 0xff would
        // otherwise shift to a negative index.
        out += digits[((unsigned char) c) >> 4];
        out += digits[((unsigned char) c) & 15];
    }
    return out;
}

/** Counts parameter changes reported to the host. */
struct HostNotifications : juce::AudioProcessorListener
{
    // Registers in the constructor and unregisters in the destructor, so only changes made while
    // the object is in scope are counted; tests open a block per window they want to measure.
    explicit HostNotifications (AmbertideAudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostNotifications() override { processor.removeListener (this); }

    // Every reported change is appended, duplicates included, so the tests can compare the whole
    // sequence and not just a count.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { changedIndices.push_back (index); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    AmbertideAudioProcessor& processor;
    std::vector<int> changedIndices;
};
} // namespace

//==============================================================================
TEST (StateSave, FreshInstanceBlockByteForByte)
{
    // The expected text lists the children sorted by ID, each value printed as a double, with the
    // declaration and root on one line and no newlines.
    const std::string expectedText =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Parameters>"
        "<PARAM id=\"DETUNE\" value=\"5.0\"/>"
        "<PARAM id=\"DRIFT\" value=\"0.0\"/>"
        "<PARAM id=\"FREEZE\" value=\"0.0\"/>"
        "<PARAM id=\"GRAIN_COUNT\" value=\"8.0\"/>"
        "<PARAM id=\"GRAIN_SIZE\" value=\"400.0\"/>"
        "<PARAM id=\"LFO_DEPTH\" value=\"50.0\"/>"
        // The skewed rate's default comes back from its normalised form one float step low.
        "<PARAM id=\"LFO_RATE\" value=\"0.4999999403953552\"/>"
        "<PARAM id=\"LFO_SHAPE\" value=\"0.0\"/>"
        "<PARAM id=\"MIX\" value=\"100.0\"/>"
        "<PARAM id=\"MODE\" value=\"0.0\"/>"
        "<PARAM id=\"REVERSE\" value=\"0.0\"/>"
        "<PARAM id=\"THRESHOLD\" value=\"-40.0\"/>"
        "</Parameters>";

    // "VC2!", then the text length (485 bytes) little-endian, the text and a zero byte.
    ASSERT_EQ (expectedText.size(), 485u);
    // Length 485 is 0x01e5, stored little-endian as e5 01 00 00; the 8 header bytes plus text plus
    // a zero byte make 494 bytes in all.
    std::string expected { 'V', 'C', '2', '!', (char) 0xe5, (char) 0x01, (char) 0x00, (char) 0x00 };
    expected += expectedText;
    expected += '\0';

    AmbertideAudioProcessor processor;
    const auto saved = saveState (processor);

    EXPECT_EQ (saved, expected) << "text: " << stateText (saved);
    ASSERT_GE (saved.size(), 9u);
    // Size minus 9 (8 header bytes and the final zero) must equal the stored length, which ties
    // the length field to the real text for any saved block.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (saved.data() + 4), (juce::uint32) saved.size() - 9);

    // Saving must not depend on an earlier save, so two saves with nothing changed in between are
    // byte-identical.
    EXPECT_EQ (saveState (processor), saved) << "saving twice with no change in between";

    // Saving overwrites whatever the destination held, rather than appending.
    juce::MemoryBlock destination (5000, true);
    // The destination starts as 5000 zero bytes; the saved bytes must replace them, leaving the
    // block exactly the saved size.
    processor.getStateInformation (destination);
    EXPECT_EQ (std::string (static_cast<const char*> (destination.getData()), destination.getSize()), saved);
}

TEST (StateSave, ChangedValuesAreWrittenAsPlainNumbers)
{
    AmbertideAudioProcessor processor;
    setAll (processor, knownValues);
    const auto text = stateText (saveState (processor));

    // 61.2f cannot be stored exactly, so its float value widened to double prints as
    // 61.20000076293945, whereas 2.5 and -12.5 are exact and print short; the fragment pins that
    // widening.
    for (const auto* fragment : { "<PARAM id=\"FREEZE\" value=\"1.0\"/>", "<PARAM id=\"GRAIN_SIZE\" value=\"777.0\"/>",
                                  "<PARAM id=\"GRAIN_COUNT\" value=\"19.0\"/>", "<PARAM id=\"LFO_SHAPE\" value=\"2.0\"/>",
                                  "<PARAM id=\"THRESHOLD\" value=\"-12.5\"/>", "<PARAM id=\"LFO_RATE\" value=\"2.5\"/>",
                                  "<PARAM id=\"MIX\" value=\"61.20000076293945\"/>" })
        EXPECT_NE (text.find (fragment), std::string::npos) << fragment << "\nin: " << text;
}

//==============================================================================
TEST (StateRoundTrip, AllTwelveValuesComeBack)
{
    // Restoring into the same instance and into a new one must both give the saved values, bit for
    // bit, and then save to the same bytes.
    AmbertideAudioProcessor processor;
    setAll (processor, knownValues);
    const auto known = snapshot (processor);
    const auto saved = saveState (processor);

    setAll (processor, otherValues);
    // Guards the test itself: if some value in otherValues equalled its known value, a restore
    // that skipped that parameter would still pass.
    for (int i = 0; i < 12; ++i)
        ASSERT_NE (snapshot (processor)[(size_t) i], known[(size_t) i]) << idsInHostOrder[i] << " did not move";

    restoreState (processor, saved);
    const auto restored = snapshot (processor);

    // A new instance starts from defaults, not from otherValues, so this checks that the block
    // alone carries every value.
    AmbertideAudioProcessor fresh;
    restoreState (fresh, saved);

    for (int i = 0; i < 12; ++i)
    {
        EXPECT_EQ (restored[(size_t) i], known[(size_t) i]) << idsInHostOrder[i];
        EXPECT_EQ (snapshot (fresh)[(size_t) i], known[(size_t) i]) << idsInHostOrder[i] << " in a new instance";
        // Compares with the float literals only approximately, since a stored value may differ
        // from the literal after normalising and back; exact equality is kept for the snapshots
        // above.
        EXPECT_FLOAT_EQ (known[(size_t) i], knownValues.at (idsInHostOrder[i])) << idsInHostOrder[i];
    }

    // The restored instances must write back the exact same block, which also confirms the tree
    // order and text survive a restore.
    EXPECT_EQ (saveState (processor), saved);
    EXPECT_EQ (saveState (fresh), saved);
}

//==============================================================================
TEST (StateRestore, UnusableBlocksChangeNothing)
{
    // The donor block holds other values, so a block that slipped through would show.
    AmbertideAudioProcessor donor;
    setAll (donor, otherValues);
    const auto donorBlock = saveState (donor);
    const auto donorText = stateText (donorBlock);

    // Builds a two-child text whose MIX value bytes vary; the GRAIN_SIZE child lets the control
    // loop below confirm the whole text was applied.
    const auto withValue = [] (const std::string& valueBytes)
    {
        return "<Parameters><PARAM id=\"MIX\" value=\"" + valueBytes + "\"/><PARAM id=\"GRAIN_SIZE\" value=\"120\"/></Parameters>";
    };

    // 200000 opening tags and no closing ones: far deeper than any accepted block.
    std::string veryDeepNesting = "<Parameters>";
    for (int i = 0; i < 200000; ++i)
        veryDeepNesting += "<a>";

    // Each attribute adds " aN=\"\"" to the root's start tag; the loop stops once the text reaches
    // 70000 bytes, which is over 64 KiB in one tag.
    std::string manyAttributes = "<Parameters";
    for (int i = 0; manyAttributes.size() < 70000; ++i)
        manyAttributes += " a" + std::to_string (i) + "=\"\"";
    manyAttributes += "><PARAM id=\"MIX\" value=\"5\"/></Parameters>";

    // One case for each way a block is refused. Malformed XML as such is JUCE's parser's
    // business (the state fuzzer feeds it plenty); these are the checks around it.
    struct Case { std::string what; std::string block; };
    // Each block is given to setStateInformation on its own instance; the expectations after the
    // loop say what "refused" means.
    const Case cases[] {
        // The header and the length field
        { "no bytes", {} },
        { "the header alone", donorBlock.substr (0, 8) },
        { "header only, no text", donorBlock.substr (0, 8) + std::string (1, '\0') },
        { "magic byte-swapped", stateBlock (donorText, -1, 0x56433221) },
        { "length 0", stateBlock (donorText, 0) },
        { "length with the top bit set", stateBlock (donorText, 0x80000000LL | (juce::int64) donorText.size()) },
        { "text starts with a zero byte", stateBlock (std::string (1, '\0') + donorText) },
        { "empty text", stateBlock ("") },
        { "text cut short after a child (length beyond the block)",
          stateBlock (donorText, (juce::int64) donorText.size() + 1).substr (0, 8 + donorText.find ("/>") + 2) },
        { "length field ends the text inside a child", stateBlock (donorText, (juce::int64) donorText.size() / 3) },

        // What the parser makes of it
        { "only the declaration", stateBlock ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> ") },
        { "unclosed child", stateBlock ("<Parameters><PARAM id=\"MIX\" value=\"5\"></Parameters>") },
        { "root tag PARAM", stateBlock ("<PARAM id=\"MIX\" value=\"5\"/>") },
        { "root tag Parameters2", stateBlock ("<Parameters2><PARAM id=\"MIX\" value=\"5\"/></Parameters2>") },
        { "attribute given twice", stateBlock ("<Parameters><PARAM id=\"MIX\" value=\"5\" value=\"7\"/></Parameters>") },
        { "attribute given twice deeper down",
          stateBlock ("<Parameters><PARAM id=\"MIX\" value=\"5\"><x b=\"1\" b=\"1\"/></PARAM></Parameters>") },

        // Text that is not strict UTF-8
        { "stray continuation byte", stateBlock (withValue ("5\x80")) },
        { "0xFF byte", stateBlock (withValue ("\xff" "5")) },
        { "two-byte sequence cut short", stateBlock (withValue ("\xc3")) },
        { "lead byte at the very end", stateBlock (withValue ("5") + "\xf0") },
        { "lead byte followed by an ASCII byte", stateBlock (withValue ("\xc3" "5")) },
        { "overlong '<'", stateBlock (withValue ("\xc0\xbc")) },
        { "UTF-16 surrogate", stateBlock (withValue ("\xed\xa0\x80")) },
        { "beyond U+10FFFF", stateBlock (withValue ("\xf4\x90\x80\x80")) },

        // What would cost the parser too much time, stack or memory, or make it misbehave
        { "nesting 200000 deep", stateBlock (veryDeepNesting) },
        { "over 64 KiB of attributes", stateBlock (manyAttributes) },
        { "binary attribute declaring 2 GB", stateBlock ("<Parameters><PARAM id=\"MIX\" value=\"5\" base64:x=\"2000000000.A\"/></Parameters>") },
        { "document type with nested entities",
          stateBlock ("<!DOCTYPE Parameters [ <!ENTITY a \"xxxxxxxxxx\"> <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                      " <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"> ]>"
                      "<Parameters><PARAM id=\"MIX\" value=\"5\" x=\"&c;\"/></Parameters>") },
        { "character reference running into the end", stateBlock ("<Parameters><PARAM id=\"MIX\" value=\"5\"/>&#x1F3B5") },
        { "entity name that is markup", stateBlock ("<Parameters>&<PARAM id=\"MIX\" value=\"5\"/>&#x31;</Parameters>") },
        { "processing instruction before text inside an element",
          stateBlock ("<Parameters><PARAM id=\"MIX\" value=\"5\"/><?x?>text</Parameters>") },
    };

    // A fresh processor per case with knownValues set, so a case that slipped through would show
    // as values from otherValues or defaults.
    for (const auto& c : cases)
    {
        AmbertideAudioProcessor processor;
        setAll (processor, knownValues);
        const auto valuesBefore = snapshot (processor);
        const auto savedBefore = saveState (processor);

        HostNotifications notifications (processor);
        // Calls setStateInformation directly rather than restoreState, since these blocks are
        // expected to be turned away.
        processor.setStateInformation (c.block.data(), (int) c.block.size());

        // A refused block must leave the values, the saved bytes (and so the tree) and the host
        // untouched; a partial apply followed by a rollback would still show up as notifications.
        EXPECT_TRUE (sameValues (snapshot (processor), valuesBefore)) << c.what;
        EXPECT_EQ (saveState (processor), savedBefore) << c.what;
        EXPECT_TRUE (notifications.changedIndices.empty()) << c.what;
    }

    AmbertideAudioProcessor processor;
    const auto savedBefore = saveState (processor);
    // A null pointer with size 0 is handled like an empty block and changes nothing.
    processor.setStateInformation (nullptr, 0);
    EXPECT_EQ (saveState (processor), savedBefore) << "no data";

    // The same texts are taken once they are well-formed, so it is the fault that is refused.
    for (const auto& good : { stateBlock (withValue ("5")), stateBlock (withValue ("5\xc3\xa9")),
                              stateBlock (withValue ("5\xf4\x8f\xbf\xbf")) })
    {
        // MIX reads as 5 even with bytes after the digit because the number reader stops at the
        // first character that is not part of a number, as in the "612ms" case below.
        AmbertideAudioProcessor control;
        restoreState (control, good);
        EXPECT_FLOAT_EQ (plain (control, "MIX"), 5.0f);
        EXPECT_FLOAT_EQ (plain (control, "GRAIN_SIZE"), 120.0f);
    }

    // 500 levels opened and closed after the MIX child, to show that depth under the limit is
    // accepted and does not hide the children before it.
    std::string nestingWithinLimit = "<Parameters><PARAM id=\"MIX\" value=\"5\"/>";
    for (int i = 0; i < 500; ++i)
        nestingWithinLimit += "<a>";
    for (int i = 0; i < 500; ++i)
        nestingWithinLimit += "</a>";
    nestingWithinLimit += "</Parameters>";

    AmbertideAudioProcessor nested;
    restoreState (nested, stateBlock (nestingWithinLimit));
    EXPECT_FLOAT_EQ (plain (nested, "MIX"), 5.0f) << "500 levels of unknown nodes are still a usable block";
}

TEST (StateRestore, DeepestUsableNestingFitsAWorkerThreadStack)
{
    // Hosts may load state on a worker thread; macOS gives those 512 KiB of stack. JUCE's
    // parser, tree builder and writer recurse once per level, so the deepest block that gets
    // through must still fit. (Sanitizers make every frame several times larger.)
   #if defined (__SANITIZE_ADDRESS__)
    constexpr size_t stackBytes = 4 * 512 * 1024;
   #elif defined (__has_feature)
    #if __has_feature (address_sanitizer)
    // Two checks are needed because GCC defines __SANITIZE_ADDRESS__ while clang reports
    // AddressSanitizer through __has_feature; either way the stack is four times 512 KiB.
    constexpr size_t stackBytes = 4 * 512 * 1024;
    #else
    constexpr size_t stackBytes = 512 * 1024;
    #endif
   #else
    // Compilers without __has_feature get the plain 512 KiB.
    constexpr size_t stackBytes = 512 * 1024;
   #endif

    // 1024 '<' in all: the most that is parsed. Closed, half as deep, and kept.
    std::string unclosed = "<Parameters>";
    // The root plus 1023 unclosed tags makes 1024 '<' characters, the most that is parsed; the
    // document never closes, so it must be refused.
    for (int i = 0; i < 1023; ++i)
        unclosed += "<a>";

    // Count of '<' here: the root, 510 openings, the MIX child, 510 closings, the DRIFT child and
    // the root's close, 1024 in all, with the deepest element at level 512.
    std::string closed = "<Parameters>";
    for (int i = 0; i < 510; ++i)
        closed += "<a>";
    // The MIX child sits 512 levels down inside unknown nodes, so it is not a child of the root
    // and must not set MIX.
    closed += "<PARAM id=\"MIX\" value=\"5\"/>";
    for (int i = 0; i < 510; ++i)
        closed += "</a>";
    // DRIFT is a direct child of the root and does get restored, proving the block was accepted.
    closed += "<PARAM id=\"DRIFT\" value=\"7\"/></Parameters>";

    AmbertideAudioProcessor processor;
    std::string savedAfterUnclosed, savedAfterClosed;
    const auto savedBefore = saveState (processor);

    // juce::Thread takes its stack size in the constructor, which is why the work runs in a thread
    // subclass instead of a plain std::thread.
    struct Worker : juce::Thread
    {
        explicit Worker (std::function<void()> w) : Thread ("state worker", stackBytes), work (std::move (w)) {}
        void run() override { work(); }
        std::function<void()> work;
    };

    // The lambda captures by reference; the strings and processor are read back only after the
    // thread has exited, so the main thread never touches them at the same time.
    Worker worker ([&]
    {
        restoreState (processor, stateBlock (unclosed));
        savedAfterUnclosed = saveState (processor);
        restoreState (processor, stateBlock (closed));
        savedAfterClosed = saveState (processor);
    });

    // The thread is waited for up to 60000 ms; running out of stack would crash the process rather
    // than return false here.
    ASSERT_TRUE (worker.startThread());
    ASSERT_TRUE (worker.waitForThreadToExit (60000));

    EXPECT_EQ (savedAfterUnclosed, savedBefore) << "an unclosed document is refused";
    EXPECT_FLOAT_EQ (plain (processor, "DRIFT"), 7.0f);
    // 100 is MIX's default, which the processor still has because nothing before in this test
    // changed it.
    EXPECT_FLOAT_EQ (plain (processor, "MIX"), 100.0f) << "a PARAM nested deeper is not a parameter's child";
    // The saved text must keep the nested unknown nodes around the inner PARAM, so a block the
    // processor does not understand in full is still written back.
    EXPECT_NE (stateText (savedAfterClosed).find ("<a><a><PARAM id=\"MIX\" value=\"5\"/></a></a>"), std::string::npos)
        << "the nested nodes are written back";
}

//==============================================================================
TEST (StateRestore, AcceptedEdgeCases)
{
    // expected lists plain values after the restore; every other parameter must keep its known
    // value bit for bit.
    struct Case
    {
        const char* what;
        std::string text;
        std::map<std::string, float> expected; // parameters not listed keep their known values
    };

    // Each text goes through restoreState on an instance holding knownValues. Among the traced
    // cases: 9.4 for GRAIN_COUNT rounds to the whole number 9, -7.04 for THRESHOLD snaps to the
    // step -7.0, and nan is read as 0 and then clamped, giving GRAIN_SIZE its minimum 50 and
    // LFO_RATE 0.01, while THRESHOLD keeps 0 as it lies in range.
    const Case cases[] {
        { "one child", "<Parameters><PARAM id=\"MIX\" value=\"25\"/></Parameters>", { { "MIX", 25.0f } } },
        { "lower-case root tag", "<parameters><PARAM id=\"DRIFT\" value=\"1.5\"/></parameters>", { { "DRIFT", 1.5f } } },
        { "upper-case root tag", "<PARAMETERS><PARAM id=\"DRIFT\" value=\"2.5\"/></PARAMETERS>", { { "DRIFT", 2.5f } } },
        { "child without a value returns the default", "<Parameters><PARAM id=\"GRAIN_SIZE\"/><PARAM id=\"FREEZE\"/></Parameters>",
          { { "GRAIN_SIZE", 400.0f }, { "FREEZE", 0.0f } } },
        { "empty value counts as 0", "<Parameters><PARAM id=\"DRIFT\" value=\"\"/></Parameters>", { { "DRIFT", 0.0f } } },
        { "unknown id", "<Parameters><PARAM id=\"FUTURE\" value=\"3\"/><PARAM id=\"freeze\" value=\"0\"/></Parameters>", {} },
        { "GRAIN_COUNT above its range", "<Parameters><PARAM id=\"GRAIN_COUNT\" value=\"40\"/></Parameters>", { { "GRAIN_COUNT", 32.0f } } },
        { "GRAIN_COUNT between whole numbers", "<Parameters><PARAM id=\"GRAIN_COUNT\" value=\"9.4\"/></Parameters>", { { "GRAIN_COUNT", 9.0f } } },
        { "THRESHOLD between steps", "<Parameters><PARAM id=\"THRESHOLD\" value=\"-7.04\"/></Parameters>", { { "THRESHOLD", -7.0f } } },
        { "THRESHOLD below its range", "<Parameters><PARAM id=\"THRESHOLD\" value=\"-200\"/></Parameters>", { { "THRESHOLD", -60.0f } } },
        { "letters only become the minimum", "<Parameters><PARAM id=\"GRAIN_SIZE\" value=\"abc\"/></Parameters>", { { "GRAIN_SIZE", 50.0f } } },
        { "leading number with trailing letters", "<Parameters><PARAM id=\"GRAIN_SIZE\" value=\"612ms\"/></Parameters>", { { "GRAIN_SIZE", 612.0f } } },
        { "nan counts as 0 before clamping",
          "<Parameters><PARAM id=\"MIX\" value=\"nan\"/><PARAM id=\"GRAIN_SIZE\" value=\"NaN\"/><PARAM id=\"LFO_RATE\" value=\"-nan\"/>"
          "<PARAM id=\"FREEZE\" value=\" nan\"/><PARAM id=\"THRESHOLD\" value=\"nan\"/></Parameters>",
          { { "MIX", 0.0f }, { "GRAIN_SIZE", 50.0f }, { "LFO_RATE", 0.01f }, { "FREEZE", 0.0f }, { "THRESHOLD", 0.0f } } },
        { "infinities clamp to the ends",
          "<Parameters><PARAM id=\"MIX\" value=\"inf\"/><PARAM id=\"THRESHOLD\" value=\"-inf\"/><PARAM id=\"DETUNE\" value=\"1e999\"/></Parameters>",
          { { "MIX", 100.0f }, { "THRESHOLD", -60.0f }, { "DETUNE", 50.0f } } },
        { "switch and choice values in between",
          "<Parameters><PARAM id=\"REVERSE\" value=\"0.4\"/><PARAM id=\"LFO_SHAPE\" value=\"1.2\"/><PARAM id=\"MODE\" value=\"7\"/></Parameters>",
          { { "REVERSE", 0.0f }, { "LFO_SHAPE", 1.0f }, { "MODE", 1.0f } } },
        { "the last of two children for one id wins",
          "<Parameters><PARAM id=\"MIX\" value=\"10\"/><PARAM id=\"MIX\" value=\"20\"/></Parameters>", { { "MIX", 20.0f } } },
        { "formatted text with comments and whitespace",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- saved by hand -->\n<Parameters>\n  <PARAM id = 'DETUNE' value = '9.5' />\n"
          "  <![CDATA[ stray ]]>\n</Parameters>\n",
          { { "DETUNE", 9.5f } } },
        { "escaped characters in unknown attributes",
          "<Parameters note=\"&lt;&amp;&quot;&#233;&#x1F3B5;\"><PARAM id=\"MIX\" value=\"&#52;2\"/></Parameters>", { { "MIX", 42.0f } } },
    };

    for (const auto& c : cases)
    {
        AmbertideAudioProcessor processor;
        setAll (processor, knownValues);
        const auto before = snapshot (processor);

        restoreState (processor, stateBlock (c.text));
        const auto after = snapshot (processor);

        // Walks all twelve IDs so that an unexpected change to a parameter not named in the case
        // fails too.
        for (int i = 0; i < 12; ++i)
        {
            // A case with an empty map, such as the unknown IDs, therefore demands that nothing
            // moves.
            const auto found = c.expected.find (idsInHostOrder[i]);
            if (found != c.expected.end())
                EXPECT_FLOAT_EQ (after[(size_t) i], found->second) << c.what << ": " << idsInHostOrder[i];
            else
                EXPECT_EQ (after[(size_t) i], before[(size_t) i]) << c.what << ": " << idsInHostOrder[i] << " should keep its value";
        }

        // An empty string from checkValuesInRange means every parameter lies within its range
        // after the restore.
        EXPECT_EQ (checkValuesInRange (processor), "") << c.what;
    }
}

TEST (StateRestore, TreeIsTheRestoredOneAndIsWrittenBack)
{
    // Known values are set first so that DRIFT and MIX, absent from the restored text, have
    // non-default values to keep.
    AmbertideAudioProcessor processor;
    setAll (processor, knownValues);

    // Reversed order, two parameters missing, an unknown child, an unknown root attribute and
    // an unknown grandchild, under a lower-case root.
    const std::string restoredText =
        "<parameters build=\"7\">"
        "<PARAM id=\"THRESHOLD\" value=\"-6.0\"/>"
        "<PARAM id=\"REVERSE\" value=\"0.0\"/>"
        "<PARAM id=\"MODE\" value=\"0.0\"/>"
        "<PARAM id=\"FUTURE\" value=\"3\" colour=\"amber\"><NOTE text=\"kept\"/></PARAM>"
        "<PARAM id=\"LFO_SHAPE\" value=\"1.0\"/>"
        "<PARAM id=\"LFO_RATE\" value=\"1.25\"/>"
        "<PARAM id=\"LFO_DEPTH\" value=\"80.0\"/>"
        "<PARAM id=\"GRAIN_SIZE\" value=\"250.0\"/>"
        "<PARAM id=\"GRAIN_COUNT\" value=\"4.0\"/>"
        "<PARAM id=\"FREEZE\" value=\"0.0\"/>"
        "<PARAM id=\"DETUNE\" value=\"2.5\"/>"
        "</parameters>";

    restoreState (processor, stateBlock (restoredText));
    // The root keeps the lower-case type from the block, showing the restored tree replaces the
    // processor's own.
    EXPECT_EQ (processor.apvts.state.getType().toString(), "parameters");

    // DRIFT and MIX were missing: they keep their values and get fresh children at the end, in
    // ID order. Those children carry the current value, so the saved block reproduces them.
    const std::string expectedText =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <parameters build=\"7\">"
        "<PARAM id=\"THRESHOLD\" value=\"-6.0\"/>"
        "<PARAM id=\"REVERSE\" value=\"0.0\"/>"
        "<PARAM id=\"MODE\" value=\"0.0\"/>"
        "<PARAM id=\"FUTURE\" value=\"3\" colour=\"amber\"><NOTE text=\"kept\"/></PARAM>"
        "<PARAM id=\"LFO_SHAPE\" value=\"1.0\"/>"
        "<PARAM id=\"LFO_RATE\" value=\"1.25\"/>"
        "<PARAM id=\"LFO_DEPTH\" value=\"80.0\"/>"
        "<PARAM id=\"GRAIN_SIZE\" value=\"250.0\"/>"
        "<PARAM id=\"GRAIN_COUNT\" value=\"4.0\"/>"
        "<PARAM id=\"FREEZE\" value=\"0.0\"/>"
        "<PARAM id=\"DETUNE\" value=\"2.5\"/>"
        "<PARAM id=\"DRIFT\" value=\"33.29999923706055\"/>"
        "<PARAM id=\"MIX\" value=\"61.20000076293945\"/>"
        "</parameters>";

    // DRIFT and MIX come after DETUNE and before the close, DRIFT first, with their values written
    // as widened floats like 33.29999923706055.
    const auto saved = saveState (processor);
    EXPECT_EQ (stateText (saved), expectedText);
    // The length field still matches the text for a tree that came from a block.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (saved.data() + 4), (juce::uint32) saved.size() - 9);

    // Reloading that block anywhere gives the same twelve values, the missing two included.
    AmbertideAudioProcessor reloaded;
    // A new instance gets all twelve values from this block, including the two that were absent
    // from the text restored earlier.
    restoreState (reloaded, saved);
    EXPECT_TRUE (sameValues (snapshot (reloaded), snapshot (processor)));
    EXPECT_FLOAT_EQ (plain (reloaded, "DRIFT"), 33.3f);
    EXPECT_FLOAT_EQ (plain (reloaded, "MIX"), 61.2f);
    // The reloaded instance writes back the same bytes, so a saved block keeps the build attribute
    // and the unknown child.
    EXPECT_EQ (saveState (reloaded), saved);

    // Once a parameter moves, its child (wherever it stands) follows.
    setPlain (processor, "MIX", 44.0f);
    // THRESHOLD is the first child and MIX the last, so the checks below show that a child is
    // updated in place wherever it stands.
    setPlain (processor, "THRESHOLD", -9.0f);
    const auto text = stateText (saveState (processor));
    EXPECT_NE (text.find ("<parameters build=\"7\"><PARAM id=\"THRESHOLD\" value=\"-9.0\"/>"), std::string::npos) << text;
    EXPECT_NE (text.find ("<PARAM id=\"MIX\" value=\"44.0\"/></parameters>"), std::string::npos) << text;
}

TEST (StateRestore, EqualValuesSendNoParameterChangeToTheHost)
{
    // Host notifications are counted in three separate scopes, each on top of the state left by
    // the previous one.
    AmbertideAudioProcessor processor;
    setAll (processor, knownValues);
    const auto saved = saveState (processor);

    {
        // Restoring the block just saved sets every parameter to its current value, so nothing is
        // reported.
        HostNotifications notifications (processor);
        restoreState (processor, saved);
        EXPECT_TRUE (notifications.changedIndices.empty());

        // Same values written differently, and a block that lacks most children.
        restoreState (processor, stateBlock ("<Parameters><PARAM id=\"GRAIN_SIZE\" value=\"777\"/>"
                                             "<PARAM id=\"MODE\" value=\"1.000\"/></Parameters>"));
        // 777 and 1.000 parse to the values already held, and missing children leave their
        // parameters alone, so this also reports nothing.
        EXPECT_TRUE (notifications.changedIndices.empty());
    }

    {
        HostNotifications notifications (processor);
        // GRAIN_SIZE moves from 777 to 300 while MODE stays 1, so exactly one change is expected,
        // for host index 5.
        restoreState (processor, stateBlock ("<Parameters><PARAM id=\"GRAIN_SIZE\" value=\"300\"/>"
                                             "<PARAM id=\"MODE\" value=\"1\"/></Parameters>"));
        EXPECT_EQ (notifications.changedIndices, std::vector<int> { hostIndex ("GRAIN_SIZE") });
    }

    {
        HostNotifications notifications (processor);
        // The full saved block differs from the current state only in GRAIN_SIZE, now 300, so
        // again only index 5 is reported as it returns to 777.
        restoreState (processor, saved);
        EXPECT_EQ (notifications.changedIndices, std::vector<int> { hostIndex ("GRAIN_SIZE") });
        EXPECT_FLOAT_EQ (plain (processor, "GRAIN_SIZE"), 777.0f);
    }
}

//==============================================================================
namespace
{
/** Deterministic mutations of state blocks: byte edits, XML-ish tokens, cuts, copies and
    header changes, so that inputs reach the parser as well as the header checks. */
class StateMutator
{
public:
    // The same seed and seed blocks always give the same sequence of blocks.
    StateMutator (juce::int64 seed, std::vector<std::string> seedBlocks) : random (seed), seeds (std::move (seedBlocks)) {}

    // Picks a seed block, applies one to four edits to a copy, then fixes the length field three
    // times in four.
    std::string next()
    {
        auto block = seeds[(size_t) random.nextInt ((int) seeds.size())];
        // nextInt (4) gives 0 to 3, so 1 to 4 edits.
        const auto edits = 1 + random.nextInt (4);

        for (int i = 0; i < edits; ++i)
            mutate (block);

        // Mostly keep the length field honest, so that the edited text is what gets parsed.
        if (block.size() >= 9 && random.nextInt (4) != 0)
            setLength (block, (juce::uint32) (block.size() - 9));

        return block;
    }

private:
    // Returns 0 to size inclusive, which is valid for insert and resize; for indexing a byte,
    // callers reduce it modulo size.
    size_t position (const std::string& block) { return (size_t) random.nextInt ((int) block.size() + 1); }

    // Writes the length little-endian into bytes 4 to 7; callers check the block has at least 8
    // bytes first.
    void setLength (std::string& block, juce::uint32 length)
    {
        for (int i = 0; i < 4; ++i)
            block[(size_t) 4 + (size_t) i] = (char) ((length >> (8 * i)) & 0xff);
    }

    // Applies one edit chosen uniformly from nine kinds; edits that need a byte to work on are
    // skipped on an empty block.
    void mutate (std::string& block)
    {
        // Markup pieces, entity and character references, special numbers, parameter IDs, root
        // names and multibyte sequences, both valid and invalid, so inserts tend to produce text
        // the parser has to deal with.
        static const std::vector<std::string> tokens {
            "<", ">", "/>", "</", "</PARAM>", "<PARAM id=\"MIX\" value=\"", "<PARAM id=\"GRAIN_COUNT\"/>", "\"", "'", "=",
            "&", ";", "&amp;", "&lt;", "&#0;", "&#x10FFFF;", "&#xFFFFFFFF;", "&#99999999999;", "&unknown;", "&<b/>;",
            "nan", "-nan", "inf", "-inf", "1e39", "-1e39", "1e-50", "0x10", "  ", "\r\n", "<!--", "-->", "<![CDATA[",
            "]]>", "<?pi x?>", "<!DOCTYPE p [<!ENTITY e \"<b/>\">]>", "&e;", "base64:", "base64:value=\"AAAA\"",
            "id=\"\"", "value=\"\"", "FREEZE", "THRESHOLD", "LFO_RATE", "DETUNE", "parameters", "PARAMETERS",
            "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5", "\xed\xa0\x80", "\xc0\xbc", "\xf4\x90\x80\x80", std::string (1, '\0'),
        };
        // Bytes used when setting a single byte half of the time; the other half gets any of the
        // 256 values.
        static const char interesting[] = { '<', '>', '/', '"', '\'', '=', '&', ';', '#', '!', '?', ' ', '\0', '-', '.', 'e',
                                            '0', '9', (char) 0x80, (char) 0xbf, (char) 0xc3, (char) 0xe2, (char) 0xf0, (char) 0xff };

        switch (random.nextInt (9))
        {
            case 0: // flip a bit
                if (! block.empty())
                    block[position (block) % block.size()] ^= (char) (1 << random.nextInt (8));
                break;

            case 1: // set a byte
                if (! block.empty())
                    block[position (block) % block.size()] = random.nextBool() ? interesting[random.nextInt ((int) sizeof (interesting))]
                                                                               : (char) random.nextInt (256);
                break;

            case 2: // insert a token
                block.insert (position (block), tokens[(size_t) random.nextInt ((int) tokens.size())]);
                break;

            case 3: // delete a range
                if (! block.empty())
                {
                    const auto start = position (block) % block.size();
                    // 1 to 16 bytes; std::string::erase stops at the end, so a range running past
                    // it only removes the tail.
                    block.erase (start, (size_t) 1 + (size_t) random.nextInt (16));
                }
                break;

            case 4: // copy a range somewhere else (nesting grows this way)
                if (! block.empty())
                {
                    const auto start = position (block) % block.size();
                    // substr likewise clamps at the end, so the piece is 1 to 64 bytes; inserting
                    // text copied from the same block can repeat opening tags and deepen the
                    // nesting.
                    const auto piece = block.substr (start, (size_t) 1 + (size_t) random.nextInt (64));
                    block.insert (position (block), piece);
                }
                break;

            case 5: // cut the block short
                // position may return the full size, in which case the block is unchanged.
                block.resize (position (block));
                break;

            case 6: // an odd length field
                if (block.size() >= 8)
                {
                    // Zero, one, a top-bit value, the maximum, a random value, the size without
                    // the 8 header bytes, and a length beyond the block; next() later overwrites
                    // this three times in four.
                    const juce::uint32 lengths[] { 0u, 1u, 0x80000000u, 0xffffffffu, (juce::uint32) random.nextInt(),
                                                   (juce::uint32) block.size() - 8, (juce::uint32) block.size() + 100 };
                    setLength (block, lengths[random.nextInt (7)]);
                }
                break;

            case 7: // splice with another seed
            {
                const auto& other = seeds[(size_t) random.nextInt ((int) seeds.size())];
                // Joins a prefix of this block with a suffix of another seed, either of which may
                // be empty, so headers and texts from different seeds get mixed.
                block = block.substr (0, position (block)) + other.substr ((size_t) random.nextInt ((int) other.size() + 1));
                break;
            }

            default: // a value text somewhere replaced by a random number
            {
                // Searches forward from a random start; if no value attribute follows, the block
                // stays as it is.
                const auto at = block.find ("value=\"", position (block) % (block.size() + 1));
                if (at != std::string::npos)
                {
                    const auto start = at + 7;
                    const auto end = block.find ('"', start);
                    // A mantissa in -1000 to 1000 and an exponent from -40 to 39, so values land
                    // inside, outside and far beyond every parameter's range.
                    const auto number = juce::String (random.nextDouble() * 2000.0 - 1000.0) + "e" + juce::String (random.nextInt (80) - 40);
                    // With no closing quote the number is inserted after the opening quote instead
                    // of replacing anything.
                    block.replace (start, end == std::string::npos ? 0 : end - start, number.toStdString());
                }
                break;
            }
        }
    }

    juce::Random random;
    std::vector<std::string> seeds;
};

// Four seeds: the default block, the known-values block, a hand-made tree with an unknown root
// attribute, unknown IDs, a missing value and a PARAM nested under another node, and the
// known-values tree formatted over several lines.
std::vector<std::string> fuzzSeeds()
{
    std::vector<std::string> seeds;

    AmbertideAudioProcessor source;
    seeds.push_back (saveState (source));
    setAll (source, knownValues);
    seeds.push_back (saveState (source));

    seeds.push_back (stateBlock ("<parameters extra=\"1\"><PARAM id=\"MIX\" value=\"12\"/><PARAM id=\"FUTURE\" value=\"3\"/>"
                                 "<PARAM id=\"GRAIN_SIZE\"/><OTHER id=\"GRAIN_COUNT\" value=\"7\"><PARAM id=\"MIX\"/></OTHER></parameters>"));

    // createXml gives the XML of the current tree; toString with its default options writes
    // indented lines, unlike the processor's one-line output.
    auto xml = source.apvts.copyState().createXml();
    seeds.push_back (stateBlock (xml->toString().toStdString())); // formatted over several lines
    return seeds;
}
} // namespace

// Passing means every mutated block was either refused or applied with all values in range, and
// that both outcomes were common.
TEST (StateFuzz, MutatedBlocksAreRejectedOrAppliedWithinRange)
{
    // AMBERTIDE_STATE_FUZZ_ITERATIONS and AMBERTIDE_STATE_FUZZ_SEED run a longer or different
    // campaign by hand; the suite always runs the same 20000 inputs.
    const auto iterations = juce::SystemStats::getEnvironmentVariable ("AMBERTIDE_STATE_FUZZ_ITERATIONS", "20000").getIntValue();
    // Changing the seed gives a different but repeatable sequence of inputs.
    const auto seed = juce::SystemStats::getEnvironmentVariable ("AMBERTIDE_STATE_FUZZ_SEED", "20240611").getLargeIntValue();
    const auto seeds = fuzzSeeds();
    StateMutator mutator (seed, seeds);

    AmbertideAudioProcessor target, mirror;
    int taken = 0;

    for (int i = 0; i < iterations; ++i)
    {
        // Every 100 inputs the target is reset to a seed block in rotation, so accepted mutations
        // do not drift the state for the whole run.
        if (i % 100 == 0)
            restoreState (target, seeds[(size_t) (i / 100) % seeds.size()]);

        const auto input = mutator.next();
        bool changed = false;
        std::string problem;

        // An exception thrown from the restore is turned into a problem text, so it fails this
        // input instead of ending the test run.
        try
        {
            problem = checkRestore (target, mirror, input.data(), (int) input.size(), changed);
        }
        catch (const std::exception& e)
        {
            problem = std::string ("exception: ") + e.what();
        }

        if (! problem.empty())
        {
            // Stops at the first problem and prints the input in hex, so it can be fed back in as
            // it was.
            ADD_FAILURE() << "input " << i << ": " << problem << "\nblock: " << hex (input);
            break;
        }

        // changed, filled in by checkRestore, counts the inputs that altered the state.
        taken += changed ? 1 : 0;
    }

    std::cout << "[          ] " << iterations << " mutated blocks, " << taken << " changed the state, "
              << (iterations - taken) << " left it as it was" << std::endl;
    RecordProperty ("inputs", iterations);
    // Each side must exceed a twentieth of the inputs, for example more than 1000 of 20000, or the
    // mutations are too mild or too destructive to exercise both paths.
    EXPECT_GT (taken, iterations / 20) << "mutations should often stay usable";
    EXPECT_GT (iterations - taken, iterations / 20) << "mutations should often be refused";
}

