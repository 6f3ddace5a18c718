/*
 * Wraps one SQLite connection and its prepared statements, turning failing result codes into
 * SqliteError. The helpers that take parameters build a SqliteStatement, bind the values, step
 * through the rows and finalize it on leaving, also when something throws. Row changes reach the
 * listeners through the connection's single update hook, which UnheardChanges takes away for a
 * while. A statement refers to its database without owning it, so the database must outlive it.
 */
#include "storage/sqlite_database.h"

#include <sqlite3.h>

#include <algorithm>

#include "storage/file_write_gate.h"
#include "storage/sqlite_page_memory.h"
#include "storage/wal_write_gather.h"

SqliteStatement::SqliteStatement(SqliteDatabase& db, const QString& sql) : m_db(db) {
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v2(db.handle(), utf8.constData(), static_cast<int>(utf8.size()), &m_stmt,
                                      nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws. After a failed prepare the handle
        // is null and finalizing it does nothing, so the connection's error message is still there
        // for raise.
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        db.raise(rc);
    }
}

// Finalized before the members go, so the statement is gone before m_texts, whose bytes its bound
// texts point at.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(m_stmt); }

void SqliteStatement::bind(int index, const QVariant& value) {
    int rc = SQLITE_OK;
    if (value.isNull() || !value.isValid()) {
        rc = sqlite3_bind_null(m_stmt, index);
    } else {
        switch (value.typeId()) {
            case QMetaType::Bool:
                rc = sqlite3_bind_int64(m_stmt, index, value.toBool() ? 1 : 0);
                break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::LongLong:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::ULong:
            case QMetaType::ULongLong:
                rc = sqlite3_bind_int64(m_stmt, index, value.toLongLong());
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                rc = sqlite3_bind_double(m_stmt, index, value.toDouble());
                break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = value.toByteArray();
                // SQLITE_TRANSIENT makes SQLite take its own copy; `bytes` ends with this case,
                // before the statement runs.
                rc = sqlite3_bind_blob64(m_stmt, index, bytes.constData(), static_cast<sqlite3_uint64>(bytes.size()),
                                         SQLITE_TRANSIENT);
                break;
            }
            // Whatever has no case above is stored as the text QVariant makes of it.
            default: {
                const QByteArray utf8 = value.toString().toUtf8();
                rc = sqlite3_bind_text64(m_stmt, index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
        }
    }
    if (rc != SQLITE_OK) m_db.raise(rc);
}

void SqliteStatement::bindText(int index, const QString& value) {
    // Checked here because the index picks a place in m_texts before SQLite sees it: 0 would reach
    // for the element before the first.
    if (index < 1) m_db.raise(SQLITE_RANGE);
    // Growing the vector moves the QByteArray objects but not the bytes they hold, so texts bound
    // earlier stay valid for SQLite, which has only their addresses (SQLITE_STATIC).
    if (m_texts.size() < size_t(index)) m_texts.resize(size_t(index));
    QByteArray& utf8 = m_texts[size_t(index) - 1];
    utf8 = value.toUtf8();
    // A null text binds as an empty one, as bind() does for a QString value.
    const int rc = sqlite3_bind_text64(m_stmt, index, utf8.isNull() ? "" : utf8.constData(),
                                       static_cast<sqlite3_uint64>(utf8.size()), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) m_db.raise(rc);
}

void SqliteStatement::bindInt64(int index, qint64 value) {
    const int rc = sqlite3_bind_int64(m_stmt, index, value);
    if (rc != SQLITE_OK) m_db.raise(rc);
}

void SqliteStatement::bindDouble(int index, double value) {
    const int rc = sqlite3_bind_double(m_stmt, index, value);
    if (rc != SQLITE_OK) m_db.raise(rc);
}

void SqliteStatement::bindNull(int index) {
    const int rc = sqlite3_bind_null(m_stmt, index);
    if (rc != SQLITE_OK) m_db.raise(rc);
}

void SqliteStatement::bindAll(const QVariantList& values) {
    for (int i = 0; i < values.size(); ++i) bind(i + 1, values[i]);
}

// No destructor is handed over, so the object stays the caller's and must live as long as the
// statement may use it.
void SqliteStatement::bindPointer(int index, void* pointer, const char* type) {
    const int rc = sqlite3_bind_pointer(m_stmt, index, pointer, type, nullptr);
    if (rc != SQLITE_OK) m_db.raise(rc);
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    m_db.raise(rc);
}

void SqliteStatement::reset() {
    // The result is ignored: it repeats the error of the last step, which step() has already
    // thrown. Parameters not bound again afterwards are null.
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int SqliteStatement::columnCount() const { return sqlite3_column_count(m_stmt); }

QString SqliteStatement::columnName(int column) const {
    return QString::fromUtf8(sqlite3_column_name(m_stmt, column));
}

QByteArrayView SqliteStatement::bytes(int column) const {
    // The pointer is asked for before the length, the order SQLite wants, since fetching the value
    // may convert it. A null column gives an empty view.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
    return {data, sqlite3_column_bytes(m_stmt, column)};
}

bool SqliteStatement::isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

bool SqliteStatement::isText(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_TEXT; }

bool SqliteStatement::isInteger(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_INTEGER; }

bool SqliteStatement::isNumber(int column) const {
    const int type = sqlite3_column_type(m_stmt, column);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

qint64 SqliteStatement::int64(int column) const { return sqlite3_column_int64(m_stmt, column); }

double SqliteStatement::real(int column) const { return sqlite3_column_double(m_stmt, column); }

QString SqliteStatement::text(int column) const {
    // A number is converted to text by this call, so the length must be read after it, and the
    // column's type must be asked before it, as value() does.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
}

QByteArray SqliteStatement::utf8(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return QByteArray(data, sqlite3_column_bytes(m_stmt, column));
}

QVariant SqliteStatement::value(int column) const {
    switch (sqlite3_column_type(m_stmt, column)) {
        case SQLITE_INTEGER:
            return QVariant(static_cast<qlonglong>(int64(column)));
        case SQLITE_FLOAT:
            return QVariant(real(column));
        case SQLITE_TEXT:
            return QVariant(text(column));
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, column));
            return QVariant(QByteArray(data, sqlite3_column_bytes(m_stmt, column)));
        }
        default:
            return QVariant();
    }
}

// Columns are keyed by name: of two with the same name, only the later one's value is kept.
QVariantMap SqliteStatement::row() const {
    QVariantMap map;
    const int n = columnCount();
    for (int i = 0; i < n; ++i) map.insert(columnName(i), value(i));
    return map;
}

SqliteDatabase::SqliteDatabase(const QString& path, Access access) : m_path(path) {
    const int flags = access == Access::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // Sets SQLite's allocator, which sqlite3_config refuses once the library is initialized, so it
    // has to come before the open.
    sqlite_page_memory::install();
    // Below the write gate, which installs it first.
    file_write_gate::install();
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock: two threads must not use it at the
    // same time.
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed; it is null when there was no memory for one.
        const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw SqliteError(message, rc);
    }
    // From here on errors carry the detailed code, such as SQLITE_CONSTRAINT_UNIQUE (2067) instead
    // of SQLITE_CONSTRAINT (19). The low byte is the general code: 2067 & 0xff is 19.
    sqlite3_extended_result_codes(m_db, 1);
    // A lock held by another connection is retried for up to five seconds before SQLITE_BUSY is
    // reported.
    sqlite3_busy_timeout(m_db, 5000);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(m_db); }

// `owner` is only compared, not followed. Setting the hook again for a further listener changes
// nothing, as onRowChange goes through the whole list.
void SqliteDatabase::setRowChangeListener(const void* owner, RowChangeListener listener) {
    const auto same = std::find_if(m_rowListeners.begin(), m_rowListeners.end(),
                                   [owner](const auto& entry) { return entry.first == owner; });
    if (same != m_rowListeners.end()) {
        same->second = std::move(listener);
    } else {
        m_rowListeners.emplace_back(owner, std::move(listener));
    }
    sqlite3_update_hook(m_db, &SqliteDatabase::onRowChange, this);
}

SqliteDatabase::UnheardChanges::UnheardChanges(SqliteDatabase& db) : m_db(db) {
    // The hook belongs to the connection, so this silences the listeners of all owners at once.
    sqlite3_update_hook(m_db.m_db, nullptr, nullptr);
}

SqliteDatabase::UnheardChanges::~UnheardChanges() {
    if (!m_db.m_rowListeners.empty()) sqlite3_update_hook(m_db.m_db, &SqliteDatabase::onRowChange, &m_db);
}

// Runs in the middle of the statement that changes the row, so a listener must not use this
// connection to run SQL, nor add listeners while the list is being walked.
void SqliteDatabase::onRowChange(void* self, int op, const char* database, const char* table, long long rowid) {
    for (const auto& [owner, listener] : static_cast<SqliteDatabase*>(self)->m_rowListeners) {
        listener(op, database, table, rowid);
    }
}

// The message is that of the connection's latest call, so raise must follow the failing call with
// no other SQLite call between that could replace it.
void SqliteDatabase::raise(int code) const {
    throw SqliteError(QString::fromUtf8(sqlite3_errmsg(m_db)), code);
}

// Stops at the first statement that fails; those before it keep their effect unless a transaction
// around them is rolled back.
void SqliteDatabase::exec(const QString& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = error ? QString::fromUtf8(error) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(error);
        throw SqliteError(message, rc);
    }
}

int SqliteDatabase::execute(const QString& sql, const QVariantList& params) {
    SqliteStatement stmt(*this, sql);
    stmt.bindAll(params);
    // Rows a statement returns, as with RETURNING, are passed over; stepping to the end completes
    // it.
    while (stmt.step()) {
    }
    // Counts the latest INSERT, UPDATE or DELETE, without rows changed by triggers. After another
    // kind of statement it is still the count from before.
    return sqlite3_changes(m_db);
}

QList<QVariantMap> SqliteDatabase::query(const QString& sql, const QVariantList& params) {
    SqliteStatement stmt(*this, sql);
    stmt.bindAll(params);
    QList<QVariantMap> rows;
    while (stmt.step()) rows.append(stmt.row());
    return rows;
}

QVariant SqliteDatabase::scalar(const QString& sql, const QVariantList& params) {
    SqliteStatement stmt(*this, sql);
    stmt.bindAll(params);
    // No row and a null in the first row look the same to the caller.
    if (!stmt.step() || stmt.columnCount() == 0) return QVariant();
    return stmt.value(0);
}

void SqliteDatabase::forEach(const QString& sql, const QVariantList& params,
                             const std::function<void(const SqliteStatement&)>& visitor) {
    SqliteStatement stmt(*this, sql);
    stmt.bindAll(params);
    while (stmt.step()) visitor(stmt);
}

bool SqliteDatabase::inTransaction() const { return sqlite3_get_autocommit(m_db) == 0; }

void SqliteDatabase::transaction(const std::function<void()>& fn) {
    // Takes the write lock at once, so waiting for another writer happens here and not halfway
    // through fn. Calls do not nest: BEGIN fails inside a transaction, and as it stands before the
    // try, the outer transaction is not rolled back by this call.
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        fn();
        exec(QStringLiteral("COMMIT"));
    } catch (...) {
        // SQLite ends the transaction itself on some errors, such as a full disk, and then there
        // is nothing to roll back. The plain sqlite3_exec does not throw, so the first error is
        // the one passed on.
        if (inTransaction()) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

qsizetype SqliteDatabase::idsPerStatement(int otherParams) const {
    // The -1 reads the limit without changing it. With a limit of 32766 and two other parameters,
    // 32764 ids fit; at least 1 is answered, so a loop advancing by it moves on.
    return std::max<qsizetype>(1, sqlite3_limit(m_db, SQLITE_LIMIT_VARIABLE_NUMBER, -1) - otherParams);
}

QString SqliteDatabase::placeholders(qsizetype n) {
    QString marks;
    marks.reserve(n * 2);
    // Three give "?,?,?"; zero gives an empty string.
    for (qsizetype i = 0; i < n; ++i) marks += i ? QStringLiteral(",?") : QStringLiteral("?");
    return marks;
}
