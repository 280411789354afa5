// families.h - the functions that judge each rule, one file per family:
// file_rules.cpp, factory_rules.cpp, probe_rules.cpp, answer_rules.cpp and
// lifecycle_rules.cpp. table.cpp puts them in order.
#ifndef HANDLER_INSPECT_RULES_FAMILIES_H
#define HANDLER_INSPECT_RULES_FAMILIES_H

#include "rules/rule.h"

namespace handler_inspect {

// From the file, in the parent.
Judgement rule_exports(const Library_Facts& facts);
Judgement rule_hardening(const Library_Facts& facts);
Judgement rule_baseline(const Library_Facts& facts);

// In a child, with the library loaded.
Judgement rule_loads(Subject& subject);
Judgement rule_factory(Subject& subject);
Judgement rule_factory_out_of_memory(Subject& subject);
Judgement rule_exterminator_null(Subject& subject);
Judgement rule_two_handlers(Subject& subject);
Judgement rule_probe(Subject& subject);
Judgement rule_probe_keeps_others(Subject& subject);
Judgement rule_probe_replaces(Subject& subject);
Judgement rule_probe_keeps_no_reference(Subject& subject);
Judgement rule_probe_out_of_memory(Subject& subject);
Judgement rule_get_state(Subject& subject);
Judgement rule_logon(Subject& subject);
Judgement rule_repeatable(Subject& subject);
Judgement rule_concurrency(Subject& subject);
Judgement rule_no_growth(Subject& subject);
Judgement rule_unload_safe(Subject& subject);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_RULES_FAMILIES_H
