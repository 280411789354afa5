/*
 * Turns one target into an Inspection. Inspect_Work either fails at once for a target with a
 * problem or no factory, or submits one child and converts its outcome with inspected(). A child
 * that crashed or timed out yields an error line, which gains the symbolized fault when that fault
 * fits how the child ended. A child that reported has its JSON checked member by member by
 * inspection_of and instance_of, and any mismatch becomes an error line too. Only an inspection
 * without an error gets the library's needs, the containment and the child's captured output.
 */
#include "inspection.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "child.h"
#include "fault.h"
#include "symbol_versions.h"
#include "text.h"

namespace handler_inspect {

namespace {

[[noreturn]] void malformed(const std::string& why)
{
    throw std::runtime_error("the report from the child is malformed: " + why);
}

/// The member `name` of `object` when it is a string.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

/// The member `name` of `object` when it is an integer that an int holds,
/// as the handler's operations answer.
std::optional<int> int_member(const nlohmann::json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    // Unsigned and signed JSON integers are range-checked separately before get<int>, so
    // 3000000000 is rejected rather than converted.
    if (it->is_number_unsigned()
            ? it->get<std::uint64_t>() > INT_MAX
            : it->get<std::int64_t>() < INT_MIN || it->get<std::int64_t>() > INT_MAX) {
        return std::nullopt;
    }
    return it->get<int>();
}

/// The instance entry `entry` of a child's report, checked against its schema.
Probed_Instance instance_of(const nlohmann::json& entry)
{
    if (!entry.is_object()) {
        malformed("an instance is missing a member or has one of the wrong kind");
    }
    auto key = string_member(entry, "key");
    auto state = string_member(entry, "state");
    const auto logon = int_member(entry, "logon");
    const auto record = entry.find("record");
    // record must be present; null means there is none, which leaves instance.record at its
    // default.
    if (!key || !state || !logon || record == entry.end() ||
        !(record->is_object() || record->is_null())) {
        malformed("an instance is missing a member or has one of the wrong kind");
    }
    Probed_Instance instance;
    instance.key = std::move(*key);
    instance.state = std::move(*state);
    instance.logon = *logon;
    if (record->is_object()) {
        instance.record = *record;
    }
    return instance;
}

/// The child's report on `target`, checked against its schema; throws
/// std::runtime_error "the report from the child is malformed: ..." when it
/// is neither the handler's answers nor an error.
Inspection inspection_of(const Target& target, const nlohmann::json& report)
{
    if (!report.is_object()) {
        malformed("not an object");
    }
    Inspection inspection;
    inspection.library = target.library;
    inspection.factory = target.factory;
    // An error member ends the check: the handler's answers are not read even if present, and an
    // empty error string counts as malformed.
    if (report.contains("error")) {
        auto error = string_member(report, "error");
        if (!error || error->empty()) {
            malformed("an error that is not a string");
        }
        inspection.error = std::move(*error);
        return inspection;
    }
    const auto type_name = report.find("type_name");
    const auto probe_result = int_member(report, "probe_instances");
    const auto instances = report.find("instances");
    if (type_name == report.end() || !(type_name->is_string() || type_name->is_null()) ||
        !probe_result || instances == report.end() || !instances->is_array()) {
        malformed("a member is missing or of the wrong kind");
    }
    if (type_name->is_string()) {
        inspection.type_name = type_name->get<std::string>();
    }
    inspection.probe_result = *probe_result;
    for (const auto& entry : *instances) {
        inspection.instances.push_back(instance_of(entry));
    }
    inspection.instances_total = inspection.instances.size();
    // Without instances_total, the total is the number shown; with it, the total must exceed that
    // number. Example: 5 shown with a total of 12 is accepted, 5 with a total of 5 is malformed.
    if (const auto total = report.find("instances_total"); total != report.end()) {
        if (!total->is_number_unsigned() || total->get<std::uint64_t>() <= instances->size()) {
            malformed("a count of instances that is not above those shown");
        }
        inspection.instances_total = total->get<std::uint64_t>();
    }
    return inspection;
}

/// What came of the child that inspected `target`.
Inspection inspected(const Target& target, Child_Outcome&& outcome)
{
    Inspection inspection;
    // Every end other than reported becomes an error line: the library and how the child ended.
    if (outcome.end != Child_Outcome::End::reported) {
        inspection.error = target.library + ": " + outcome.ending();
        // Where it crashed or was stuck, symbolized here, in the tool.
        const bool crashed = outcome.end == Child_Outcome::End::signalled;
        if ((crashed || outcome.end == Child_Outcome::End::timed_out) && !outcome.crashes.empty()) {
            const Fault fault = fault_of(outcome.crashes, symbolizer_options(target.library));
            const bool fits =
                crashed ? fault.kind == Fault::Kind::crash && fault.signal == outcome.status
                        : fault.kind == Fault::Kind::hang && fault.reaches_library();
            if (fits && !fault.told().empty()) {
                inspection.error += ": " + one_line(fault.told());
            }
        }
    } else {
        try {
            // On success the whole Inspection is replaced; on a throw the empty one keeps only the
            // error line.
            inspection = inspection_of(target, outcome.report);
        } catch (const std::exception& unreadable) {
            inspection.error = target.library + ": " + unreadable.what();
        }
        // An exception that left the library: where it was thrown.
        if (inspection.error.find(" threw ") != std::string::npos && !outcome.crashes.empty()) {
            const Fault fault = fault_of(outcome.crashes, symbolizer_options(target.library));
            if (fault.kind == Fault::Kind::exception && !fault.told().empty()) {
                inspection.error += ": " + one_line(fault.told());
            }
        }
    }
    // These are set again because the failure branches start from an empty Inspection.
    inspection.library = target.library;
    inspection.factory = target.factory;
    if (inspection.error.empty()) {
        inspection.needs = newest_per_family(target.elf->needed);
        inspection.containment = containment();
        inspection.output = std::move(outcome.output);
        inspection.output_cut = outcome.output_cut;
    }
    return inspection;
}

class Inspect_Work : public Target_Work {
public:
    explicit Inspect_Work(const Target& target) : target_(target) {}

    void start(Children& children) override
    {
        // Only the third branch runs a child, matching inspect_children's count of one or none.
        if (!target_.problem.empty()) {
            result_ = failed(target_.library + ": " + target_.problem);
        } else if (target_.factory.empty()) {
            result_ = failed("no factory in " + target_.library +
                             ": it exports no function named _make_*");
        } else {
            children.submit(work_of({target_.library, target_.factory, "", {}}), "inspection", 0,
                            [this](Runner::Id /*id*/, Child_Outcome&& outcome) {
                                result_ = inspected(target_, std::move(outcome));
                            });
        }
    }

    // Done as soon as result_ is set, either at once in start or when the child's callback runs.
    bool done() const override { return result_.has_value(); }

    // Moves the Inspection out; result_ stays engaged.
    Target_Result result() override { return std::move(*result_); }

private:
    Inspection failed(std::string error) const
    {
        Inspection inspection;
        inspection.library = target_.library;
        inspection.factory = target_.factory;
        inspection.error = std::move(error);
        return inspection;
    }

    const Target& target_;
    std::optional<Inspection> result_;
};

} // namespace

std::unique_ptr<Target_Work> inspect_work(const Target& target)
{
    return std::make_unique<Inspect_Work>(target);
}

std::size_t inspect_children(const Target& target)
{
    // These are the same conditions under which start submits its child.
    return target.problem.empty() && !target.factory.empty() ? 1 : 0;
}

} // namespace handler_inspect
