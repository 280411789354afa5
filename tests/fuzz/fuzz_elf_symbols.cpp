// libFuzzer target for the symbolizer's ELF reader: any bytes as a module's
// file. It must give segments, a build-id and the functions at addresses,
// or an Elf_Error; never crash, hang or read outside what it was given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "elf_symbols.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace handler_inspect;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const Elf_Symbols elf = Elf_Symbols::from_bytes(bytes);
        // Addresses in its segments, and one the input itself names.
        std::vector<std::uint64_t> addresses;
        for (const auto& segment : elf.segments()) {
            addresses.push_back(segment.address);
            addresses.push_back(segment.address + segment.size / 2);
        }
        std::uint64_t named = 0;
        std::memcpy(&named, bytes.data() + 24, size >= 32 ? sizeof named : 0);
        addresses.push_back(named);
        for (const auto& function : elf.functions_at(addresses)) {
            static_cast<void>(without_parameters(function.name));
        }
    } catch (const Elf_Error&) {
        // not an ELF file of this machine, or a corrupt one
    }
    static_cast<void>(without_parameters(bytes));
    return 0;
}
