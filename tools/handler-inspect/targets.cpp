#include "targets.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <utility>

#include "check.h"
#include "core_file.h"
#include "inspection.h"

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

/// The folder `library` lies in, as a path to open.
std::string folder_of(const std::string& library)
{
    const std::size_t slash = library.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : library.substr(0, slash);
}

/// The shared objects in `folder` (NAME.so, NAME.so.1...), where the
/// dependencies a library names by $ORIGIN usually lie: what its loader may
/// read there beside the library itself. A key, a source or anything else
/// in the folder stays out of its reach. At most `most` of them.
std::vector<std::string> shared_objects_in(const std::string& folder, std::size_t most = 1024)
{
    std::vector<std::string> found;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::size_t so = name.find(".so");
        if (so != std::string::npos && so > 0 && (so + 3 == name.size() || name[so + 3] == '.') &&
            found.size() < most) {
            found.push_back(folder);
            found.back().append("/").append(name);
        }
    }
    closedir(dir);
    return found;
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
                                output_limit(runner.options_),
                                runner.files_of(runner.targets_[index].library)};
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

    /// What the loader of `library` may read of the job's files: the
    /// library and the shared objects beside it, each folder listed once.
    std::vector<std::string> files_of(const std::string& library)
    {
        const std::string folder = folder_of(library);
        auto found = beside_.find(folder);
        if (found == beside_.end()) {
            found = beside_.emplace(folder, shared_objects_in(folder)).first;
        }
        std::vector<std::string> files = {library};
        files.insert(files.end(), found->second.begin(), found->second.end());
        return files;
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
    std::map<std::string, std::vector<std::string>> beside_; ///< a folder's shared objects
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
