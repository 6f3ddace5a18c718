#pragma once

#include <coroutine>
#include <utility>
#include <vector>

namespace test_support {

// Coroutines awaiting `wait()` stay suspended until `release()` or the hold's end, which
// resume them directly: a queued signal would never arrive once the test's loop is gone,
// leaving their frames behind.
class Hold {
public:
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    void release() {
        const auto waiting = std::exchange(m_waiting, {});
        for (const auto handle : waiting) handle.resume();
    }

    auto wait() {
        struct Awaiter {
            Hold* hold;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle) { hold->m_waiting.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    std::vector<std::coroutine_handle<>> m_waiting;
};

}  // namespace test_support
