#include "containment/landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace handler_inspect::contain::landlock {

namespace {

// The kernel's interface (linux/landlock.h), as of its seventh version.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr long create_ruleset_call = 444;
constexpr long add_rule_call = 445;
constexpr long restrict_self_call = 446;
constexpr bool known_architecture = true;
#else
constexpr long create_ruleset_call = -1;
constexpr long add_rule_call = -1;
constexpr long restrict_self_call = -1;
constexpr bool known_architecture = false;
#endif

struct Ruleset_Attributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

struct __attribute__((packed)) Path_Beneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;

// File system rights: the first version's thirteen, then the others'.
constexpr std::uint64_t fs_execute = 1ULL << 0;
constexpr std::uint64_t fs_write_file = 1ULL << 1;
constexpr std::uint64_t fs_read_file = 1ULL << 2;
constexpr std::uint64_t fs_read_dir = 1ULL << 3;
constexpr std::uint64_t fs_first_version = (1ULL << 13) - 1;
constexpr std::uint64_t fs_refer = 1ULL << 13;    // version 2
constexpr std::uint64_t fs_truncate = 1ULL << 14; // version 3
// Version 5's ioctl right on devices is not handled: the loader opens no
// device it could misuse (its terminal is not among them), and handling it
// would refuse the harmless ioctls programs make on /dev/null.

constexpr std::uint64_t net_bind_tcp = 1ULL << 0;    // version 4
constexpr std::uint64_t net_connect_tcp = 1ULL << 1; // version 4

constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0; // version 6
constexpr std::uint64_t scope_signal = 1ULL << 1;               // version 6

/// The rights on a file alone; a rule on a file may grant no other.
constexpr std::uint64_t file_rights = fs_execute | fs_write_file | fs_read_file | fs_truncate;

std::uint64_t handled_fs(int abi)
{
    return fs_first_version | (abi >= 2 ? fs_refer : 0) | (abi >= 3 ? fs_truncate : 0);
}

/// Read and run, never change: the system the library was built for.
constexpr const char* system_folders[] = {"/usr",  "/lib", "/lib32", "/lib64", "/libx32", "/bin",
                                          "/sbin", "/etc", "/opt",   "/proc",  "/sys"};

/// The devices every program may read; the first three it may write too.
constexpr const char* writable_devices[] = {"/dev/null", "/dev/zero", "/dev/full"};
constexpr const char* readable_devices[] = {"/dev/random", "/dev/urandom"};

/// Adds a rule granting `rights` beneath `path` (on the file itself when it
/// is not a folder); a path that does not exist is no error.
int grant(int ruleset, const std::string& path, std::uint64_t rights)
{
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? 0 : errno;
    }
    struct stat info = {};
    int error = fstat(fd, &info) != 0 ? errno : 0;
    if (error == 0) {
        const Path_Beneath rule{S_ISDIR(info.st_mode) ? rights : rights & file_rights, fd};
        if (syscall(add_rule_call, ruleset, rule_path_beneath, &rule, 0) != 0) {
            error = errno;
        }
    }
    close(fd);
    return error;
}

} // namespace

int abi(int& error) noexcept
{
    if (!known_architecture) {
        error = ENOSYS;
        return 0;
    }
    const long version = syscall(create_ruleset_call, nullptr, 0, create_ruleset_version);
    error = version > 0 ? 0 : errno;
    return version > 0 ? static_cast<int>(version) : 0;
}

std::string description(int abi, bool network)
{
    std::string said = "Landlock: its files only the system's, its own and a private folder";
    if (abi >= 4 && !network) {
        said += ", no TCP port";
    }
    if (abi >= 6) {
        said += network ? ", no signal outside its own processes"
                        : ", no signal or abstract unix socket outside its own processes";
    }
    return said;
}

int confine(int abi, const Grants& grants, bool network) noexcept
{
    try {
        const std::uint64_t fs = handled_fs(abi);
        const Ruleset_Attributes attributes{
            fs, abi >= 4 && !network ? net_bind_tcp | net_connect_tcp : 0,
            abi >= 6 ? (network ? 0 : scope_abstract_unix_socket) | scope_signal : 0};
        const auto ruleset =
            static_cast<int>(syscall(create_ruleset_call, &attributes, sizeof attributes, 0U));
        if (ruleset < 0) {
            return errno;
        }
        const std::uint64_t read = fs_execute | fs_read_file | fs_read_dir;
        const std::uint64_t device = fs_read_file | fs_write_file | (fs & fs_truncate);
        int error = 0;
        for (const char* folder : system_folders) {
            error = error != 0 ? error : grant(ruleset, folder, read);
        }
        for (const char* file : writable_devices) {
            error = error != 0 ? error : grant(ruleset, file, device);
        }
        for (const char* file : readable_devices) {
            error = error != 0 ? error : grant(ruleset, file, fs_read_file);
        }
        for (const std::string& path : grants.read) {
            error = error != 0 ? error : grant(ruleset, path, read);
        }
        for (const std::string& path : grants.write) {
            error = error != 0 ? error : grant(ruleset, path, fs);
        }
        if (error == 0 && syscall(restrict_self_call, ruleset, 0U) != 0) {
            error = errno;
        }
        close(ruleset);
        return error;
    } catch (...) { // out of memory, making a path
        return ENOMEM;
    }
}

} // namespace handler_inspect::contain::landlock
