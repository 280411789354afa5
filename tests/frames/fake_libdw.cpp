// A stand-in for libdw that misbehaves as FAKE_LIBDW says ("hang" or
// "crash") when a file is opened, so that the symbolizer's helper shows it
// holds its bounds: the tool keeps the functions it had and says why there
// is no file and line.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

extern "C" {

void* dwarf_begin(int /*fd*/, int /*command*/)
{
    const char* does = std::getenv("FAKE_LIBDW");
    if (does != nullptr && std::strcmp(does, "hang") == 0) {
        for (;;) {
            pause();
        }
    }
    if (does != nullptr && std::strcmp(does, "crash") == 0) {
        std::raise(SIGSEGV);
    }
    return nullptr;
}

// The rest of what the tool resolves, which it reaches only past a file
// opened: never, here.
long dwarf_end(...)
{
    return 0;
}
long dwarf_addrdie(...)
{
    return 0;
}
long dwarf_getsrc_die(...)
{
    return 0;
}
long dwarf_linesrc(...)
{
    return 0;
}
long dwarf_lineno(...)
{
    return 0;
}
long dwarf_getscopes(...)
{
    return 0;
}
long dwarf_tag(...)
{
    return 0;
}
long dwarf_attr_integrate(...)
{
    return 0;
}
long dwarf_formstring(...)
{
    return 0;
}
long dwarf_formudata(...)
{
    return 0;
}
long dwarf_getsrcfiles(...)
{
    return 0;
}
long dwarf_filesrc(...)
{
    return 0;
}
long dwarf_attr(...)
{
    return 0;
}
long dwarf_formref_die(...)
{
    return 0;
}
long dwarf_getscopes_die(...)
{
    return 0;
}
long dwarf_diename(...)
{
    return 0;
}
long dwarf_errno(...)
{
    return 0;
}
const char* dwarf_errmsg(int /*error*/)
{
    return "the fake libdw refuses";
}

} // extern "C"
