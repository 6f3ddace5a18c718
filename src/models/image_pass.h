#pragma once

#include <QDeadlineTimer>
#include <QSet>
#include <QString>

#include <memory>
#include <utility>

// Web hosts whose image download failed or timed out during one run of many saves (an
// import): their later images are left as written instead of costing the time-out again.
using FailedImageHosts = QSet<QString>;

// The web images of one save: the time they may still take, the addresses a step before it
// in the same call already failed to fetch, and, for a run of many saves, the hosts that
// failed earlier in the run. None of them is asked again.
struct ImagePass {
    // Implicit: a deadline alone is a pass with nothing known to fail.
    ImagePass(QDeadlineTimer deadline, QSet<QString> failed = {},
              std::shared_ptr<FailedImageHosts> failedHosts = nullptr)
        : deadline(deadline), failed(std::move(failed)), failedHosts(std::move(failedHosts)) {}

    QDeadlineTimer deadline;
    QSet<QString> failed;
    std::shared_ptr<FailedImageHosts> failedHosts;
};
