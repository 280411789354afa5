#include "contract/sequences.h"

#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "clock_hooks.h"

namespace handler_inspect::contract {

namespace {

using Kind = Step::Kind;

/// What a run's process tells the one that forked it, through shared memory.
/// Where a run failed, besides a step's index.
constexpr long among_lone_calls = -1;
constexpr long at_the_end = -2; ///< when everything was released

struct Shared {
    int result;        ///< 0: not done, 1: passed, 2: failed
    long failing_step; ///< a step's index, among_lone_calls or at_the_end
    long steps_run;
    long calls;
    long current_step; ///< the step under way, for a crash
    char check[64];
    char message[4096];
    char steps[60000]; ///< the steps as text, one a line, when asked for
};

void copy_into(char* into, std::size_t size, const std::string& text)
{
    const std::size_t length = std::min(size - 1, text.size());
    std::memcpy(into, text.data(), length);
    into[length] = '\0';
}

/// One run, and how it went.
struct Run {
    bool failed = false;
    Violation violation;
    long failing_step = 0;
    long steps_run = 0;
    long calls = 0;
    std::vector<std::string> shown;
};

/// What one run in a fresh process does: the steps given, or (with none)
/// steps drawn from the seed until the budget or the soak is spent.
struct Plan {
    const std::vector<Step>* steps = nullptr;
    std::uint64_t seed = 0;
    long budget = 0;
    double soak_seconds = 0;
    bool show = false;
    double most_seconds = 0; ///< the run ends itself after this long; 0: never
};

double real_seconds()
{
    const timespec now = clock_hooks::real_time(CLOCK_MONOTONIC);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[noreturn]] void run_in_this_process(const Library_Access& library, const Features& features,
                                      const Plan& plan, Shared& shared)
{
    signal(SIGALRM, SIG_DFL);
    if (plan.most_seconds > 0) {
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(plan.most_seconds);
        timer.it_value.tv_usec = static_cast<suseconds_t>(
            (plan.most_seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    const auto fail = [&](const Violation& violation, long step) {
        copy_into(shared.check, sizeof shared.check, violation.check);
        copy_into(shared.message, sizeof shared.message, violation.message);
        shared.failing_step = step;
        shared.result = 2;
    };
    try {
        World world(library, features);
        shared.current_step = among_lone_calls;
        Finding found = world.learn();
        if (found) {
            fail(*found, among_lone_calls);
            _exit(0);
        }
        std::vector<Step> drawn;
        Generator generator(plan.seed, features);
        const double soak_end = real_seconds() + plan.soak_seconds;
        long index = 0;
        std::string shown;
        for (;; ++index) {
            const Step* step = nullptr;
            if (plan.steps != nullptr) {
                if (index >= static_cast<long>(plan.steps->size()) ||
                    (plan.budget > 0 && world.calls() >= plan.budget)) {
                    break;
                }
                step = &(*plan.steps)[static_cast<std::size_t>(index)];
            } else {
                const bool spent = plan.soak_seconds > 0 ? real_seconds() >= soak_end
                                                         : world.calls() >= plan.budget;
                if (spent) {
                    break;
                }
                drawn.push_back(generator.next());
                step = &drawn.back();
            }
            shared.current_step = index;
            if (plan.show) {
                // Told before it runs, so that a step that crashes is told too.
                shown += world.describe(*step) + "\n";
                copy_into(shared.steps, sizeof shared.steps, shown);
            }
            found = world.run(*step);
            if (found) {
                break;
            }
        }
        shared.steps_run = index + (found ? 1 : 0);
        long failing = index;
        if (!found) {
            shared.current_step = failing = at_the_end;
            found = world.finish();
        }
        shared.calls = world.calls();
        if (found) {
            fail(*found, failing);
        } else {
            shared.result = 1;
        }
    } catch (const std::exception& error) {
        fail({"sequences.run", std::string("the sequence could not go on: ") + error.what()},
             shared.current_step);
    }
    _exit(0);
}

/// Forks a fresh process for one run and waits for it.
Run run_forked(const Library_Access& library, const Features& features, const Plan& plan)
{
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // An anonymous mapping comes zeroed: a Shared with every member 0.
    auto* shared = static_cast<Shared*>(memory);
    Run run;
    const pid_t child = fork();
    if (child == 0) {
        if (library.confine) {
            library.confine();
        }
        run_in_this_process(library, features, plan, *shared);
    }
    int status = 0;
    if (child < 0) {
        run.failed = true;
        run.violation = {"sequences.run",
                         std::string("cannot fork a run: ") + std::strerror(errno)};
    } else {
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        run.steps_run = shared->steps_run;
        run.calls = shared->calls;
        if (shared->result == 2) {
            run.failed = true;
            run.violation = {shared->check, shared->message};
            run.failing_step = shared->failing_step;
        } else if (shared->result != 1) {
            run.failed = true;
            run.failing_step = shared->current_step;
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
                run.violation = {"sequences.hang",
                                 "the sequence took far longer than it did before"};
            } else if (WIFSIGNALED(status)) {
                run.violation = {"crash." + signal_text(WTERMSIG(status)),
                                 "the library crashed with " + signal_text(WTERMSIG(status))};
            } else {
                run.violation = {"exit", "the library ended the process with exit status " +
                                             std::to_string(WEXITSTATUS(status))};
            }
            if (run.failing_step >= 0) {
                run.steps_run = std::max(run.steps_run, run.failing_step + 1);
            }
        }
        if (plan.show) {
            std::string text = shared->steps;
            std::size_t at = 0;
            while (at < text.size()) {
                const std::size_t end = text.find('\n', at);
                run.shown.push_back(text.substr(at, end - at));
                at = end == std::string::npos ? text.size() : end + 1;
            }
        }
    }
    munmap(memory, sizeof(Shared));
    return run;
}

bool threaded(const Step& step)
{
    return step.kind == Kind::together || step.kind == Kind::churn;
}

/// Shrinks `steps`, which fail `check`, to fewer steps that fail it too,
/// within a number of replays and a number of calls (so that a shrink costs
/// at most about one more run's calls, and the same on any machine).
class Shrinker {
public:
    Shrinker(const Library_Access& library, const Features& features, int most_replays,
             long most_calls, double most_seconds)
        : library_(library), features_(features), left_(most_replays), calls_left_(most_calls),
          most_seconds_(most_seconds)
    {
    }

    /// Whether `steps` fails `check` when replayed (a step on threads is
    /// given three tries, since its interleaving varies).
    bool fails(const std::vector<Step>& steps, const std::string& check, Run* run = nullptr)
    {
        const bool retry = std::any_of(steps.begin(), steps.end(), threaded);
        for (int attempt = 0; attempt < (retry ? 3 : 1) && left_ > 0; ++attempt) {
            --left_;
            Plan plan;
            plan.steps = &steps;
            plan.most_seconds = most_seconds_;
            Run replay = run_forked(library_, features_, plan);
            calls_left_ -= std::max(1L, replay.calls);
            if (calls_left_ <= 0) {
                left_ = 0; // the calls are spent: no replay after this one
            }
            if (replay.failed && replay.violation.check == check) {
                if (run != nullptr) {
                    *run = std::move(replay);
                }
                return true;
            }
        }
        return false;
    }

    std::vector<Step> shrink(std::vector<Step> steps, const std::string& check)
    {
        // Whole steps, in chunks that halve.
        for (std::size_t chunk = std::max<std::size_t>(1, steps.size() / 2); left_ > 0;) {
            bool removed = false;
            for (std::size_t at = 0; at < steps.size() && left_ > 0;) {
                if (steps.size() <= 1) {
                    break;
                }
                std::vector<Step> candidate = steps;
                candidate.erase(candidate.begin() + static_cast<long>(at),
                                candidate.begin() +
                                    static_cast<long>(std::min(at + chunk, steps.size())));
                if (fails(candidate, check)) {
                    steps = std::move(candidate);
                    removed = true;
                } else {
                    at += chunk;
                }
            }
            if (chunk == 1 && !removed) {
                break;
            }
            chunk = removed ? chunk : std::max<std::size_t>(1, chunk / 2);
        }
        // Then each step made smaller: fewer repetitions, fewer parts.
        for (std::size_t at = 0; at < steps.size() && left_ > 0; ++at) {
            while (steps[at].count > 1 && left_ > 0) {
                std::vector<Step> candidate = steps;
                candidate[at].count = static_cast<std::uint16_t>(candidate[at].count / 2);
                if (!fails(candidate, check)) {
                    break;
                }
                steps = std::move(candidate);
            }
            for (std::size_t part = 0; part < steps[at].parts.size() && left_ > 0;) {
                std::vector<Step> candidate = steps;
                candidate[at].parts.erase(candidate[at].parts.begin() + static_cast<long>(part));
                if (!candidate[at].parts.empty() || steps[at].kind == Kind::churn) {
                    if (fails(candidate, check)) {
                        steps = std::move(candidate);
                        continue;
                    }
                }
                ++part;
            }
        }
        return steps;
    }

private:
    const Library_Access& library_;
    const Features& features_;
    int left_;
    long calls_left_;
    double most_seconds_;
};

} // namespace

std::string Sequence_Outcome::summary() const
{
    if (!failed) {
        return "";
    }
    std::string line = violation.message;
    const std::string seed_text = std::to_string(seed);
    if (steps.empty()) {
        return line + " (among the lone calls that learn each answer; seed " + seed_text + ")";
    }
    line += (at_the_end ? std::string("; once the agent had destroyed every handler and released "
                                      "every record after ")
                        : "; at step " + std::to_string(steps.size()) + " of ") +
            (shrunk ? std::string("these, shrunk from the sequence of seed ") + seed_text
                    : std::string("the sequence of seed ") + seed_text +
                          (recurred ? " (it fails no shorter)"
                                    : " (it did not fail again when replayed)")) +
            ":";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        line += " " + std::to_string(i + 1) + ". " + steps[i] + (i + 1 < steps.size() ? ";" : "");
    }
    return line + "; --seed " + seed_text + " replays it";
}

Sequence_Outcome run_sequences(const Library_Access& library, const Sequence_Options& options)
{
    Sequence_Outcome outcome;
    outcome.seed = options.seed;
    Features features = options.features;
    if (options.soak_seconds > 0) {
        features.clock = false; // real time passes instead
    }
#ifndef HANDLER_INSPECT_STAND_IN
    features.framework_controls = false;
#endif
    if (!features.framework_controls) {
        outcome.left_out = {"records the constructor fills in (an SDK cannot seed them)",
                            "a handler construction that throws (an SDK cannot refuse one)"};
    }
    // The steps are drawn before the first run, up to the budget by their
    // own count of calls, so that a replay runs the very same steps. The
    // run also stops once its calls, the lone ones and the cost of checking
    // many records included, reach the budget: a handler with many records
    // gets fewer steps, the same ones each time.
    std::vector<Step> steps;
    Plan plan;
    plan.seed = options.seed;
    plan.budget = options.budget;
    plan.soak_seconds = options.soak_seconds;
    if (options.soak_seconds <= 0) {
        Generator generator(options.seed, features);
        for (long planned = 0; planned < options.budget;) {
            steps.push_back(generator.next());
            planned += std::max(1L, calls_of(steps.back()));
        }
        plan.steps = &steps;
    }
    const double start = real_seconds();
    Run first = run_forked(library, features, plan);
    const double took = real_seconds() - start;
    outcome.calls = first.calls;
    outcome.steps_run = first.steps_run;
    if (!first.failed) {
        return outcome;
    }
    outcome.failed = true;
    outcome.violation = first.violation;
    if (first.failing_step == among_lone_calls) {
        return outcome; // there is no sequence to show
    }
    outcome.at_the_end = first.failing_step == at_the_end;
    // The steps up to the failing one (a soak's drawn again from its seed).
    const long ran = outcome.at_the_end ? first.steps_run : first.failing_step + 1;
    if (options.soak_seconds > 0) {
        Generator generator(options.seed, features);
        for (long i = 0; i < ran; ++i) {
            steps.push_back(generator.next());
        }
    }
    steps.resize(static_cast<std::size_t>(ran));
    const double most_seconds = std::max(2.0, 4 * took);
    Shrinker shrinker(library, features, options.most_replays, options.budget, most_seconds);
    const std::string check = first.violation.check;
    Run shown;
    if (!shrinker.fails(steps, check)) {
        outcome.recurred = false;
    } else {
        const std::size_t before = steps.size();
        steps = shrinker.shrink(std::move(steps), check);
        outcome.shrunk = steps.size() < before;
    }
    // A last replay that tells the steps as text (and the message of this
    // shorter sequence, which may name other records than the first run's).
    Plan show;
    show.steps = &steps;
    show.show = true;
    show.most_seconds = most_seconds;
    Run told = run_forked(library, features, show);
    if (told.failed && told.violation.check == check) {
        outcome.violation = told.violation;
        outcome.at_the_end = told.failing_step == at_the_end;
        if (told.failing_step >= 0) {
            told.shown.resize(static_cast<std::size_t>(told.failing_step + 1));
        }
    }
    outcome.steps = told.shown;
    if (outcome.steps.size() > steps.size()) {
        outcome.steps.resize(steps.size());
    }
    return outcome;
}

} // namespace handler_inspect::contract
