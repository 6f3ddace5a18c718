/*
 * Checks how a comma-separated list of names switches tuning knobs off, and that knobs are on by
 * default. parseOff() gives a bitset indexed by knob, which namesOf() turns back into names, so a
 * failed comparison shows names instead of bits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/tuning.h"

namespace {

using tuning::Knob;

// Casts each index below kKnobs to a Knob, so the enumerators must run from 0 without gaps.
std::vector<Knob> everyKnob() {
    std::vector<Knob> knobs;
    for (std::size_t i = 0; i < tuning::kKnobs; ++i) knobs.push_back(static_cast<Knob>(i));
    return knobs;
}

std::set<std::string> namesOf(const std::bitset<tuning::kKnobs>& off) {
    std::set<std::string> names;
    for (const Knob knob : everyKnob()) {
        if (off.test(static_cast<std::size_t>(knob))) names.emplace(tuning::name(knob));
    }
    return names;
}

TEST(TuningTest, TheListSwitchesOffTheKnobsItNames) {
    struct Case {
        std::string_view list;
        std::set<std::string> off;
    };
    // Blanks around a name and empty entries are ignored, and a name given twice counts once.
    const Case cases[] = {
        {"", {}},
        {",, ,", {}},
        {"fts_doclist", {"fts_doclist"}},
        {" huge_pages , heap_policy,", {"huge_pages", "heap_policy"}},
        {"pull_page_cache,pull_page_cache", {"pull_page_cache"}},
        // Unknown names and near misses switch nothing off.
        {"fts_doclists,Huge_pages,fts", {}},
        {"no_such_knob,bulk_index_later", {"bulk_index_later"}},
    };
    for (const Case& c : cases) EXPECT_EQ(namesOf(tuning::parseOff(c.list)), c.off) << c.list;
}

TEST(TuningTest, AllSwitchesOffEveryKnobAndEachNameIsItsOwn) {
    EXPECT_TRUE(tuning::parseOff("all").all());
    std::set<std::string> seen;
    for (const Knob knob : everyKnob()) {
        const std::string name(tuning::name(knob));
        // insert() reports false for a name already seen, so two knobs sharing a name fail here.
        EXPECT_TRUE(seen.insert(name).second) << name;
        const auto off = tuning::parseOff(name);
        EXPECT_EQ(off.count(), 1u) << name;
        EXPECT_TRUE(off.test(static_cast<std::size_t>(knob))) << name;
    }
}

TEST(TuningTest, EveryKnobIsOnWhenTheVariableIsUnset) {
    if (std::getenv("QUIBBET_TUNING_OFF")) GTEST_SKIP() << "QUIBBET_TUNING_OFF is set";
    for (const Knob knob : everyKnob()) EXPECT_TRUE(tuning::on(knob)) << tuning::name(knob);
}

}  // namespace
