#pragma once
// A thin hold on the SQLite C library: a connection and its prepared
// statements, each closed with its owner, and every failure turned into an
// EError whose text says what went wrong in the user's words.
#include "platform/Error.h"

#include <QString>

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaro {

// EError with the SQLite result code kept, for callers that treat a locked
// file differently from a damaged one.
class ESqlite : public EError {
public:
    ESqlite(int code, const QString& message) : EError(message), code_(code) {}
    int Code() const { return code_; }

private:
    int code_;
};

class TSqliteConnection {
public:
    // `flags` as for sqlite3_open_v2. Throws ESqlite.
    TSqliteConnection(const QString& path, int flags);
    ~TSqliteConnection();
    TSqliteConnection(const TSqliteConnection&) = delete;
    TSqliteConnection& operator=(const TSqliteConnection&) = delete;

    sqlite3* Handle() const { return db_; }
    // Runs statements without results. Throws ESqlite.
    void Exec(const char* sql);
    // The first column of the first row of a query, as an integer.
    int64_t QueryInt(const char* sql);
    bool ReadOnly() const;
    int Changes() const;
    int64_t LastInsertId() const;
    [[noreturn]] void Throw(int code) const;

private:
    sqlite3* db_ = nullptr;
};

class TSqliteStatement {
public:
    TSqliteStatement(TSqliteConnection& connection, const char* sql);
    ~TSqliteStatement();
    TSqliteStatement(const TSqliteStatement&) = delete;
    TSqliteStatement& operator=(const TSqliteStatement&) = delete;

    // Binding starts a new run: the previous one is reset first.
    TSqliteStatement& Bind(int index, int64_t value);
    TSqliteStatement& BindNull(int index);
    TSqliteStatement& Bind(int index, const QString& value);
    // True while there is a row. Throws ESqlite.
    bool Step();
    // Runs to the end, for statements without rows.
    void Run();
    void Reset();

    int64_t Int(int column) const;
    bool IsNull(int column) const;
    QString Text(int column) const;

private:
    void Rearm();

    TSqliteConnection& connection_;
    sqlite3_stmt* statement_ = nullptr;
    bool running_ = false;
};

// Ends a transaction that an exception left open; a committed one stays.
class TSqliteTransaction {
public:
    TSqliteTransaction(TSqliteConnection& connection, const char* begin);
    ~TSqliteTransaction();
    TSqliteTransaction(const TSqliteTransaction&) = delete;
    TSqliteTransaction& operator=(const TSqliteTransaction&) = delete;
    void Commit();

private:
    TSqliteConnection& connection_;
    bool open_ = true;
};

// The user's words for an SQLite failure, with the library's own text (and the
// system's, when a system call failed) after it in brackets.
QString SqliteReason(int code, sqlite3* db);

} // namespace kelvaro
