#pragma once

#include <QDeadlineTimer>
#include <QSet>
#include <QString>

#include <utility>

// The web images of one card save: the time they may still take, and the addresses a step
// before it in the same call already failed to fetch, which are not asked for again.
struct ImagePass {
    // Implicit: a deadline alone is a pass with nothing known to fail.
    ImagePass(QDeadlineTimer deadline, QSet<QString> failed = {}) : deadline(deadline), failed(std::move(failed)) {}

    QDeadlineTimer deadline;
    QSet<QString> failed;
};
