#include "utils/openssl_exit.h"

#include <dlfcn.h>

#include <cstdint>

void leaveOpenSslCleanUpToThreads() {
    // Looked up at run time: the program does not link OpenSSL itself.
    using InitCrypto = int (*)(std::uint64_t, const void*);
    constexpr std::uint64_t kNoExitHandler = 0x00080000;  // OPENSSL_INIT_NO_ATEXIT
    if (auto init = reinterpret_cast<InitCrypto>(dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto"))) init(kNoExitHandler, nullptr);
}
