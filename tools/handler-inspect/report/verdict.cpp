/*
 * Turns a result into its report word and adds each verdict of one library's report to the run's
 * pass, fail or skip count; a value outside the three reads as FAIL.
 */
#include "report/verdict.h"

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

} // namespace handler_inspect
