/*
 * Answers whether a tuning knob is on, from a set of switched-off bits parsed once out of an
 * environment variable. A knob's enum value is both its bit in that set and its index in the name
 * table, so the table has to follow the enum's order.
 */
#include "storage/tuning.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace tuning {
namespace {

constexpr std::array<std::string_view, kKnobs> kNames{
    "page_memory",
    "wal_write_gather",
    "log_pull_copy_back",
    "log_pull_stores",
    "log_pull_index_suspension",
    "index_build_runs",
    "pull_page_cache",
    "derived_schedules_at_once",
    "pull_index_later",
    "bulk_index_later",
    "pending_row_ranges",
    "catch_up_automerge_off",
    "larger_page_cache",
    "bulk_no_autocheckpoint",
    "commits_without_fsync",
    "fts_doclist",
    "start_up_log_only",
    "huge_pages",
    "heap_policy",
};
// A knob added to the enum without a name leaves the array's last entry empty and stops the build
// here. Names in the wrong order still pass.
static_assert(
    [] {
        for (const std::string_view name : kNames) {
            if (name.empty()) return false;
        }
        return true;
    }(),
    "every knob has a name");

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Read at the first question, which may come before main.
const std::bitset<kKnobs>& switchedOff() {
    static const std::bitset<kKnobs> off = [] {
        const char* value = std::getenv("QUIBBET_TUNING_OFF");
        return value ? parseOff(value) : std::bitset<kKnobs>();
    }();
    return off;
}

}  // namespace

bool on(Knob knob) { return !switchedOff().test(static_cast<std::size_t>(knob)); }

std::string_view name(Knob knob) { return kNames.at(static_cast<std::size_t>(knob)); }

std::bitset<kKnobs> parseOff(std::string_view list) {
    std::bitset<kKnobs> off;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Without a comma, substr() takes the whole rest. In "huge_pages, heap_policy" the comma
        // at 10 ends the first name, which sets bit 17; the rest loses its leading space and sets
        // bit 18.
        const std::string_view item = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (item.empty()) continue;
        if (item == "all") {
            off.set();
            // Goes on reading, so unknown names after `all` are still reported.
            continue;
        }
        std::size_t i = 0;
        while (i < kKnobs && kNames[i] != item) ++i;
        if (i < kKnobs) {
            off.set(i);
        } else {
            // A misspelt name would measure nothing: say so on the benchmark's console.
            std::fprintf(stderr, "QUIBBET_TUNING_OFF: no knob named %.*s\n", int(item.size()), item.data());
        }
    }
    return off;
}

}  // namespace tuning
