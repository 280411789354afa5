/*
 * Loads a handler library with dlopen and resolves its factory only when the symbol is a function
 * defined by that library itself. It then wraps the handler the factory makes. Handler calls the
 * factory and its exterminator through ask(), so a throw becomes an Inspect_Error. A handler never
 * passed to destroy() is parked in a static vector instead of being destroyed.
 */
#include "loaded_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "text.h"

namespace handler_inspect {

namespace {

std::string last_dl_error()
{
    const char* text = dlerror();
    // dlerror() returns null when no loader error is pending.
    return text == nullptr ? "unknown error" : text;
}

} // namespace

Loaded_Library::Loaded_Library(const std::string& path) : path_(path)
{
    // A name without a slash would send dlopen searching the library path.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw Inspect_Error("cannot load " + path + ": " + last_dl_error());
    }
}

Factory Loaded_Library::factory(const std::string& name) const
{
    const std::string missing = "no factory " + name + " in " + path_;
    // Clears any stale loader error, so a later last_dl_error reports this lookup's failure.
    dlerror();
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr) {
        throw Inspect_Error(missing);
    }
    // dlsym also searches the library's dependencies: the symbol must be a
    // function of the library itself, not abort() from libc.
    link_map* own = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &own) != 0) {
        throw Inspect_Error(missing + ": " + last_dl_error());
    }
    Dl_info info{};
    void* extra = nullptr;
    // The link map of the object that defines the address must be this library's own.
    if (dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) == 0 ||
        static_cast<link_map*>(extra) != own) {
        throw Inspect_Error(missing + " (the symbol is defined by another library)");
    }
    void* entry = nullptr;
    // RTLD_DL_SYMENT yields the symbol table entry; without one the symbol's type cannot be
    // checked, so it is rejected.
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        throw Inspect_Error(missing + " (the symbol is not a function)");
    }
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    const unsigned type = ELF64_ST_TYPE(symbol->st_info);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) {
        throw Inspect_Error(missing + " (the symbol is not a function)");
    }
    return reinterpret_cast<Factory>(address);
}

void Loaded_Library::close()
{
    // A failed dlclose throws before the handle is cleared; after a successful close, further
    // calls do nothing.
    if (handle_ != nullptr && dlclose(handle_) != 0) {
        throw Inspect_Error("cannot unload " + path_ + ": " + last_dl_error());
    }
    handle_ = nullptr;
}

Handler::Handler(Factory factory, const std::string& name)
{
    // errno is cleared first, so a factory that returns null without setting it yields "errno not
    // set".
    errno = 0;
    handler_ = ask("factory " + name, [&] { return factory(&exterminator_); });
    if (handler_ == nullptr) {
        const int error = errno;
        throw Inspect_Error("factory " + name + " returned no handler: " +
                            (error == 0 ? "errno not set" : std::strerror(error)));
    }
    if (exterminator_ == nullptr) {
        // Without it the handler cannot be destroyed safely: leave it be.
        handler_ = nullptr;
        throw Inspect_Error("factory " + name + " handed back no exterminator");
    }
}

Handler::~Handler()
{
    if (handler_ != nullptr) {
        try {
            // The function-local static is shared by every Handler and holds the pointers until
            // the process ends.
            static std::vector<Instance_Handler*> kept;
            kept.push_back(handler_);
        } catch (...) {
            // out of memory: the handler is lost to a leak check, nothing worse
        }
    }
}

void Handler::destroy()
{
    Instance_Handler* handler = handler_;
    // handler_ is cleared before the call, so even if the exterminator throws, the destructor does
    // not keep the pointer.
    handler_ = nullptr;
    ask("the exterminator", [&] {
        exterminator_(handler);
        return 0;
    });
}

} // namespace handler_inspect
