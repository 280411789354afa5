/*
 * Turns the paths it is given into targets, each a path, a factory name, an error text and the
 * parsed ELF facts (null when there is an error). discover hands each path to add_path, which
 * follows links and walks folders recursively in name order, then to add_library, which reads the
 * ELF and adds one target per distinct factory. Files met inside a folder that are not libraries,
 * or are programs, are only counted as skipped; a path named directly keeps its error. Failures
 * become error targets instead of exceptions.
 */
#include "discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace handler_inspect {

namespace {

/// A folder's entries, sorted by name; throws Elf_Error when it cannot be read.
std::vector<std::string> entries_of(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        throw Elf_Error("cannot read the folder: " + std::string(std::strerror(errno)));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, so errno is cleared before each call; a
    // nonzero value after the loop means a read failed.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    // errno is saved first because closedir may change it.
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        throw Elf_Error("cannot read the folder: " + std::string(std::strerror(error)));
    }
    // readdir's order depends on the file system; sorting keeps the order of targets the same from
    // run to run.
    std::sort(names.begin(), names.end());
    return names;
}

void add_library(Discovery& found, const std::string& path, const std::string& factory,
                 bool in_folder, bool foreign_libraries)
{
    std::shared_ptr<const Elf_Facts> elf;
    try {
        elf = std::make_shared<const Elf_Facts>(read_elf(path));
    } catch (const Elf_Error& error) {
        // Only files found while searching a folder are skipped quietly; a path named directly is
        // reported with its error.
        if (in_folder && error.not_a_library()) {
            ++found.files_skipped;
        } else {
            found.targets.push_back({path, factory, error.what(), nullptr});
        }
        return;
    }
    // A nonempty foreign text both marks the library and serves as the target's error.
    if (!foreign_libraries && !elf->foreign.empty()) {
        found.targets.push_back({path, factory, elf->foreign, nullptr});
        return;
    }
    if (in_folder && elf->interpreter) {
        ++found.files_skipped; // a program built as position-independent code
        return;
    }
    if (!factory.empty()) {
        found.targets.push_back({path, factory, "", elf});
        return;
    }
    // Duplicates are dropped, e.g. {"b","a","b"} gives targets for "a" and "b"; a library with no
    // factory still gets one target with an empty name.
    auto factories = elf->factories();
    std::sort(factories.begin(), factories.end());
    factories.erase(std::unique(factories.begin(), factories.end()), factories.end());
    if (factories.empty()) {
        found.targets.push_back({path, "", "", elf});
    }
    for (const auto& name : factories) {
        found.targets.push_back({path, name, "", elf});
    }
}

void add_path(Discovery& found, const std::string& path, const std::string& factory, bool in_folder,
              bool search_folders, bool foreign_libraries)
{
    struct stat link = {};
    if (lstat(path.c_str(), &link) != 0) {
        found.targets.push_back({path, factory, std::strerror(errno), nullptr});
        return;
    }
    struct stat info = {};
    // stat follows links, so its failure after lstat succeeded on a link means the link is
    // dangling.
    if (stat(path.c_str(), &info) != 0) {
        found.targets.push_back(
            {path, factory,
             S_ISLNK(link.st_mode) ? "a dangling symbolic link" : std::strerror(errno), nullptr});
        return;
    }
    if (!S_ISDIR(info.st_mode) || !search_folders) {
        add_library(found, path, factory, in_folder, foreign_libraries);
        return;
    }
    if (in_folder && S_ISLNK(link.st_mode)) {
        return; // a link to a folder is not followed: it could lead in a circle
    }
    try {
        // Avoids a doubled slash when the path already ends in one.
        const std::string prefix = path.back() == '/' ? path : path + "/";
        for (const auto& name : entries_of(path)) {
            add_path(found, prefix + name, factory, true, true, foreign_libraries);
        }
    } catch (const Elf_Error& error) {
        // A folder that cannot be read becomes one error target, and the walk goes on with the
        // other paths.
        found.targets.push_back({path, factory, error.what(), nullptr});
    }
}

} // namespace

Discovery discover(const std::vector<std::string>& paths, const std::string& factory,
                   bool search_folders, bool foreign_libraries)
{
    Discovery found;
    for (const auto& path : paths) {
        add_path(found, path, factory, false, search_folders, foreign_libraries);
    }
    return found;
}

} // namespace handler_inspect
