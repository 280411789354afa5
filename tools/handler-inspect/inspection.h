// inspection.h - the plain report of what a handler offers: gathered in the
// child process, checked against its schema and shown by the parent.
#ifndef HANDLER_INSPECT_INSPECTION_H
#define HANDLER_INSPECT_INSPECTION_H

#include <string>

#include <nlohmann/json.hpp>

#include "sandbox.h"

namespace handler_inspect {

/// Child side: loads the library, asks its handler everything and sends the
/// report (or {"error": ...}) through `channel`. The records are converted as
/// record_json.h says.
void inspect_in_child(const std::string& library, const std::string& factory,
                      const Channel& channel);

/// Parent side: the error line of a child's report that carries one, or ""
/// for a report of a handler; throws std::runtime_error("the report from the
/// child is malformed: ...") when it is neither.
std::string checked_inspection(const nlohmann::json& report);

/// The report (with the members the parent adds) as text; `show_output`
/// shows the library's output in full, a line at a time.
std::string inspection_text(const nlohmann::json& report, bool show_output);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_INSPECTION_H
