// thrown.h - what a library threw, as text: the exception's type and its
// message, whatever the library put in them.
#ifndef HANDLER_INSPECT_THROWN_H
#define HANDLER_INSPECT_THROWN_H

#include <string>

namespace handler_inspect {

/// An exception's message; a null or empty what() is named instead.
std::string message_of(const char* what);

/// The exception being handled, for use inside a catch block: its type,
/// demangled, and a std::exception's message ("std::runtime_error: refused";
/// the type alone where the message only repeats it, as std::bad_alloc's),
/// or "an exception of type int (not a std::exception)".
std::string thrown_exception();

} // namespace handler_inspect

#endif // HANDLER_INSPECT_THROWN_H
