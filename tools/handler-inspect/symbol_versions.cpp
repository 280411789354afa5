/*
 * Reads symbol version names such as GLIBC_2.2.5 as a family and a list of numbers, and compares
 * them by number rather than as text. parse_baseline turns a baseline string into the newest
 * allowed version per family. newest_per_family keeps the highest version seen in each family, and
 * above_baseline lists the needed versions past the baseline's limit. A name whose part after the
 * last underscore is not dotted decimal is skipped, and the baseline's versions are held to the
 * same rule.
 */
#include "symbol_versions.h"

#include <algorithm>
#include <cctype>

#include "text.h"

namespace handler_inspect {

namespace {

/// A version name split into its family and numbers: GLIBC_2.2.5 is
/// ("GLIBC", {2, 2, 5}).
struct Split {
    // cppcheck-suppress unusedStructMember ; read through std::optional
    std::string family;
    // cppcheck-suppress unusedStructMember
    std::vector<unsigned long> numbers;
};

/// The numbers of "2.2.5"; nullopt unless it is dotted decimal numbers.
std::optional<std::vector<unsigned long>> numbers_of(const std::string& text)
{
    std::vector<unsigned long> numbers;
    std::size_t at = 0;
    // The loop runs one step past the last dot so the final part is taken: "2.2.5" gives "2", "2"
    // and "5", and at ends at 6. An empty text, a leading or trailing dot, or "2..5" yields an
    // empty part and so nullopt.
    while (at <= text.size()) {
        const std::size_t dot = std::min(text.find('.', at), text.size());
        const std::string part = text.substr(at, dot - at);
        // At most nine digits keeps each part below 10^9, so stoul can neither overflow nor throw.
        // Signs and spaces fail the digit test.
        if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            return std::nullopt;
        }
        numbers.push_back(std::stoul(part));
        at = dot + 1;
    }
    return numbers;
}

std::optional<Split> split(const std::string& version)
{
    // Only the part after the last underscore must be numeric. An underscore in first place would
    // leave an empty family, so it is refused. GLIBC_PRIVATE fails on "PRIVATE".
    const std::size_t underscore = version.rfind('_');
    if (underscore == std::string::npos || underscore == 0) {
        return std::nullopt;
    }
    auto numbers = numbers_of(version.substr(underscore + 1));
    if (!numbers) {
        return std::nullopt;
    }
    return Split{version.substr(0, underscore), std::move(*numbers)};
}

const char* const baseline_families[] = {"GLIBC", "GLIBCXX", "CXXABI"};

std::string upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

std::optional<Baseline> parse_baseline(const std::string& text)
{
    Baseline baseline;
    for (const auto& item : split(text, ',')) {
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        // Families match without regard to case, so "glibc" counts as "GLIBC". The version is
        // stored as written and must be dotted decimal, because above_baseline reads it again. A
        // family given twice is refused.
        const std::string family = upper(item.substr(0, equals));
        const std::string version = item.substr(equals + 1);
        if (std::find(std::begin(baseline_families), std::end(baseline_families), family) ==
                std::end(baseline_families) ||
            !numbers_of(version) || baseline.newest.count(family) != 0) {
            return std::nullopt;
        }
        baseline.newest[family] = version;
    }
    // The empty check comes first, so back() is never reached on an empty text. A trailing comma
    // is refused even when every item parsed.
    if (baseline.newest.empty() || text.back() == ',') {
        return std::nullopt;
    }
    return baseline;
}

std::map<std::string, std::string> newest_per_family(const std::vector<Needed_Version>& needed)
{
    std::map<std::string, std::pair<std::vector<unsigned long>, std::string>> newest;
    for (const auto& entry : needed) {
        const auto parts = split(entry.version);
        if (!parts) {
            continue;
        }
        auto it = newest.find(parts->family);
        // Vectors compare element by element, so {2, 34} is newer than {2, 4}, which a text
        // compare would get wrong. {2, 2} counts as older than {2, 2, 5}. When the numbers are
        // equal, the entry seen first stays.
        if (it == newest.end() || it->second.first < parts->numbers) {
            newest[parts->family] = {parts->numbers, entry.version};
        }
    }
    std::map<std::string, std::string> names;
    for (const auto& [family, version] : newest) {
        names[family] = version.second;
    }
    return names;
}

std::vector<std::string> above_baseline(const std::vector<Needed_Version>& needed,
                                        const Baseline& baseline)
{
    std::vector<std::pair<Split, std::string>> above;
    for (const auto& entry : needed) {
        const auto parts = split(entry.version);
        if (!parts) {
            continue;
        }
        const auto limit = baseline.newest.find(parts->family);
        // Families the baseline does not name are never reported. The dereference relies on the
        // baseline's versions being dotted decimal, as parse_baseline ensures. With a limit of
        // 2.17, a need of 2.17 passes and a need of 2.18 is listed.
        if (limit == baseline.newest.end() || parts->numbers <= *numbers_of(limit->second)) {
            continue;
        }
        std::string item = entry.version;
        // The symbols follow in brackets, separated by commas, as in "GLIBC_2.32 (a, b)". With no
        // symbols, the bare name is listed.
        for (std::size_t i = 0; i < entry.symbols.size(); ++i) {
            item += (i == 0 ? " (" : ", ") + entry.symbols[i];
        }
        above.emplace_back(*parts, entry.symbols.empty() ? item : item + ")");
    }
    // Items come out ordered by family name, then by rising version within each family.
    std::sort(above.begin(), above.end(), [](const auto& a, const auto& b) {
        return a.first.family != b.first.family ? a.first.family < b.first.family
                                                : a.first.numbers < b.first.numbers;
    });
    std::vector<std::string> items;
    items.reserve(above.size());
    for (auto& entry : above) {
        items.push_back(std::move(entry.second));
    }
    return items;
}

} // namespace handler_inspect
