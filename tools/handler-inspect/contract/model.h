// model.h - the contract a handler plug-in keeps, as the agent sees it, in
// one place: for every operation (the factory, the exterminator, the
// handler's probe_instances, get_state and logon, and the base's own init,
// fini, get_states, logoff and update_options) what it may and must do to
// the agent's table, the caller's string, the exterminator slot, the records
// it hands out, the memory left allocated and errno; and, over them all,
// that no answer depends on what came before, on another handler, on
// another thread or on the time.
//
// A check is a function of what a call was given and what it left, against
// the Reference: the answers of lone calls, learnt once from fresh handlers.
// Each check_* function below tests one promise and names it; the judge_*
// functions run, for one call, every check that applies, in order.
#ifndef HANDLER_INSPECT_CONTRACT_MODEL_H
#define HANDLER_INSPECT_CONTRACT_MODEL_H

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"

namespace handler_inspect::contract {

using Table = Instance_Handler::instances_type;
using States = std::map<std::string, std::string>;
using Factory = Instance_Handler* (*)(Instance_Handler_Exterminator*);

/// Every operation the agent calls.
enum class Operation : unsigned char {
    factory,
    exterminator,
    probe_instances,
    get_state,
    logon,
    init,
    fini,
    get_states,
    logoff,
    update_options,
};

/// What the model says of one operation.
struct Operation_Row {
    Operation operation;
    const char* name;   ///< as the interface names it
    bool base_own;      ///< one of the base's own operations
    bool may_overlap;   ///< may run while other threads call, each with objects of its own
    const char* effect; ///< one line: what it may and must do
};

/// Every operation, in the order of the interface.
const std::vector<Operation_Row>& operations();
const Operation_Row& row_of(Operation operation);

/// A broken promise: the check that found it, and one line saying how.
struct Violation {
    std::string check;
    std::string message;
};
using Finding = std::optional<Violation>;

/// What a call gave back: its result as text (a number as digits, a
/// string in double quotes), or the message of what it threw.
struct Answer {
    bool threw = false;
    std::string text;

    bool operator==(const Answer& other) const
    {
        return threw == other.threw && text == other.text;
    }
    bool operator!=(const Answer& other) const { return !(*this == other); }
    /// For a message: `0`, `"enabled"` or `threw "message"`.
    std::string shown() const;
};

/// Whether two records have the same content.
bool same_content(const Instance& a, const Instance& b);
/// The first field in which `a` differs from `b` ("options", "uuid", ...), or "".
std::string differing_field(const Instance& a, const Instance& b);

/// The answers of lone calls: each learnt on a fresh handler, before any
/// other call, so that every later call can be held to them.
struct Reference {
    Answer probe;                            ///< on an empty table: 0, or what it threw
    std::map<std::string, Instance> records; ///< what that probe put, by key
    std::string type;                        ///< the records' one type
    Instance blank;                          ///< what the record constructor gives
    std::map<std::string, Answer> answers;   ///< every other call, by Call_Key

    /// The keys the handler owns: those of its lone probe, in order.
    const std::vector<std::string>& keys() const { return keys_; }
    /// Takes in the lone probe's records.
    void add_record(const std::string& key, const Instance& record);

private:
    std::vector<std::string> keys_;
};

/// The argument of a call, as a short text that names it in Reference::answers
/// and in messages, e.g. `get_state("Nutanix_Proxy")`.
using Call_Key = std::string;

/// What a fresh record made now would start with, as the constructor gives
/// it: `blank` unless the constructor is seeded.
struct Constructor_Fields {
    std::string uuid;
    Instance::options_type options;
    Instance::logon_type logon_options;
};

/// The record the handler must put under `key` when the constructor gives
/// `given`: the lone probe's, with the constructor's fields kept but for the
/// options the handler sets.
Instance expected_record(const Reference& reference, const std::string& key,
                         const Constructor_Fields& given);

// ---- The checks, one promise each ----

/// The lone probe: it returned 0 (or threw), and every entry holds a record.
Finding check_lone_probe(const Table& lone, const Answer& answer);

/// The lone probe's own records: each a record, named after its key, all of
/// one non-empty type (`type_name` too, where the framework tells it).
Finding check_reference_records(const Reference& reference, const char* type_name);

/// The same call gave the same answer as its lone call.
Finding check_same_answer(const Reference& reference, const Call_Key& call, const Answer& answer);

/// Records the agent holds, each with its content when it got it.
struct Held_Record {
    std::weak_ptr<Instance> record;
    Instance content;
    long agent_references = 0; ///< how many references the agent's tables and holders have
};
using Held = std::map<const Instance*, Held_Record>;

/// No record handed out changed since.
Finding check_records_unchanged(const Held& held);
/// No record handed out has a holder besides the agent.
Finding check_records_not_held(const Held& held);
/// Once the agent let go of every record (and every handler is gone), every
/// record is released.
Finding check_records_released(const Held& held);

/// A table as it stood before a probe, entry by entry.
using Entries = std::map<std::string, std::shared_ptr<Instance>>;

/// What probe_instances left in a table that held `before`.
struct Probe_Result {
    const Entries& before;
    const Table& after;
    const Answer& answer;
    const std::set<const Instance*>& alive_elsewhere; ///< records the agent holds elsewhere
    const Constructor_Fields& given;
};
/// Each owned key holds a record after the probe.
Finding check_probe_own_entries(const Reference& reference, const Probe_Result& probe);
/// Each owned entry holds a fresh record: not the old one, none alive elsewhere.
Finding check_probe_fresh(const Reference& reference, const Probe_Result& probe);
/// Each owned record is the lone probe's, with the constructor's fields.
Finding check_probe_content(const Reference& reference, const Probe_Result& probe);
/// Every other entry is still there, holding the same record.
Finding check_probe_others_kept(const Reference& reference, const Probe_Result& probe);
/// No key besides the owned ones and those there before.
Finding check_probe_no_other_keys(const Reference& reference, const Probe_Result& probe);
/// The table holds the only reference to each fresh record.
Finding check_probe_sole_holder(const Reference& reference, const Probe_Result& probe);

/// A probe that threw (memory ran out) left the table as it was.
Finding check_probe_failure_keeps_table(const Entries& before, const Table& after);
/// A probe that met a failed allocation did not return as if it had not.
Finding check_probe_failure_noticed(long failures, const Answer& answer);

/// get_state returned the caller's very string.
Finding check_get_state_same_string(const std::string* returned, const std::string* given);
/// get_state's answer replaced what the string held, whatever it held.
Finding check_get_state_replaced(const Reference& reference, const Call_Key& call,
                                 const std::string& state, const std::string& earlier);

/// logon left the options object it was given (a pointer to const) as it was.
Finding check_logon_kept_options(const Call_Key& call, const json_spirit::Object& before,
                                 const json_spirit::Object& after);

/// A table as the agent last left it: each key and the record under it.
using Table_Keys = std::map<std::string, const Instance*>;
Table_Keys keys_of(const Table& table);
/// A table of the agent's that no call was given is as it was.
Finding check_tables_kept(const std::string& table, const Table_Keys& before, const Table& after);

/// Lives of a handler (`lives` of them) left `opened` more descriptors open:
/// one a life is a leak; the odd one opened once is not.
Finding check_descriptors_closed(long opened, int lives);

/// logon answered 0 or threw.
Finding check_logon_zero(const Call_Key& call, const Answer& answer);

/// get_states kept the map's keys and filled each state as get_state answers it.
Finding check_get_states_filled(const Reference& reference, const States& before,
                                const States& after, const Answer& answer);

/// What a factory call did.
struct Factory_Result {
    Instance_Handler* handler = nullptr;
    Instance_Handler_Exterminator slot_before = nullptr;
    Instance_Handler_Exterminator slot_after = nullptr;
    bool slot_given = true; ///< false: the out-parameter was null
    int errno_before = 0;
    int errno_after = 0;
    std::string thrown;                ///< what it threw, "" for nothing
    long allocation_failures = 0;      ///< allocations made to fail during it
    bool construction_refused = false; ///< the framework refused to construct the handler
    long blocks_left = 0;              ///< blocks still allocated after a call that made no handler
    bool earlier_called = false;       ///< the exterminator the slot held was called
};
/// The slot holds an exterminator afterwards, whatever it held: stored first.
Finding check_factory_slot(const Factory_Result& call);
/// With memory to spare and a willing constructor, a handler, and no exception.
Finding check_factory_handler(const Factory_Result& call);
/// A handler distinct from every live one.
Finding check_factory_distinct(const Factory_Result& call,
                               const std::set<const Instance_Handler*>& live);
/// errno as it was, unless memory ran out.
Finding check_factory_errno(const Factory_Result& call);
/// Out of memory: null, ENOMEM, nothing thrown.
Finding check_factory_out_of_memory(const Factory_Result& call);
/// A construction that throws: the exception leaves the factory.
Finding check_factory_refused(const Factory_Result& call);
/// A call that made no handler left nothing allocated.
Finding check_factory_nothing_left(const Factory_Result& call);

/// The exterminator called with null: errno as it was, no memory touched.
Finding check_exterminator_null(int errno_before, int errno_after, long allocations, long releases);
/// Nothing wrote into the memory a destroyed handler freed.
Finding check_no_write_after_free(const void* block, std::size_t size, std::size_t offset);

/// A handler's life (the factory, calls, the exterminator), its tables and
/// strings gone, left nothing allocated: `blocks` through operator new, and
/// `bytes` through malloc in each of the last lives (the least of them).
Finding check_life_leaves_nothing(long blocks, long bytes);

/// What of the agent's process a handler must leave as it found it: the
/// library's only outputs are its calls' results.
struct Process_State {
    long threads = 0;            ///< running in the process
    std::string umask;           ///< as /proc shows it
    std::string signals_ignored; ///< the masks of ignored, caught and blocked signals
    std::string signals_caught;
    std::string signals_blocked;
    std::string directory;   ///< the working directory
    std::string environment; ///< every variable, in order
    std::string locale;      ///< setlocale's answer for LC_ALL
};
/// Nothing of the process changed: no thread left running, no signal's
/// disposition, no variable, no working directory, no locale.
Finding check_process_unchanged(const Process_State& before, const Process_State& after);

/// What a caller gave an earlier call (a string, a map, an options object)
/// is as the call left it: the handler keeps no hold on it.
Finding check_given_untouched(const std::string& given, bool unchanged);

/// A record a probe put into a table, by its key.
using Put_Record = std::pair<std::string, std::weak_ptr<Instance>>;
/// Once the table alone held them was released, the records a probe put
/// into it are released.
Finding check_dropped_table_releases(const std::vector<Put_Record>& put);

/// With allocation `fail_at` of a probe failing, `blocks` were left.
Finding check_probe_failure_leaves_nothing(long fail_at, long blocks);

/// The exterminator returned, as a destructor does.
Finding check_exterminator_no_throw(bool threw);

// ---- Judging one call: every check that applies, in order ----

Finding judge_probe(const Reference& reference, const Probe_Result& probe);
Finding judge_factory(const Factory_Result& call, const std::set<const Instance_Handler*>& live);

} // namespace handler_inspect::contract

#endif // HANDLER_INSPECT_CONTRACT_MODEL_H
