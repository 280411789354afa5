// A rule's verdict under --memcheck from the XML its valgrind runs left:
// errors fail it, leaks are the rules' own business, and XML that is
// malformed, cut short or missing never passes.
#include "under_valgrind.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace handler_inspect;
using namespace handler_inspect::memcheck;

// Builds a report with the given tool and error elements. Its pid is always 7, yet the expected
// reasons name process 12 or 13, the number in the file name. With finished false the errorcounts
// element and closing tag are left off, as when a process dies before valgrind finishes writing.
std::string document(const std::string& tool, const std::string& errors, bool finished = true)
{
    return "<?xml version=\"1.0\"?>\n<valgrindoutput>\n<protocolversion>4</protocolversion>\n"
           "<protocoltool>" +
           tool + "</protocoltool>\n<pid>7</pid>\n" + errors +
           (finished ? "<errorcounts>\n</errorcounts>\n</valgrindoutput>\n" : "");
}

std::string error(const std::string& kind, const std::string& what, const std::string& function,
                  const std::string& object = "/build/libhandler.so")
{
    return "<error>\n  <unique>0x1</unique>\n  <tid>1</tid>\n  <kind>" + kind +
           "</kind>\n  <what>" + what +
           "</what>\n  <stack>\n    <frame>\n      <ip>0x4A109249</ip>\n"
           "      <obj>" +
           object + "</obj>\n      <fn>" + function +
           "</fn>\n      <file>handler.cpp</file>\n      <line>41</line>\n    </frame>\n"
           "  </stack>\n</error>\n";
}

const std::string invalid_read = error("InvalidRead", "Invalid read of size 4", "Handler::probe");
const std::string leak = error("Leak_DefinitelyLost", "8 bytes are definitely lost", "make");
const std::string race = error("Race", "Possible data race", "Handler::logon");
// The same race with its only frame in the tool's own binary; the cases expect it neither reported
// nor counted.
const std::string tools_race =
    error("Race", "Possible data race", "nlohmann::serializer", "/usr/bin/handler-inspect");

/// A folder of XML files, removed at the end.
class Folder {
public:
    Folder()
    {
        std::string pattern = "/tmp/valgrind_verdict.XXXXXX";
        // mkdtemp rewrites the XXXXXX in the string's own buffer and returns null on failure,
        // leaving path_ empty, which each case asserts against.
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder()
    {
        // Files go first, because std::filesystem::remove fails on a directory that still has
        // entries.
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            std::filesystem::remove(entry.path());
        }
        std::filesystem::remove(path_);
    }
    void write(const std::string& name, const std::string& text) const
    {
        // The unnamed stream closes at the end of the statement, so the text is on disk before
        // judge_runs reads the folder.
        std::ofstream(path_ + "/" + name) << text;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

Judgement judgement(Result result, const std::string& why)
{
    // The type is always "fixture", so the last check of each case shows the verdict keeps the
    // rule's type.
    return {result, why, "fixture"};
}

TEST(Valgrind_Verdict, FromWhatEachRunLeft)
{
    const auto plain = runs_for({false, false});   // memcheck alone
    const auto threaded = runs_for({false, true}); // memcheck, then helgrind
    const auto counting = runs_for({true, false}); // the tool's operator new kept
    const struct {
        const char* name;
        std::vector<Valgrind_Run> runs;
        // Reports are named tool.process.xml; a .modules file lists a decimal address and path per
        // line. Worked example: 1242562560 is 0x4A100000, and ip 0x4A109249 lies 0x9249 above it,
        // the offset the expected reason shows, and the stray "not a line" does not stop that.
        // memcheck.x.xml is not a process's name, so it counts as no report at all.
        std::vector<std::pair<std::string, std::string>> files;
        // The rule's own verdict. A failure follows "besides, " when valgrind found an error too,
        // and stands alone over a cut-short report; a skip survives a clean report but not a
        // missing one.
        Judgement own;
        Result result;
        // With files 30, 100, 11, 2 and 9 the first error named is process 2's invalid read, so
        // processes go in numeric order; in string order 100 would come first and its race would
        // be named.
        std::string why; ///< a prefix of the verdict's reason
    } cases[] = {
        {"an error fails a passing rule, named with its frame",
         plain,
         {{"memcheck.12.xml", document("memcheck", invalid_read + invalid_read)}},
         judgement(Result::pass, ""),
         Result::fail,
         "memcheck: Invalid read of size 4 at 0x4a109249 in libhandler.so (Handler::probe, "
         "handler.cpp:41); 1 more error"},
        {"a module listed by the process places the frame", // symbolized, or valgrind's names
         plain,
         {{"memcheck.12.xml", document("memcheck", invalid_read)},
          {"memcheck.12.modules", "1242562560 /build/libhandler.so\nnot a line\n"}},
         judgement(Result::pass, ""),
         Result::fail,
         "memcheck: Invalid read of size 4 at libhandler.so+0x9249 (Handler::probe, "
         "handler.cpp:41)"},
        {"the first error is the first process's",
         plain,
         {{"memcheck.30.xml", document("memcheck", race)},
          {"memcheck.100.xml", document("memcheck", race)},
          {"memcheck.11.xml", document("memcheck", race)},
          {"memcheck.2.xml", document("memcheck", invalid_read)},
          {"memcheck.9.xml", document("memcheck", race)}},
         judgement(Result::pass, ""),
         Result::fail,
         "memcheck: Invalid read of size 4 at 0x4a109249 in libhandler.so (Handler::probe, "
         "handler.cpp:41); 4 more errors"},
        {"the rule's own failure follows",
         plain,
         {{"memcheck.12.xml", document("memcheck", invalid_read)}},
         judgement(Result::fail, "the table changed"),
         Result::fail,
         "memcheck: Invalid read of size 4 at 0x4a109249 in libhandler.so (Handler::probe, "
         "handler.cpp:41); besides, the table changed"},
        {"a race in the second run",
         threaded,
         {{"memcheck.12.xml", document("memcheck", leak)},
          {"helgrind.13.xml", document("helgrind", race)}},
         judgement(Result::pass, ""),
         Result::fail,
         "helgrind: Possible data race at"},
        {"an error with no frame in the library is not the library's",
         threaded,
         {{"memcheck.12.xml", document("memcheck", "")},
          {"helgrind.13.xml", document("helgrind", tools_race)}},
         judgement(Result::pass, ""),
         Result::pass,
         ""},
        {"only the library's errors are told and counted",
         threaded,
         {{"memcheck.12.xml", document("memcheck", "")},
          {"helgrind.13.xml", document("helgrind", tools_race + race + tools_race)}},
         judgement(Result::pass, ""),
         Result::fail,
         "helgrind: Possible data race at 0x4a109249 in libhandler.so (Handler::logon, "
         "handler.cpp:41)"},
        {"a leak alone is the rules' affair",
         plain,
         {{"memcheck.12.xml", document("memcheck", leak)}},
         judgement(Result::pass, ""),
         Result::pass,
         ""},
        {"a pass says what a run with the tool's operator new missed",
         counting,
         {{"memcheck.12.xml", document("memcheck", "")}},
         judgement(Result::pass, ""),
         Result::pass,
         "not seen under memcheck: a block released by the wrong deallocator"},
        {"a skip stays a skip when valgrind saw nothing",
         plain,
         {{"memcheck.12.xml", document("memcheck", "")}},
         judgement(Result::skip, "not for this handler"),
         Result::skip,
         "not for this handler"},
        {"malformed XML fails", // not valgrind's
         plain,
         {{"memcheck.12.xml", "<html></html>"}},
         judgement(Result::pass, ""),
         Result::fail,
         "memcheck's report of process 12 is malformed: "},
        {"XML cut short fails", // the process was killed before valgrind ended
         plain,
         {{"memcheck.12.xml", document("memcheck", "", false)}},
         judgement(Result::pass, ""),
         Result::fail,
         "memcheck's report of process 12 ends early"},
        {"a forked process's XML cut short fails too",
         plain,
         {{"memcheck.12.xml", document("memcheck", "")},
          {"memcheck.13.xml", document("memcheck", "", false)}},
         judgement(Result::pass, ""),
         Result::fail,
         "memcheck's report of process 13 ends early"},
        {"no XML fails",
         threaded,
         {{"memcheck.12.xml", document("memcheck", "")}},
         judgement(Result::pass, ""),
         Result::fail,
         "helgrind wrote no report"},
        {"a skip with no XML fails",
         plain,
         {{"memcheck.x.xml", document("memcheck", invalid_read)}}, // not a process's name
         judgement(Result::skip, "not for this handler"),
         Result::fail,
         "memcheck wrote no report"},
        {"the rule's own failure stands over XML cut short",
         plain,
         {{"memcheck.12.xml", document("memcheck", "", false)}},
         judgement(Result::fail, "timed out during probe_instances"),
         Result::fail,
         "timed out during probe_instances"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh folder, removed when the iteration ends, so no case sees
        // another's files.
        const Folder folder;
        ASSERT_FALSE(folder.path().empty());
        for (const auto& [name, text] : c.files) {
            folder.write(name, text);
        }
        // Only frames in the object given last count as the library's errors; its file name alone,
        // libhandler.so, appears in the reasons.
        const Judgement found = judge_runs(c.own, c.runs, folder.path(), "/build/libhandler.so");
        EXPECT_EQ(found.result, c.result);
        // Comparing only the expected prefix lets longer reasons match, and an empty prefix
        // accepts any reason at all.
        EXPECT_EQ(found.why.substr(0, c.why.size()), c.why) << found.why;
        EXPECT_EQ(found.type, "fixture");
    }
}

} // namespace
