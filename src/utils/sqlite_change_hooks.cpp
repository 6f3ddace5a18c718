#include "utils/sqlite_change_hooks.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace {

struct Listeners {
    std::vector<std::pair<sqlite_change_hooks::Listener, void*>> all;
};

void dispatch(void* self, int op, const char* schema, const char* table, long long rowid) {
    for (const auto& [listener, arg] : static_cast<Listeners*>(self)->all) listener(arg, op, schema, table, rowid);
}

// By connection. A closed connection's entry is found stale when its address comes back.
std::map<sqlite3*, Listeners>& registry() {
    static std::map<sqlite3*, Listeners> connections;
    return connections;
}

}  // namespace

bool sqlite_change_hooks::listen(sqlite3* db, Listener listener, void* arg) {
    Listeners& listeners = registry()[db];
    // Whatever hook was in place before is ours exactly when nothing was missed.
    if (sqlite3_update_hook(db, &dispatch, &listeners) != &listeners) listeners.all.clear();
    const std::pair<Listener, void*> entry{listener, arg};
    if (std::find(listeners.all.begin(), listeners.all.end(), entry) != listeners.all.end()) return true;
    listeners.all.push_back(entry);
    return false;
}
