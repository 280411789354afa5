// world.h - the agent's side of a call sequence: its handlers, its tables,
// the records it holds, the clock and the record constructor's fields. It
// learns the Reference from lone calls, then runs steps one at a time and
// holds each call, and the whole world after it, to the model.
#ifndef HANDLER_INSPECT_CONTRACT_WORLD_H
#define HANDLER_INSPECT_CONTRACT_WORLD_H

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contract/model.h"
#include "contract/steps.h"

namespace handler_inspect::contract {

/// The library under test: its factory, and who is told of each call before
/// it is made (so that a hang or a crash names the call).
struct Library_Access {
    Factory factory = nullptr;
    std::function<void(Operation)> announce;
    /// Called first in each process forked to run the library's code, so
    /// that the caller can restrict it; none by default.
    std::function<void()> confine;
};

class World {
public:
    World(Library_Access library, const Features& features);
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    /// Leaves what is still alive alive: releasing it runs the library's code.
    ~World();

    /// Learns the answers of lone calls, each on a fresh handler; a broken
    /// promise among them is returned.
    Finding learn();
    /// Runs one step and holds it, and the world after it, to the model.
    Finding run(const Step& step);
    /// Destroys every handler and releases every table and record, then
    /// checks that every record is released.
    Finding finish();

    /// The step as the report shows it, e.g. `h1.get_state("X", string holding "")`.
    std::string describe(const Step& step) const;
    /// The calls made so far, the lone ones included.
    long calls() const noexcept { return calls_; }
    const Reference& reference() const noexcept { return reference_; }

private:
    struct Handler_Slot {
        Instance_Handler* handler = nullptr;
        Instance_Handler_Exterminator exterminator = nullptr;
    };
    struct Table_Slot {
        bool made = false;
        Table table;
        Table_Keys kept;   ///< as the last step that was given it left it
        std::string shown; ///< what it was made with, for the report
    };

    /// A handler made for lone calls.
    struct Lone {
        Instance_Handler* handler = nullptr;
        Instance_Handler_Exterminator exterminator = nullptr;
    };
    Finding fresh(Lone& made);
    void done(Lone& made);
    Finding learn_probe(Instance_Handler* handler);
    Finding learn_states(Instance_Handler* handler);
    Finding learn_logons(Instance_Handler* handler);
    Finding learn_part(Step::Kind kind, int variants, Instance_Handler* handler);
    Finding learn_apart(Step::Kind kind, int variants);
    /// What the agent gave a call and keeps after it: a string, a map or an
    /// options object, each as the call left it.
    struct Given {
        std::string shown; ///< e.g. "the string given to h1.get_state(...)"
        std::unique_ptr<std::string> text;
        std::string text_then;
        std::unique_ptr<States> states;
        States states_then;
        std::unique_ptr<json_spirit::Object> object;
        json_spirit::Object object_then;

        bool unchanged() const;
    };
    using Kept_Given = std::deque<Given>;
    Finding call_step(const Step& step, Instance_Handler* handler, const Table& table_in,
                      Kept_Given* keep = nullptr);
    Finding make(const Step& step, int fail_at, bool refuse);
    Finding destroy(int index);
    Finding exterminator_null(const Step& step);
    Finding probe_into(Instance_Handler* handler, Table& table,
                       const std::set<const Instance*>& elsewhere, bool keep);
    Finding probed(Table& before, Table& table, const Answer& answer,
                   const std::set<const Instance*>& elsewhere, bool keep);
    Finding probe_out_of_memory(Instance_Handler* handler, const Table& table, long fail_at);
    Finding life(const Step& step);
    Finding together(const Step& step);
    Finding churn(const Step& step);
    Finding after_step();
    void plant(int index, int variant);
    void seed(int variant);
    void count_references();
    std::set<const Instance*> held_elsewhere(const Table* except) const;
    void announce(Operation operation) const;
    int scaled(int count) const;

    Library_Access library_;
    Features features_;
    Reference reference_;
    Constructor_Fields given_;
    Instance_Handler_Exterminator reference_exterminator_ = nullptr;
    std::array<Handler_Slot, handler_slots> handlers_{};
    std::array<Table_Slot, table_slots> tables_{};
    std::vector<std::shared_ptr<Instance>> holders_;
    Kept_Given given_objects_; ///< what the last calls were given, kept a while
    Process_State process_;    ///< the process as the first call found it
    Held held_;
    std::atomic<long> calls_{0};
    long weight_ = 0; ///< the records and values of a lone probe: what a probe costs
};

// ---- The arguments, by variant ----

/// The instance name of a variant: null, one of the handler's own keys, "",
/// or a name it does not probe.
std::optional<std::string> name_of(const Reference& reference, int variant);
/// A call's key for Reference::answers, e.g. `logoff("Fixture")`.
std::string name_text(const std::optional<std::string>& name);

/// A signal's name, "SIGSEGV", for a crash's check and message.
std::string signal_text(int signal);

} // namespace handler_inspect::contract

#endif // HANDLER_INSPECT_CONTRACT_WORLD_H
