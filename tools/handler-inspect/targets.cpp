#include "targets.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "check.h"
#include "core_file.h"
#include "inspection.h"
#include "text.h"

namespace handler_inspect {

namespace {

/// "LIBRARY.FACTORY.RULE.core", the library by its file's name: a name of
/// one piece, whatever the library's path holds.
std::string core_file_name(const std::string& library, const std::string& factory,
                           const std::string& what)
{
    std::string name = library.substr(library.rfind('/') + 1) + "." + factory + "." + what;
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        c = plain ? c : '_';
    }
    return name + ".core";
}

/// What the loader of `target` may read of the job's files beside the
/// system's: the library, and the shared objects it needs (DT_NEEDED) that
/// lie beside it, where a dependency named by $ORIGIN loads from, with what
/// those need in turn (at most `most` of them). A name given as an absolute
/// path is granted as it stands. A key, a source or anything else in the
/// library's folder stays out of reach.
std::vector<std::string> files_of(const Target& target, std::size_t most = 256)
{
    std::vector<std::string> files = {target.library};
    if (!target.elf) {
        return files;
    }
    const std::string folder = folder_of(target.library);
    std::vector<std::string> wanted(target.elf->needed_libraries.rbegin(),
                                    target.elf->needed_libraries.rend());
    std::set<std::string> seen;
    while (!wanted.empty() && seen.size() < most) {
        const std::string name = std::move(wanted.back());
        wanted.pop_back();
        if (!seen.insert(name).second) {
            continue;
        }
        if (name.rfind('/', 0) == 0) {
            files.push_back(name);
            continue;
        }
        std::string path = folder;
        path.append("/").append(name);
        struct stat info = {};
        if (name.find('/') != std::string::npos || stat(path.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        files.push_back(path);
        try {
            const Elf_Facts facts = read_elf(path);
            wanted.insert(wanted.end(), facts.needed_libraries.rbegin(),
                          facts.needed_libraries.rend());
        } catch (const Elf_Error&) {
            // Not a library: the dynamic loader will say so.
        }
    }
    return files;
}

class Target_Runner {
public:
    Target_Runner(const std::vector<Target>& targets, const Options& options, Progress& progress,
                  const std::function<void(Target_Result&&)>& emit)
        : targets_(targets), options_(options), progress_(progress), emit_(emit),
          runner_(options.jobs), window_(target_window(options))
    {
        runner_.on_start([this](Runner::Id id) {
            const auto& [library, what] = labels_.at(id);
            progress_.started(library, what);
        });
    }

    void run()
    {
        std::size_t children = 0;
        for (const auto& target : targets_) {
            children +=
                options_.check ? check_children(target, options_) : inspect_children(target);
        }
        progress_.begin(children);
        while (emitted_ < targets_.size()) {
            fill_window();
            runner_.run();
            emit_ready();
        }
    }

private:
    /// The children of one target's work.
    class Target_Children : public Children {
    public:
        Target_Children(Target_Runner& runner, std::size_t index) : runner_(runner), index_(index)
        {
        }

        Runner::Id submit(Work work, const std::string& what, double more_seconds,
                          Runner::Done done) override
        {
            Target_Runner& runner = runner_;
            const std::size_t index = index_;
            const Limits limits{runner.options_.timeout + more_seconds,
                                output_limit(runner.options_), runner.files_for(index)};
            const Runner::Id submitted = runner.runner_.submit(
                std::move(work), limits,
                [&runner, index, done = std::move(done)](Runner::Id id, Child_Outcome&& outcome) {
                    runner.labels_.erase(id);
                    if (outcome.end != Child_Outcome::End::cancelled) {
                        runner.progress_.finished();
                    }
                    done(id, std::move(outcome));
                    runner.settle(index);
                });
            if (!runner.options_.core.empty()) {
                const Target& target = runner.targets_[index];
                runner.runner_.keep_core(submitted,
                                         runner.options_.core + "/" +
                                             core_file_name(target.library, target.factory, what),
                                         core_file::default_limit);
            }
            runner.labels_[submitted] = {runner.targets_[index].library, what};
            return submitted;
        }

        void cancel(Runner::Id id) override { runner_.runner_.cancel(id); }

    private:
        Target_Runner& runner_;
        std::size_t index_;
    };

    struct Running {
        std::unique_ptr<Target_Work> work;
        std::unique_ptr<Target_Children> children;
    };

    /// What the loader of target `index` may read, found once a library.
    const std::vector<std::string>& files_for(std::size_t index)
    {
        const Target& target = targets_[index];
        auto found = files_.find(target.library);
        if (found == files_.end()) {
            found = files_.emplace(target.library, files_of(target)).first;
        }
        return found->second;
    }

    void fill_window()
    {
        while (next_ < targets_.size() && next_ - emitted_ < window_) {
            start(next_++);
        }
    }

    void start(std::size_t index)
    {
        const Target& target = targets_[index];
        Running& running = running_[index];
        running.work = options_.check ? check_work(target, options_) : inspect_work(target);
        running.children = std::make_unique<Target_Children>(*this, index);
        running.work->start(*running.children);
        if (running.work->done()) {
            ready_.emplace(index, running.work->result());
            running_.erase(index);
        }
    }

    /// Takes the result of the target `index` once its work is done.
    void settle(std::size_t index)
    {
        const auto it = running_.find(index);
        if (it != running_.end() && it->second.work->done()) {
            ready_.emplace(index, it->second.work->result());
            running_.erase(it);
            emit_ready();
        }
    }

    /// Hands on the results that are next in order, and starts the targets
    /// that take their places in the window.
    void emit_ready()
    {
        for (auto it = ready_.find(emitted_); it != ready_.end(); it = ready_.find(emitted_)) {
            Target_Result result = std::move(it->second);
            ready_.erase(it);
            ++emitted_;
            emit_(std::move(result));
            fill_window();
        }
    }

    const std::vector<Target>& targets_;
    const Options& options_;
    Progress& progress_;
    const std::function<void(Target_Result&&)>& emit_;
    Runner runner_;
    std::size_t window_;
    std::map<std::size_t, Running> running_;
    std::map<std::size_t, Target_Result> ready_;
    std::map<Runner::Id, std::pair<std::string, std::string>> labels_; ///< library and what
    std::map<std::string, std::vector<std::string>> files_; ///< a library's, for its loader
    std::size_t next_ = 0;
    std::size_t emitted_ = 0;
};

} // namespace

void run_targets(const std::vector<Target>& targets, const Options& options, Progress& progress,
                 const std::function<void(Target_Result&&)>& emit)
{
    Target_Runner runner(targets, options, progress, emit);
    runner.run();
}

std::size_t output_limit(const Options& options)
{
    return options.show_output ? std::size_t{64} << 10 : std::size_t{4} << 10;
}

std::size_t target_window(const Options& options)
{
    return std::max<std::size_t>(4, std::size_t{2} * options.jobs);
}

} // namespace handler_inspect
