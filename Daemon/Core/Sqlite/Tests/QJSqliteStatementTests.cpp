// Statements, binding, blobs, the counted and the scoped transactions, and the layer's errors.
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gmock/gmock.h>

#include <cstring>
#include <stdexcept>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sqlite_statement_tests {

using namespace qjsqlitetest;
using testing::HasSubstr;

namespace {

using DB = QJSqliteDatabase;

// How many times the connection mutex of db is held (by the test's own thread: nothing else runs).
int heldCount(QJSqliteDatabase& db) {
    QJSqliteDatabaseManager::Connection connection;
    // Every DB opened on the same properties and path shares one connection, so this reaches the
    // mutex that db itself uses. If no connection can be had the answer is -1, which matches none
    // of the counts the tests expect.
    if (QJSqliteDatabaseManager::instance().getConnection(db.getProperties(), db.getPath(), connection) !=
        SQLITE_OK)
        return -1;
    int count = -1;
    // Tries the counts 0 to 15 in turn and keeps the first one the mutex confirms. A count of 16
    // or more leaves -1.
    for (int n = 0; n < 16 && count < 0; ++n)
        if (connection.mutex->__assertLockCount(n))
            count = n;
    QJSqliteDatabaseManager::instance().releaseConnection(connection.db);
    return count;
}
bool connectionIsFree(QJSqliteDatabase& db) {
    // A failed lookup gives -1, so it is not mistaken for a free connection.
    return heldCount(db) == 0;
}

class StatementTest : public SqliteTest {
protected:
    void SetUp() override {
        // The base fixture goes first, because it installs the environment and reads the settings
        // before a database is opened.
        SqliteTest::SetUp();
        db = std::make_unique<DB>(file("statements.db"));
        ASSERT_TRUE(db->isOpen());
        ASSERT_TRUE(db->executeSql("CREATE TABLE T (a INTEGER, b TEXT, c FLOAT)"));
    }
    void TearDown() override {
        // The database closes while the environment and settings it was opened under are still in
        // place; the base class then resets both.
        db.reset();
        SqliteTest::TearDown();
    }
    std::unique_ptr<DB> db;
};

} // namespace

TEST_F(StatementTest, InsertStatementsAreBuiltFromCheckedNames) {
    // No length is passed with a column list, so each array ends in nullptr.
    const char* const three[] = {"a", "b", "c", nullptr};
    const char* const one[] = {"a", nullptr};
    const char* const none[] = {nullptr};
    auto orReplace = db->createInsertStatement("T", three, true);
    ASSERT_TRUE(orReplace);
    EXPECT_EQ(orReplace->getSql(), "INSERT OR REPLACE INTO T (a, b, c) VALUES (?, ?, ?)");
    orReplace.reset();
    EXPECT_EQ(db->createInsertStatement("T", three, false)->getSql(),
              "INSERT INTO T (a, b, c) VALUES (?, ?, ?)");
    QJSqliteCachedStatement cached = db->getInsertStatement("T", one, false);
    ASSERT_TRUE(cached.isValid());
    // The cached path builds the same kind of text; sqlite3_sql reads it back from the prepared
    // statement.
    EXPECT_STREQ(sqlite3_sql(cached.fStatement), "INSERT INTO T (a) VALUES (?)");

    pvtest::LogCapture capture;
    EXPECT_FALSE(db->createInsertStatement(nullptr, three, false));
    EXPECT_FALSE(db->getInsertStatement("T", none, false).isValid());
    // One line for the null table name and one for the empty column list.
    EXPECT_EQ(capture.count("\"Invalid parameters\""), 2u);
    // Names that are not plain identifiers never reach SQL.
    const char* const hostile[] = {"a) VALUES (1); DROP TABLE T; --", nullptr};
    EXPECT_FALSE(db->createInsertStatement("T", hostile, false));
    // The column list is valid here, so only the table name can cause the refusal.
    EXPECT_FALSE(db->createInsertStatement("T; DROP TABLE T", one, false));
    EXPECT_EQ(capture.count("Refusing a name that is not a plain identifier"), 2u);
    EXPECT_TRUE(db->tableExists("T"));
}

TEST_F(StatementTest, IdentifierPattern) {
    for (const char* good : {"T", "_t", "StepCountHistory", "a1_b2", "DatabaseIdentifier"})
        EXPECT_TRUE(DB::isValidIdentifier(good)) << good;
    // Covers the empty string, a leading digit, and separators, quotes or non-ASCII letters after
    // a good first character.
    for (const char* bad : {"", "1a", "a b", "a-b", "a;", "a'", "a\"", "tête", "a.b", "[a]"})
        EXPECT_FALSE(DB::isValidIdentifier(bad)) << bad;
    EXPECT_FALSE(DB::isValidIdentifier(nullptr));
    // The longest accepted name has 128 characters; 129 is already refused.
    EXPECT_TRUE(DB::isValidIdentifier(std::string(128, 'a').c_str()));
    EXPECT_FALSE(DB::isValidIdentifier(std::string(129, 'a').c_str()));
}

TEST_F(StatementTest, StatementObjectsHoldTheConnectionForTheirLifetime) {
    {
        // SQL that cannot be prepared still yields an object, so callers have to test
        // getStatement(), not the pointer. The object holds the connection until its scope ends,
        // even without a statement.
        auto broken = db->createStatement("SELEC nonsense");
        EXPECT_EQ(broken->getStatement(), nullptr);
        EXPECT_FALSE(connectionIsFree(*db));
    }
    EXPECT_TRUE(connectionIsFree(*db));

    // Both rounds of the loop run this one prepared statement. SQLite refuses a bind on a
    // statement that was stepped and not reset, so the second round succeeds only because the
    // first wrapper reset it on destruction. The rows 1 and 2 add up to 3.
    QJSqliteCachedStatement cached = db->getStatement("INSERT INTO T (a) VALUES (?)");
    for (int32_t i = 1; i <= 2; ++i) {
        auto statement = cached.makeStatement();
        ASSERT_TRUE(DB::bind(statement->getStatement(), 1, i));
        EXPECT_EQ(db->step(statement->getStatement()), SQLITE_DONE);
    } // reset and bindings cleared each time
    EXPECT_EQ(queryInt(*db, "SELECT SUM(a) FROM T"), 3);
    // A cached statement with nothing prepared makes no wrapper at all, unlike createStatement,
    // which hands out an object with a null statement.
    EXPECT_FALSE(QJSqliteCachedStatement(db.get(), nullptr).makeStatement());
}

TEST_F(StatementTest, ExecuteStatementFailsOnARowAndFinalizeChecksOwnership) {
    ASSERT_TRUE(db->executeSql("INSERT INTO T (a) VALUES (1)"));
    pvtest::LogCapture capture;
    auto select = db->createStatement("SELECT a FROM T");
    // executeStatement accepts only statements that finish without a row. The SELECT steps to
    // SQLITE_ROW, which is the 100 in the log line.
    EXPECT_FALSE(db->executeStatement(select->getStatement()));
    EXPECT_TRUE(capture.contains("{\"msg\":\"#warning displaySqlResult\", \"function\":\"sqlite3_step()\""));
    EXPECT_TRUE(capture.contains("\"rc\":100"));

    // prepareStatementNoCache asserts that the caller holds the connection mutex, so the lock has
    // to surround it.
    db->lock();
    sqlite3_stmt* foreign = db->prepareStatementNoCache("SELECT b FROM T");
    db->unlock();
    // The database did not record this statement as its own, so it logs the fact and leaves it
    // alone. The static finalize below then has to release it.
    db->finalizeStatement(foreign);
    EXPECT_TRUE(capture.contains("\"Could not find prepared statement\""));
    DB::finalize(db->getHandle(), foreign);
}

TEST_F(StatementTest, PreparingWithoutTheConnectionMutexEndsTheProcess) {
    // EXPECT_DEATH runs the call in a child process, so the db of the test itself survives both
    // assertions.
    EXPECT_DEATH(db->prepareStatementNoCache("SELECT 1"), "assertion failure in prepareStatementNoCache");
    EXPECT_DEATH(db->getCurrentErrorMessage(), "assertion failure in getCurrentErrorMessage");
}

TEST_F(StatementTest, TextBindsCopyTheirText) {
    auto insert = db->createStatement("INSERT INTO T (b) VALUES (?)");
    // Eight characters and the terminator, so the overwrite with eight X fits exactly.
    char buffer[] = "recorded";
    ASSERT_TRUE(DB::bind(insert->getStatement(), 1, static_cast<const char*>(buffer)));
    // The caller's buffer changes before the statement runs; the stored text must not.
    strcpy(buffer, "XXXXXXXX");
    EXPECT_EQ(db->step(insert->getStatement()), SQLITE_DONE);
    {
        auto again = db->createStatement("INSERT INTO T (b) VALUES (?)");
        // The temporary string is gone once the bind returns, before step() reads the value, so a
        // bind that kept only the pointer would fail here.
        ASSERT_TRUE(DB::bind(again->getStatement(), 1, std::string("temporary")));
        EXPECT_EQ(db->step(again->getStatement()), SQLITE_DONE);
    }
    EXPECT_EQ(queryText(*db, "SELECT group_concat(b, ',') FROM T"), "recorded,temporary");
}

TEST_F(StatementTest, BindingEveryTypeAndReportingFailures) {
    auto insert = db->createStatement("INSERT INTO T (a, b, c) VALUES (?, ?, ?)");
    sqlite3_stmt* s = insert->getStatement();
    // 1 << 40 does not fit in 32 bits, so a bind that narrowed the value would show when it is
    // read back.
    EXPECT_TRUE(DB::bind(s, 1, int64_t(1) << 40));
    EXPECT_TRUE(DB::bind(s, 2, PVData::create("\x01\x02", 2)));
    EXPECT_TRUE(DB::bind(s, 3, 2.5));
    EXPECT_EQ(db->step(s), SQLITE_DONE);
    EXPECT_EQ(queryInt(*db, "SELECT a FROM T"), int64_t(1) << 40);
    // TEXT affinity leaves a blob unchanged, and length() of a blob counts bytes, hence 2.
    EXPECT_EQ(queryInt(*db, "SELECT length(b) FROM T"), 2);

    pvtest::LogCapture capture;
    // Without the reset SQLite would refuse the binds as misuse, and the code would not be the 25
    // (SQLITE_RANGE) expected for index 9 in a statement with three placeholders.
    sqlite3_reset(s);
    EXPECT_FALSE(DB::bind(s, 9, int32_t(7)));
    EXPECT_FALSE(DB::bind(s, 9, uint32_t(7)));
    EXPECT_FALSE(DB::bindZeroBlob(s, 9, 16));
    EXPECT_EQ(capture.count("\"Could not bind\""), 3u);
    EXPECT_TRUE(capture.contains("\"index\":9, \"rc\":25"));
}

TEST_F(StatementTest, BlobsAreWrittenAndReadInPlace) {
    auto insert = db->createStatement("INSERT INTO T (b) VALUES (?)");
    // Incremental blob writes cannot change a value's size, so the four bytes for "abcd" are
    // reserved as zeros first.
    ASSERT_TRUE(DB::bindZeroBlob(insert->getStatement(), 1, 4));
    ASSERT_EQ(db->step(insert->getStatement()), SQLITE_DONE);
    const int64_t row = db->lastInsertRowId();
    EXPECT_EQ(db->changes(), 1);
    insert.reset();
    // The flag false lets the callback write, the reverse of the flags argument of
    // sqlite3_blob_open.
    EXPECT_EQ(db->withBlob("main", "T", "b", row, false,
                           [](sqlite3_blob* blob) { sqlite3_blob_write(blob, "abcd", 4, 0); }),
              SQLITE_OK);
    char read[4] = {};
    EXPECT_EQ(db->withBlob("main", "T", "b", row, true,
                           [&](sqlite3_blob* blob) { sqlite3_blob_read(blob, read, 4, 0); }),
              SQLITE_OK);
    EXPECT_EQ(std::string(read, 4), "abcd");
    EXPECT_NE(db->withBlob("main", "T", "missing", row, true, [](sqlite3_blob*) {}), SQLITE_OK);
    // The row and column are valid here, so it is the empty callback that throws.
    EXPECT_THROW(db->withBlob("main", "T", "b", row, true, nullptr), std::bad_function_call);
}

// ---- counted transactions ----

TEST_F(StatementTest, CountedTransactionCommitsAndHoldsTheConnection) {
    // The mutex stays held from a successful begin until the matching end or rollback, which is
    // why the connection is not free in between.
    ASSERT_EQ(db->beginTransaction(), SQLITE_OK);
    EXPECT_FALSE(connectionIsFree(*db));
    ASSERT_TRUE(db->executeSql("INSERT INTO T (a) VALUES (1)"));
    EXPECT_EQ(db->endTransaction(), SQLITE_OK);
    EXPECT_EQ(db->transactionCount(), 0);
    EXPECT_TRUE(connectionIsFree(*db));

    ASSERT_EQ(db->beginTransaction(), SQLITE_OK);
    ASSERT_TRUE(db->executeSql("INSERT INTO T (a) VALUES (2)"));
    EXPECT_EQ(db->rollback(), SQLITE_OK);
    EXPECT_TRUE(connectionIsFree(*db));
    EXPECT_EQ(queryInt(*db, "SELECT SUM(a) FROM T"), 1);

    // An END with nothing counted releases no lock it never took.
    EXPECT_EQ(db->endTransaction(), SQLITE_MISUSE);
    EXPECT_EQ(db->transactionCount(), 0);
    EXPECT_EQ(heldCount(*db), 0);
    EXPECT_TRUE(connectionIsFree(*db));
}

TEST_F(StatementTest, NestedCountedTransactionReportsAndKeepsOneLevelHeld) {
    pvtest::LogCapture capture;
    EXPECT_EQ(db->beginTransaction(), SQLITE_OK);
    // The refused BEGIN is counted all the same, so the count goes 1, 2. The first END commits the
    // one real transaction and brings count and mutex down to 1.
    EXPECT_NE(db->beginTransaction(), SQLITE_OK); // SQLite refuses the inner BEGIN
    EXPECT_EQ(db->endTransaction(), SQLITE_OK);
    EXPECT_EQ(db->transactionCount(), 1);
    EXPECT_EQ(capture.count("Assert Failed, "), 1u);
    EXPECT_EQ(heldCount(*db), 1);
    // The second END finds nothing open: the count comes down and the connection is free again.
    db->endTransaction();
    EXPECT_EQ(db->transactionCount(), 0);
    EXPECT_TRUE(connectionIsFree(*db));
}

TEST_F(StatementTest, FailedEndKeepsTheTransactionCountedAndAnswersTheFailure) {
    ASSERT_TRUE(db->executeSql("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(db->executeSql("CREATE TABLE Parent (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(db->executeSql(
        "CREATE TABLE Child (pid INTEGER REFERENCES Parent(id) DEFERRABLE INITIALLY DEFERRED)"));
    ASSERT_EQ(db->beginTransaction(), SQLITE_OK);
    // The foreign key is deferred: the insert succeeds although no parent 42 exists, and the check
    // fails only at the END.
    ASSERT_TRUE(db->executeSql("INSERT INTO Child VALUES (42)"));
    const int rc = db->endTransaction();
    // The mask drops the extended part of the code: 787 (foreign key) & 0xff is 19,
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(rc & 0xff, SQLITE_CONSTRAINT);
    // Still open, still counted, still held: nothing was reported stored that was not.
    EXPECT_EQ(db->transactionCount(), 1);
    // Zero means SQLite still has a transaction open, which the rollback below needs.
    EXPECT_EQ(sqlite3_get_autocommit(db->getHandle()), 0);
    EXPECT_FALSE(connectionIsFree(*db));
    EXPECT_EQ(db->rollback(), SQLITE_OK);
    EXPECT_EQ(db->transactionCount(), 0);
    EXPECT_TRUE(connectionIsFree(*db));
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM Child"), 0);
}

TEST_F(StatementTest, DatabaseDestroyedInsideItsTransactionRollsItBack) {
    // Two objects on one file share one sqlite3 handle, so a transaction left open by other would
    // swallow the later writes of db.
    auto other = std::make_unique<DB>(file("statements.db"));
    ASSERT_EQ(other->getHandle(), db->getHandle());
    ASSERT_EQ(other->beginTransaction(), SQLITE_OK);
    ASSERT_TRUE(other->executeSql("INSERT INTO T (a) VALUES (99)"));
    pvtest::LogCapture capture;
    other.reset();
    EXPECT_TRUE(capture.contains("Database destroyed inside its transaction; rolling back"));
    // The shared connection is back in autocommit: the next user's work is its own and is kept.
    EXPECT_NE(sqlite3_get_autocommit(db->getHandle()), 0);
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM T"), 0);
    ASSERT_EQ(db->beginTransaction(), SQLITE_OK);
    ASSERT_TRUE(db->executeSql("INSERT INTO T (a) VALUES (1)"));
    EXPECT_EQ(db->endTransaction(), SQLITE_OK);
    EXPECT_TRUE(connectionIsFree(*db));
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM T"), 1);
}

TEST_F(StatementTest, RollbackAboveOneLevelEndsTheProcess) {
    // Two begins bring the count to 2, and rollback() asserts on more than one level. All of it
    // happens in the child process.
    EXPECT_DEATH(
        {
            db->beginTransaction();
            db->beginTransaction();
            db->rollback();
        },
        "assertion failure in rollback");
}

// ---- scoped transactions and errors ----

TEST_F(StatementTest, ScopedTransactionCommitsOrRollsBackOnAnException) {
    {
        // Nothing is committed by name here; leaving the scope normally commits, while leaving it
        // through the exception below rolls back.
        QJSqliteTransaction transaction = db->openTransaction();
        EXPECT_TRUE(db->executeSql("INSERT INTO T (a) VALUES (1)"));
    }
    EXPECT_THROW(
        {
            QJSqliteTransaction transaction = db->openTransaction();
            db->executeSql("INSERT INTO T (a) VALUES (2)");
            throw std::runtime_error("owner failed");
        },
        std::runtime_error);
    // Row 1 was kept and row 2 undone, so the sum is 1; the later commit of 4 makes it 5.
    EXPECT_EQ(queryInt(*db, "SELECT SUM(a) FROM T"), 1);
    EXPECT_TRUE(connectionIsFree(*db));

    // An explicit commit ends it; the scope's end then does nothing more.
    {
        QJSqliteTransaction transaction = db->openTransaction();
        db->executeSql("INSERT INTO T (a) VALUES (4)");
        transaction.commit();
    }
    EXPECT_EQ(queryInt(*db, "SELECT SUM(a) FROM T"), 5);
}

TEST_F(StatementTest, ScopedTransactionThatCannotBeginOrCommitThrows) {
    ASSERT_EQ(db->beginTransaction(), SQLITE_OK);
    // The counted transaction is still open, so the scoped BEGIN is refused and no transaction
    // object comes into being.
    EXPECT_THROW(db->openTransaction(), QJSqliteError);
    db->rollback();

    ASSERT_TRUE(db->executeSql("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(db->executeSql("CREATE TABLE Parent (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(db->executeSql(
        "CREATE TABLE Child (pid INTEGER REFERENCES Parent(id) DEFERRABLE INITIALLY DEFERRED)"));
    bool thrown = false;
    try {
        // The commit runs in the destructor when the try block ends, so the error comes out of the
        // destructor and the handler below catches it.
        QJSqliteTransaction transaction = db->openTransaction();
        db->executeSql("INSERT INTO Child VALUES (7)");
    } catch (const QJSqliteError& error) {
        thrown = true;
        EXPECT_EQ(error.code() & 0xff, SQLITE_CONSTRAINT);
        EXPECT_EQ(error.path(), db->getPath());
    }
    EXPECT_TRUE(thrown);
    // The failed commit was rolled back before the error arrived: no child row remains and the
    // connection is in autocommit again.
    EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM Child"), 0);
    EXPECT_NE(sqlite3_get_autocommit(db->getHandle()), 0);
}

TEST_F(SqliteTest, ErrorsOfClosedAndInMemoryDatabases) {
    // Has to precede the constructor: in this key bag state the class C database does not open,
    // and the checks on closed rely on that.
    pvsim::KeyBag::setBootState(2, false);
    DB closed(properties(DB::kSqlitePropertyProtectionClassC, DB::kSqlitePropertyPersistenceCache));
    ASSERT_FALSE(closed.isOpen());
    try {
        closed.openTransaction();
        ADD_FAILURE() << "no exception";
    } catch (const QJNoSqliteConnectionError& error) {
        EXPECT_STREQ(error.what(), "No valid connection to QJSqliteDatabase database.");
    }
    // Without a connection there is no mutex to hold, so this answers instead of asserting as it
    // does on an open database.
    EXPECT_EQ(closed.getCurrentErrorMessage(), "No database");
    EXPECT_EQ(closed.createStatement("SELECT 1")->getStatement(), nullptr);
    EXPECT_FALSE(closed.getStatement("SELECT 1").isValid());

    // The key bag is still in the state that kept closed from opening; a database in memory opens
    // regardless.
    DB memory(properties(0, DB::kSqlitePropertyPersistenceNone));
    ASSERT_TRUE(memory.isOpen());
    EXPECT_EQ(memory.getPath(), ":memory:");
    EXPECT_EQ(memory.makeError().path(), "Path unavailable");
}

}  // namespace qj_sqlite_statement_tests
