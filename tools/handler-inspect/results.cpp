/*
 * Names a result for reports, and folds each target's result into the run's counts: a --check
 * report adds its verdicts to passed, failed or skipped, while an inspection adds only its error,
 * of which the first is kept.
 */
#include "results.h"

namespace handler_inspect {

const char* result_word(Result result) noexcept
{
    switch (result) {
    case Result::pass: return "PASS";
    case Result::fail: return "FAIL";
    case Result::skip: return "SKIP";
    }
    return "FAIL";
}

void Run_Summary::count(const Library_Report& report)
{
    for (const auto& verdict : report.verdicts) {
        switch (verdict.result) {
        case Result::pass: ++passed; break;
        case Result::fail: ++failed; break;
        case Result::skip: ++skipped; break;
        }
    }
}

void Run_Summary::count(const Inspection& inspection)
{
    if (!inspection.error.empty() && first_error.empty()) {
        first_error = inspection.error;
    }
}

} // namespace handler_inspect
