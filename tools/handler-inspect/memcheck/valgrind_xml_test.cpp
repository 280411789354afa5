// valgrind's XML read into typed errors, from documents as memcheck,
// helgrind and DRD write them and from broken ones; and the plan of runs.
#include "memcheck/valgrind_xml.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "memcheck/plan.h"

namespace {

using namespace handler_inspect::memcheck;

// Builds a document shaped as valgrind writes one, with `errors` placed between the status and the
// error counts. finished=false leaves off the counts and </valgrindoutput>, so the result reads as
// cut short.
std::string document(const std::string& tool, const std::string& errors, bool finished = true)
{
    return "<?xml version=\"1.0\"?>\n\n<valgrindoutput>\n\n<protocolversion>4</protocolversion>\n"
           "<protocoltool>" +
           tool +
           "</protocoltool>\n<preamble>\n  <line>Memcheck, a memory "
           "error detector</line>\n</preamble>\n<pid>4242</pid>\n<status>\n  "
           "<state>RUNNING</state>\n"
           "  <time>00:00:00:00.069 </time>\n</status>\n" +
           errors + (finished ? "\n<errorcounts>\n</errorcounts>\n</valgrindoutput>\n\n" : "");
}

// As memcheck wrote them for a program here (paths changed).
const char* const invalid_read = R"(<error>
  <unique>0x1</unique>
  <tid>1</tid>
  <kind>InvalidRead</kind>
  <what>Invalid read of size 4</what>
  <stack>
    <frame>
      <ip>0x4A109249</ip>
      <obj>/build/libhandler.so</obj>
      <fn>Handler::probe_instances(std::map&lt;std::string, std::shared_ptr&lt;Instance&gt; &gt;&amp;)</fn>
      <dir>/src</dir>
      <file>handler.cpp</file>
      <line>41</line>
    </frame>
    <frame>
      <ip>0x109300</ip>
      <obj>/usr/bin/handler-inspect</obj>
    </frame>
  </stack>
  <auxwhat>Address 0x4d6fcd0 is 0 bytes inside a block of size 4 free'd</auxwhat>
  <stack>
    <frame>
      <ip>0x484499B</ip>
      <obj>/usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so</obj>
      <fn>operator delete(void*, unsigned long)</fn>
    </frame>
  </stack>
</error>
)";
// Its first frame is valgrind's replacement of operator delete in a vgpreload_ object and its
// second is the library's, so it exercises how telling_frame passes over valgrind's own objects.
const char* const mismatched = R"(<error>
  <unique>0x0</unique>
  <tid>1</tid>
  <kind>MismatchedFree</kind>
  <what>Mismatched free() / delete / delete []</what>
  <stack>
    <frame>
      <ip>0x484499B</ip>
      <obj>/usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so</obj>
      <fn>operator delete(void*, unsigned long)</fn>
    </frame>
    <frame>
      <ip>0x4A10921A</ip>
      <obj>/build/libhandler.so</obj>
      <fn>destroy</fn>
    </frame>
  </stack>
</error>
)";
// As helgrind writes a race: its text in <xwhat>, the other access in <xauxwhat>.
const char* const race = R"(<error>
  <unique>0x0</unique>
  <tid>3</tid>
  <kind>Race</kind>
  <xwhat>
    <text>Possible data race during read of size 8 at 0x10C064 by thread #3</text>
    <hthreadid>3</hthreadid>
  </xwhat>
  <stack>
    <frame>
      <ip>0x4A1091DC</ip>
      <obj>/build/libhandler.so</obj>
      <fn>Counting::logon(char const*, char const*, char const*, json_spirit::Value const*)</fn>
      <dir>/src</dir>
      <file>counting.cpp</file>
      <line>12</line>
    </frame>
  </stack>
  <xauxwhat>
    <text>This conflicts with a previous write of size 8 by thread #2</text>
    <hthreadid>2</hthreadid>
  </xauxwhat>
  <stack>
    <frame>
      <ip>0x4A1091E0</ip>
      <obj>/build/libhandler.so</obj>
    </frame>
  </stack>
</error>
)";

// Each case is read whole and checked on its first error. In the two-error case the first must be
// the mismatched free, which shows document order is kept. The race case covers <xwhat> and
// <xauxwhat>, whose text sits in a <text> child.
TEST(Valgrind_Xml, ErrorsAsEachToolWritesThem)
{
    struct Case {
        const char* what;
        std::string xml;
        const char* tool;
        std::size_t errors;
        const char* kind;
        const char* text;
        const char* auxwhat;
    };
    const Case cases[] = {
        {"memcheck, an invalid read", document("memcheck", invalid_read), "memcheck", 1,
         "InvalidRead", "Invalid read of size 4",
         "Address 0x4d6fcd0 is 0 bytes inside a block of size 4 free'd"},
        {"memcheck, two errors", document("memcheck", std::string(mismatched) + invalid_read),
         "memcheck", 2, "MismatchedFree", "Mismatched free() / delete / delete []", ""},
        {"helgrind, a race", document("helgrind", race), "helgrind", 1, "Race",
         "Possible data race during read of size 8 at 0x10C064 by thread #3",
         "This conflicts with a previous write of size 8 by thread #2"},
        {"no error", document("memcheck", ""), "memcheck", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Report report = read_report(c.xml);
        EXPECT_TRUE(report.complete);
        EXPECT_EQ(report.tool, c.tool);
        // When the count is wrong, ASSERT ends the test before errors[0] is indexed.
        ASSERT_EQ(report.errors.size(), c.errors);
        if (c.errors == 0) {
            continue;
        }
        EXPECT_EQ(report.errors[0].kind, c.kind);
        EXPECT_EQ(report.errors[0].what, c.text);
        EXPECT_EQ(report.errors[0].auxwhat, c.auxwhat);
    }
}

TEST(Valgrind_Xml, FramesKeepModuleAddressAndWhatValgrindSays)
{
    Report report = read_report(document("memcheck", invalid_read));
    ASSERT_EQ(report.errors.size(), 1U);
    const Error& error = report.errors[0];
    ASSERT_EQ(error.stack.size(), 2U);
    // The ip was written in hex, the function had &lt; &gt; &amp; decoded, and the file is dir and
    // file joined with a slash.
    EXPECT_EQ(error.stack[0].address, 0x4A109249U);
    EXPECT_EQ(error.stack[0].module, "/build/libhandler.so");
    EXPECT_EQ(error.stack[0].function,
              "Handler::probe_instances(std::map<std::string, std::shared_ptr<Instance> >&)");
    EXPECT_EQ(error.stack[0].file, "/src/handler.cpp");
    EXPECT_EQ(error.stack[0].line, 41);
    // A frame has no offset until locate is given the modules.
    EXPECT_FALSE(error.stack[0].offset);
    EXPECT_EQ(error.aux_stack.size(), 1U);

    locate(report, {{"/build/libhandler.so", 0x4A100000}, {"/usr/bin/handler-inspect", 0x100000}});
    // 0x4A109249 - 0x4A100000 = 0x9249, and 0x109300 - 0x100000 = 0x9300.
    EXPECT_EQ(report.errors[0].stack[0].offset, 0x9249U);
    EXPECT_EQ(report.errors[0].stack[1].offset, 0x9300U);
    EXPECT_FALSE(report.errors[0].aux_stack[0].offset); // a module the process did not list
}

TEST(Valgrind_Xml, OneLineNamesTheLibrarysFrame)
{
    // The errors keep document order: mismatched free, invalid read, race. Only the library is
    // located, so frames in other modules keep no offset.
    Report report =
        read_report(document("memcheck", std::string(mismatched) + invalid_read + race));
    locate(report, {{"/build/libhandler.so", 0x4A100000}});
    // An empty Symbolize makes one_line fall back to what valgrind said.
    const Symbolize none;
    // valgrind's own replacement of operator delete is passed over for the library's frame.
    EXPECT_EQ(one_line(report.errors[0], "/build/libhandler.so", none),
              "Mismatched free() / delete / delete [] at libhandler.so+0x921a (destroy)");
    // Without a symbolizer, the place is valgrind's function name, then the base name of its file
    // with the line.
    EXPECT_EQ(one_line(report.errors[1], "/build/libhandler.so", none),
              "Invalid read of size 4 at libhandler.so+0x9249 "
              "(Handler::probe_instances(std::map<std::string, "
              "std::shared_ptr<Instance> >&), handler.cpp:41)");
    // The symbolizer answers only for the race's frame, whose offset is 0x4A1091DC - 0x4A100000 =
    // 0x91dc.
    const Symbolize symbolizer = [](const std::string& module, std::uint64_t offset) {
        return module == "/build/libhandler.so" && offset == 0x91dc
                   ? "Counting::logon at counting.cpp:12"
                   : "";
    };
    EXPECT_EQ(one_line(report.errors[2], "/build/libhandler.so", symbolizer),
              "Possible data race during read of size 8 at 0x10C064 by thread #3 at "
              "libhandler.so+0x91dc (Counting::logon at counting.cpp:12)");
    // Another library's module: the first frame outside valgrind's own objects.
    Report unlocated = read_report(document("memcheck", mismatched));
    // Nothing is located here, and the module asked for is in no frame. So the first frame outside
    // vgpreload_ objects prints by absolute address in lowercase hex, with its module's base name.
    EXPECT_EQ(one_line(unlocated.errors[0], "/other/lib.so", none),
              "Mismatched free() / delete / delete [] at 0x4a10921a in libhandler.so (destroy)");
}

TEST(Valgrind_Xml, ADocumentCutShortGivesWhatItHolds)
{
    const std::string whole = document("memcheck", std::string(invalid_read) + mismatched);
    // second is where the second <error> begins, searched for after the first error's end tag.
    const std::size_t second = whole.find("<error>", whole.find("</error>"));
    // Each cut pairs a byte count with how many errors must survive it; an error counts only if it
    // was read whole before the cut.
    const std::pair<std::size_t, std::size_t> cuts[] = {
        {whole.size() - 3, 2},           // inside </valgrindoutput>
        {second + 40, 1},                // inside the second error
        {second, 1},                     // between the two
        {whole.find("</error>") - 5, 0}, // inside the first
        {30, 0},                         // in the prolog
        {0, 0},                          // nothing at all
    };
    for (const auto& [cut, errors] : cuts) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        // Every cut, even one just short of the final '>', must give complete false rather than
        // throw.
        const Report report = read_report(whole.substr(0, cut));
        EXPECT_FALSE(report.complete);
        EXPECT_EQ(report.errors.size(), errors);
    }
}

TEST(Valgrind_Xml, WhatIsNotValgrindsXmlIsRefused)
{
    struct Case {
        const char* what;
        std::string xml;
        const char* says;
    };
    // Each case must throw Malformed_Xml with a message containing the given words, rather than be
    // read as cut short.
    const Case cases[] = {
        {"another document", "<html><body/></html>", "not valgrind's"},
        {"mismatched tags", document("memcheck", "<error><kind>Leak</what></error>"), "closed by"},
        {"an unknown entity", document("memcheck", "<error><what>a &bogus; b</what></error>"),
         "unknown entity"},
        {"a reference to no character", document("memcheck", "<error><what>&#0;</what></error>"),
         "no character"},
        {"a surrogate", document("memcheck", "<error><what>&#xD800;</what></error>"),
         "no character"},
        {"a declaration", "<!DOCTYPE x [<!ENTITY a \"b\">]><valgrindoutput/>", "declaration"},
        {"a tag without a name", document("memcheck", "<error><>x</></error>"), "without a name"},
        {"more after the end", document("memcheck", "") + "<error/>", "more after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            read_report(c.xml);
            ADD_FAILURE() << "read without complaint";
        } catch (const Malformed_Xml& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
    // Forty open <a> elements and no end tags. The depth check fails at the seventeenth level,
    // before the missing end tags could make this a Cut_Short.
    std::string deep = "<valgrindoutput>";
    for (int i = 0; i < 40; ++i) {
        deep += "<a>";
    }
    EXPECT_THROW(read_report(deep), Malformed_Xml);
}

TEST(Valgrind_Xml, BoundsHoldWhateverTheSize)
{
    std::string many;
    // max_errors + 10 errors: all are counted, but only the first max_errors are kept.
    for (std::size_t i = 0; i < max_errors + 10; ++i) {
        many += mismatched;
    }
    const Report report = read_report(document("memcheck", many));
    EXPECT_EQ(report.errors.size(), max_errors);
    EXPECT_EQ(report.errors_seen, max_errors + 10);

    std::string long_stack = "<error><kind>InvalidRead</kind><stack>";
    // Twice max_frames frames in one stack, of which only max_frames are kept.
    for (std::size_t i = 0; i < max_frames * 2; ++i) {
        long_stack += "<frame><ip>0x1</ip></frame>";
    }
    long_stack += "</stack></error>";
    EXPECT_EQ(read_report(document("memcheck", long_stack)).errors[0].stack.size(), max_frames);

    // Past the bound of bytes, read as a document cut short.
    std::string huge = document("memcheck", std::string(max_xml_bytes, ' '));
    // The padding pushes the document's end past max_xml_bytes, so it is truncated and read as cut
    // short.
    EXPECT_FALSE(read_report(huge).complete);
}

// For every combination of needs, the test requires memcheck first, with helgrind after it only
// for threaded rules. Each run must name its tool with --tool= and carry "nouserintercepts"
// exactly when the rule counts allocations. The first run's missed text must be set exactly then
// too.
TEST(Memcheck_Plan, EachRuleGetsTheRunsItNeeds)
{
    struct Case {
        std::vector<std::string> tools;
        Rule_Needs needs;
        bool keeps_allocator;
    };
    const Case cases[] = {
        {{"memcheck"}, {false, false}, false},
        {{"memcheck"}, {true, false}, true},
        {{"memcheck", "helgrind"}, {false, true}, false},
        {{"memcheck", "helgrind"}, {true, true}, true},
    };
    for (const auto& c : cases) {
        const auto runs = runs_for(c.needs);
        ASSERT_EQ(runs.size(), c.tools.size());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].tool, c.tools[i]);
            // Joins the options with spaces so the checks below can look for substrings.
            const std::string words = [&] {
                std::string all;
                for (const auto& option : runs[i].options) {
                    all += option + " ";
                }
                return all;
            }();
            EXPECT_NE(words.find("--tool=" + c.tools[i]), std::string::npos);
            EXPECT_EQ(words.find("nouserintercepts") != std::string::npos, c.keeps_allocator);
        }
        // What a run that keeps the tool's allocator misses is said.
        EXPECT_EQ(!runs[0].missed.empty(), c.keeps_allocator);
    }
    // A command for default needs starts with the valgrind path and ends with the program's last
    // word. It sends the XML to the prefix with %p, which valgrind replaces with each process's
    // PID.
    const auto words = command(runs_for({})[0], "/usr/bin/valgrind", "/tmp/x/rule",
                               {"/usr/bin/handler-inspect", "--child"});
    EXPECT_EQ(words.front(), "/usr/bin/valgrind");
    EXPECT_EQ(words.back(), "--child");
    EXPECT_NE(std::find(words.begin(), words.end(), "--xml-file=/tmp/x/rule.%p.xml"), words.end());
}

} // namespace
