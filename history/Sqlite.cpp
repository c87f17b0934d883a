#include "history/Sqlite.h"

#include "platform/ErrnoText.h"

#include <sqlite3.h>

namespace kelvaro {

QString SqliteReason(int code, sqlite3* db)
{
    QString reason;
    switch (code & 0xff) {
    case SQLITE_NOTADB:
        reason = QStringLiteral("the file is not a history database");
        break;
    case SQLITE_CORRUPT:
        reason = QStringLiteral("the file is damaged");
        break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        reason = QStringLiteral("the file is locked by another program");
        break;
    case SQLITE_READONLY:
        reason = QStringLiteral("the file cannot be written");
        break;
    case SQLITE_CANTOPEN:
        reason = QStringLiteral("the file cannot be opened");
        break;
    case SQLITE_FULL:
        reason = QStringLiteral("the disk is full");
        break;
    case SQLITE_IOERR:
        reason = QStringLiteral("the file cannot be read or written");
        break;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        reason = QStringLiteral("access to the file is denied");
        break;
    default:
        reason = QStringLiteral("the database failed");
        break;
    }
    QString detail = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    const int systemError = db ? sqlite3_system_errno(db) : 0;
    if (systemError != 0)
        detail += QStringLiteral(", ") + ErrnoText(systemError);
    return reason + QStringLiteral(" (") + detail + QStringLiteral(")");
}

TSqliteConnection::TSqliteConnection(const QString& path, int flags)
{
    const int code = sqlite3_open_v2(path.toUtf8().constData(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        const QString reason = SqliteReason(code, db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw ESqlite(code, reason);
    }
    sqlite3_extended_result_codes(db_, 1);
}

TSqliteConnection::~TSqliteConnection()
{
    sqlite3_close_v2(db_);
}

void TSqliteConnection::Throw(int code) const
{
    throw ESqlite(code, SqliteReason(code, db_));
}

void TSqliteConnection::Exec(const char* sql)
{
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        Throw(code);
}

int64_t TSqliteConnection::QueryInt(const char* sql)
{
    TSqliteStatement statement(*this, sql);
    return statement.Step() ? statement.Int(0) : 0;
}

bool TSqliteConnection::ReadOnly() const
{
    return sqlite3_db_readonly(db_, "main") == 1;
}

int TSqliteConnection::Changes() const
{
    return sqlite3_changes(db_);
}

int64_t TSqliteConnection::LastInsertId() const
{
    return sqlite3_last_insert_rowid(db_);
}

TSqliteStatement::TSqliteStatement(TSqliteConnection& connection, const char* sql) : connection_(connection)
{
    const int code =
        sqlite3_prepare_v3(connection_.Handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
    if (code != SQLITE_OK)
        connection_.Throw(code);
}

TSqliteStatement::~TSqliteStatement()
{
    sqlite3_finalize(statement_);
}

void TSqliteStatement::Rearm()
{
    if (running_)
        Reset();
}

TSqliteStatement& TSqliteStatement::Bind(int index, int64_t value)
{
    Rearm();
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

TSqliteStatement& TSqliteStatement::BindNull(int index)
{
    Rearm();
    sqlite3_bind_null(statement_, index);
    return *this;
}

TSqliteStatement& TSqliteStatement::Bind(int index, const QString& value)
{
    Rearm();
    const QByteArray text = value.toUtf8();
    sqlite3_bind_text(statement_, index, text.constData(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
}

bool TSqliteStatement::Step()
{
    running_ = true;
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW)
        return true;
    // The reset also ends the statement's read of the database.
    sqlite3_reset(statement_);
    running_ = false;
    if (code != SQLITE_DONE)
        connection_.Throw(code);
    return false;
}

void TSqliteStatement::Run()
{
    while (Step()) {
    }
}

void TSqliteStatement::Reset()
{
    sqlite3_reset(statement_);
    running_ = false;
}

int64_t TSqliteStatement::Int(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

bool TSqliteStatement::IsNull(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

QString TSqliteStatement::Text(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(statement_, column));
}

TSqliteTransaction::TSqliteTransaction(TSqliteConnection& connection, const char* begin)
    : connection_(connection)
{
    connection_.Exec(begin);
}

TSqliteTransaction::~TSqliteTransaction()
{
    if (open_)
        sqlite3_exec(connection_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void TSqliteTransaction::Commit()
{
    connection_.Exec("COMMIT");
    open_ = false;
}

} // namespace kelvaro
