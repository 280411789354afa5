#include "memcheck/plan.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace handler_inspect::memcheck {

std::vector<Valgrind_Run> runs_for(const Rule_Needs& needs)
{
    // Every error is a finding; the tool reads them from the XML alone.
    const std::vector<std::string> common = {"--error-limit=no", "--num-callers=16",
                                             "--read-var-info=no"};
    Valgrind_Run memcheck{"memcheck", common, ""};
    memcheck.options.insert(memcheck.options.end(),
                            {"--tool=memcheck", "--leak-check=no", "--undef-value-errors=yes"});
    std::vector<Valgrind_Run> runs;
    if (needs.counts_allocations) {
        // valgrind would replace the tool's operator new, which counts and
        // fails the library's allocations: leave it in place. memcheck still
        // sees every block through malloc and free beneath it, but no longer
        // which form of operator new made a block.
        memcheck.options.emplace_back("--soname-synonyms=somalloc=nouserintercepts");
        memcheck.missed =
            "a block released by the wrong deallocator (new[] by delete, malloc by "
            "delete): the rule counts allocations through the tool's own operator new";
    }
    runs.push_back(memcheck);
    if (needs.threads) {
        Valgrind_Run helgrind{"helgrind", common, ""};
        helgrind.options.emplace_back("--tool=helgrind");
        if (needs.counts_allocations) {
            helgrind.options.emplace_back("--soname-synonyms=somalloc=nouserintercepts");
        }
        runs.push_back(helgrind);
    }
    return runs;
}

std::vector<std::string> command(const Valgrind_Run& run, const std::string& valgrind,
                                 const std::string& xml_prefix,
                                 const std::vector<std::string>& program)
{
    std::vector<std::string> words = {valgrind};
    words.insert(words.end(), run.options.begin(), run.options.end());
    words.emplace_back("--xml=yes");
    words.emplace_back("--xml-file=" + xml_prefix + ".%p.xml");
    // What valgrind prints beside the XML goes where the child's output goes.
    words.emplace_back("--quiet");
    words.insert(words.end(), program.begin(), program.end());
    return words;
}

std::string find_valgrind()
{
    const char* path = std::getenv("PATH");
    std::string folders = path == nullptr ? "/usr/bin:/bin" : path;
    std::size_t at = 0;
    while (at <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, end - at);
        std::string candidate = (folder.empty() ? "." : folder) + "/valgrind";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return "";
}

} // namespace handler_inspect::memcheck
