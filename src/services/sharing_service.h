#pragma once

// A process-wide service the start-up touches once; it keeps no state and offers nothing yet.
class SharingService {
public:
    static SharingService& instance();
    SharingService(const SharingService&) = delete;
    SharingService& operator=(const SharingService&) = delete;

private:
    SharingService() = default;
};
