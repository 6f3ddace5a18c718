#pragma once

#include <exception>
#include <thread>
#include <vector>

// Runs job(0) .. job(parts - 1) side by side, the first on the calling thread, and waits for
// all of them. A job that throws does not end the process: once every job is done, the first
// failure in part order is thrown on the calling thread.
template <typename F>
void sideBySide(int parts, F&& job) {
    std::vector<std::exception_ptr> failures(parts > 0 ? static_cast<std::size_t>(parts) : 0);
    const auto guarded = [&job, &failures](int part) {
        try {
            job(part);
        } catch (...) {
            failures[static_cast<std::size_t>(part)] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    for (int p = 1; p < parts; ++p) helpers.emplace_back(guarded, p);
    if (parts > 0) guarded(0);
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}
