#include "storage/database_worker.h"

DatabaseWorker& DatabaseWorker::instance() {
    static DatabaseWorker worker;
    return worker;
}

DatabaseWorker::DatabaseWorker() {
    m_pool.setMaxThreadCount(1);
    // Keep the thread: the connection stays with one thread for its whole life.
    m_pool.setExpiryTimeout(-1);
}

void DatabaseWorker::waitForIdle() { m_pool.waitForDone(); }
