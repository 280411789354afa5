// progress.h - what the runner of targets tells of its work as it goes, for
// signs of life on a terminal (report/terminal.h).
#ifndef HANDLER_INSPECT_PROGRESS_H
#define HANDLER_INSPECT_PROGRESS_H

#include <cstddef>
#include <string>

namespace handler_inspect {

class Progress {
public:
    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    virtual ~Progress() = default;
    /// `total` children are to run.
    virtual void begin(std::size_t total) = 0;
    /// A child began work on `library` (a rule, or "inspection").
    virtual void started(const std::string& library, const std::string& what) = 0;
    /// A child ended.
    virtual void finished() = 0;
};

} // namespace handler_inspect

#endif // HANDLER_INSPECT_PROGRESS_H
