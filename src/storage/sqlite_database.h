#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "utils/errors.h"

struct sqlite3;
struct sqlite3_stmt;

// A failing SQLite call; the text is SQLite's own message.
class SqliteError : public QuibbetError {
public:
    SqliteError(const QString& message, int code) : QuibbetError(message), m_code(code) {}
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

class SqliteDatabase;

// One prepared statement. Values bind and read as qlonglong, double, QString, QByteArray or null.
class SqliteStatement {
public:
    SqliteStatement(SqliteDatabase& db, const QString& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void bind(int index, const QVariant& value);  // 1-based
    void bindAll(const QVariantList& values);
    // Typed binds, for statements run many times over: no QVariant per value, and a text's
    // bytes are held here instead of copied again by SQLite.
    void bindText(int index, const QString& value);
    void bindInt64(int index, qint64 value);
    void bindDouble(int index, double value);
    void bindNull(int index);
    // Hands a pointer to a function of this connection (sqlite3_bind_pointer); `type` is a
    // static string that function checks.
    void bindPointer(int index, void* pointer, const char* type);
    // Advances to the next row; false when done.
    bool step();
    void reset();

    int columnCount() const;
    QString columnName(int column) const;
    bool isNull(int column) const;
    bool isText(int column) const;
    bool isInteger(int column) const;
    // An integer or a floating-point value.
    bool isNumber(int column) const;
    qint64 int64(int column) const;
    double real(int column) const;
    // A text value's UTF-8 bytes, copied into a buffer of their own size.
    QByteArray utf8(int column) const;
    QString text(int column) const;
    // A blob or text column without a copy; valid until the next step or reset.
    QByteArrayView bytes(int column) const;
    QVariant value(int column) const;
    QVariantMap row() const;

private:
    SqliteDatabase& m_db;
    sqlite3_stmt* m_stmt = nullptr;
    // The UTF-8 of texts bound by bindText, by parameter, kept until rebound.
    std::vector<QByteArray> m_texts;
};

// One SQLite connection. Not thread-safe: the database worker owns it.
class SqliteDatabase {
public:
    enum class Access { readWrite, readOnly };
    explicit SqliteDatabase(const QString& path, Access access = Access::readWrite);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    sqlite3* handle() const { return m_db; }
    const QString& path() const { return m_path; }

    // Runs one or more statements without parameters.
    void exec(const QString& sql);
    // Runs one statement and answers the number of changed rows.
    int execute(const QString& sql, const QVariantList& params = {});
    QList<QVariantMap> query(const QString& sql, const QVariantList& params = {});
    // First column of the first row, or null.
    QVariant scalar(const QString& sql, const QVariantList& params = {});
    // Calls the visitor for each row.
    void forEach(const QString& sql, const QVariantList& params,
                 const std::function<void(const SqliteStatement&)>& visitor);

    // Ids bound per "id IN (...)" statement beside `otherParams` others: the whole list when
    // SQLite allows that many parameters.
    qsizetype idsPerStatement(int otherParams) const;
    // n question marks joined by ",".
    static QString placeholders(qsizetype n);

    // Runs fn inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows on failure.
    void transaction(const std::function<void()>& fn);
    bool inTransaction() const;

    [[noreturn]] void raise(int code) const;

    // Called with the kind of change (SQLITE_INSERT, SQLITE_UPDATE or SQLITE_DELETE), the schema
    // ("main" or an attached one), the table and the rowid of each row the connection changes: SQLite's update hook, of which a
    // connection has one, shared here. Not called for rows deleted by emptying a whole table
    // at once, nor for a row a conflict's replacement deletes.
    using RowChangeListener = std::function<void(int op, const char* database, const char* table, qint64 rowid)>;
    // Adds the listener of `owner`, or replaces the one it added before.
    void setRowChangeListener(const void* owner, RowChangeListener listener);
    // While it lives, the listeners hear nothing: for writes to columns none of them reads.
    class UnheardChanges {
    public:
        explicit UnheardChanges(SqliteDatabase& db);
        ~UnheardChanges();
        UnheardChanges(const UnheardChanges&) = delete;
        UnheardChanges& operator=(const UnheardChanges&) = delete;

    private:
        SqliteDatabase& m_db;
    };

private:
    static void onRowChange(void* self, int op, const char* database, const char* table, long long rowid);

    sqlite3* m_db = nullptr;
    QString m_path;
    std::vector<std::pair<const void*, RowChangeListener>> m_rowListeners;
};
