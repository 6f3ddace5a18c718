#include "utils/navigator_key.h"

NavigatorKey& navigatorKey() {
    // Never destroyed: windows and services may still ask for it while the program ends.
    static NavigatorKey* const key = new NavigatorKey;
    return *key;
}
