// The database object and the manager: the path rule, shared connections, the pragmas, protection
// classes against the key bag, file safety, corruption, retries and tracing.
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"

#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sqlite_database_tests {

using namespace qjsqlitetest;
using testing::HasSubstr;

namespace {

using DB = QJSqliteDatabase;

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat info;
    // Leaves the permission bits and drops the file type. A missing file gives 0, which matches
    // none of the modes expected in these tests.
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Replaces any earlier contents. The stream closes on return, so the bytes are in the file before
// the caller goes on.
void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

} // namespace

// ---- path rule ----

TEST_F(SqliteTest, PathRuleNamesTheFileAfterPersistenceAndProtection) {
    struct Case {
        int32_t protection;
        int32_t persistence;
        const char* file;
    };
    // Cache, lock-cache and sensor-recorder files carry their protection in the name, so the
    // classes never meet in one file. An unprotected cache is marked as unencrypted, while the
    // consolidated, gyroCal and timezone files have plain names.
    const Case cases[] = {
        {DB::kSqlitePropertyProtectionClassC, DB::kSqlitePropertyPersistenceCache, "cache_encryptedC.db"},
        {DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceCache, "cache_encryptedB.db"},
        {DB::kSqlitePropertyProtectionClassA, DB::kSqlitePropertyPersistenceCache, "cache_encryptedA.db"},
        {DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceCache, "cache_unencrypted.db"},
        {DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceConsolidated, "consolidated.db"},
        {DB::kSqlitePropertyProtectionClassC, DB::kSqlitePropertyPersistenceLockCache,
         "lockCache_encryptedC.db"},
        {DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceGyroCal, "gyroCal.db"},
        {DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceTimezone, "timezone.db"},
        {DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceSensorRecorder,
         "sensorRecorder_encryptedB.db"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DB::getDatabasePath(properties(c.protection, c.persistence)), storeDirectory() + c.file)
            << c.file;
    EXPECT_EQ(storeDirectory(), root.path("var/root/Library/Caches/vantaged/"));
    // Without persistence there is no file to protect, so the protection value makes no
    // difference.
    for (int32_t protection : {0, 1, 2, 3})
        EXPECT_EQ(DB::getDatabasePath(properties(protection, DB::kSqlitePropertyPersistenceNone)),
                  ":memory:");
    // The store directory is made, the owner's alone.
    EXPECT_EQ(modeOf(root.path("var/root/Library/Caches/vantaged")), 0700u);
}

TEST_F(SqliteTest, PathRuleReadOnlyFactoryExplicitAndUnknownValues) {
    const std::string support = root.path("System/Library/Frameworks/Ubiqor.framework/Support/");
    // For a read-only request the persistence is not used for the name: the path points at the
    // factory data in the framework, not into the store directory.
    auto readOnly = properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceCache, true);
    EXPECT_EQ(DB::getDatabasePath(readOnly), support + "factory_minimum.db");
    // An empty file is enough, because the rule just asks whether factory.db exists. Until then it
    // falls back to factory_minimum.db.
    root.writeFile("System/Library/Frameworks/Ubiqor.framework/Support/factory.db", "");
    EXPECT_EQ(DB::getDatabasePath(readOnly), support + "factory.db");

    // An explicit path is used unchanged.
    const std::string explicitPath = root.makeDirectory("elsewhere") + "/mine";
    DB db(properties(DB::kSqlitePropertyProtectionClassC, DB::kSqlitePropertyPersistenceCache, false, false,
                     explicitPath));
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(db.getPath(), explicitPath);

    pvtest::LogCapture capture;
    // An unknown protection is logged, but the consolidated name has no class suffix, so the path
    // is still right. An unknown persistence leaves the base name empty, and the file becomes .db
    // in the store directory.
    EXPECT_EQ(DB::getDatabasePath(properties(7, DB::kSqlitePropertyPersistenceConsolidated)),
              storeDirectory() + "consolidated.db");
    EXPECT_TRUE(capture.contains("\"unknown protection type\", \"protection\":7"));
    EXPECT_EQ(DB::getDatabasePath(properties(0, 42)), storeDirectory() + ".db");
    EXPECT_TRUE(capture.contains("\"unknown persistence type\", \"persistence\":42"));
}

// ---- connections ----

TEST_F(SqliteTest, DatabasesOnOnePathShareOneCountedConnectionAndIdentifier) {
    // The reference counts are logged at info level, below what the capture takes by default, so
    // the level is lowered here.
    pvtest::LogCapture capture({}, kPVLogTypeInfo);
    auto p = properties(DB::kSqlitePropertyProtectionClassC, DB::kSqlitePropertyPersistenceCache);
    const std::string path = DB::getDatabasePath(p);
    auto first = std::make_unique<DB>(p);
    auto second = std::make_unique<DB>(p);
    ASSERT_TRUE(first->isOpen());
    // Equal handles show that both objects use one SQLite connection. The manager counts users per
    // path and closes the connection when the last one leaves.
    EXPECT_EQ(first->getHandle(), second->getHandle());
    EXPECT_EQ(QJSqliteDatabaseManager::instance().userCount(path), 2);
    EXPECT_EQ(capture.count("\"openDatabase\""), 1u); // the second user opened nothing
    EXPECT_TRUE(
        capture.contains("\"Reference count increased\", \"path\":\"" + path + "\", \"referenceCount\":2"));
    ASSERT_TRUE(first->getUUID());
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(first->getUUID()->size(), 36u);
    EXPECT_EQ(first->getUUID(), second->getUUID());
    EXPECT_EQ(queryInt(*first, "SELECT COUNT(*) FROM DatabaseIdentifier"), 1);

    const std::string uuid = *first->getUUID();
    // One user remains, so the count falls to 1 and the connection has to stay open. It is
    // destroyed after the second reset.
    first.reset();
    EXPECT_TRUE(
        capture.contains("\"Reference count decreased\", \"path\":\"" + path + "\", \"referenceCount\":1"));
    EXPECT_FALSE(capture.contains("Destroying database"));
    second.reset();
    EXPECT_TRUE(capture.contains("\"Destroying database\""));
    EXPECT_EQ(QJSqliteDatabaseManager::instance().userCount(path), 0);

    // The first connection is gone, so the identifier can only come from the file. The same value
    // and a single row show that it was read back and not made anew.
    DB reopened(p);
    EXPECT_EQ(reopened.getUUID(), uuid);
    EXPECT_EQ(queryInt(reopened, "SELECT COUNT(*) FROM DatabaseIdentifier"), 1);
}

TEST_F(SqliteTest, WritableConnectionRunsThePragmaSequence) {
    pvtest::LogCapture capture({}, kPVLogTypeInfo);
    DB db(properties(DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceCache));
    ASSERT_TRUE(db.isOpen());
    // The values are read through the same connection, because several of them, such as cache_size
    // and recursive_triggers, belong to a connection and are not stored in the file. For
    // auto_vacuum, 2 means incremental.
    EXPECT_EQ(queryInt(db, "pragma auto_vacuum"), 2);
    EXPECT_EQ(queryInt(db, "pragma page_size"), 4096);
    EXPECT_EQ(queryText(db, "pragma journal_mode"), "wal");
    EXPECT_EQ(queryInt(db, "pragma secure_delete"), 0);
    EXPECT_EQ(queryInt(db, "pragma cache_size"), 100);
    EXPECT_EQ(queryInt(db, "pragma cache_spill"), 1000);
    EXPECT_EQ(queryInt(db, "pragma recursive_triggers"), 1);
    // A new limit of -1 makes SQLite report the current one without changing it.
    EXPECT_EQ(sqlite3_limit(db.getHandle(), SQLITE_LIMIT_TRIGGER_DEPTH, -1), 10);
    EXPECT_TRUE(capture.contains("{\"msg\":\"pragma secure_delete\", \"useSecureDelete\":0, \"rc\":0}"));
    EXPECT_TRUE(capture.contains("{\"msg\":\"pragma page_size = 4096\", \"rc\":0}"));
    EXPECT_TRUE(capture.contains("{\"msg\":\"pragma journal_mode=WAL\", \"rc\":0}"));

    // The file and its journals are the owner's alone, and the file carries its class.
    EXPECT_EQ(modeOf(db.getPath()), 0600u);
    // A write makes sure that the write-ahead log exists, so that its mode can be checked too.
    EXPECT_TRUE(db.executeSql("CREATE TABLE T (a INTEGER)"));
    EXPECT_EQ(modeOf(db.getPath() + "-wal"), 0600u);
    int recorded = -1;
    // The class is read back from the file itself. It matters beyond this connection, since later
    // opens are judged by the class the file carries.
    ASSERT_TRUE(QJCommonGetFileProtectionClass(db.getPath().c_str(), &recorded));
    EXPECT_EQ(recorded, kPVDataProtectionClassB);
}

// Lookaside buffers cannot be set library-wide once SQLite is in use (rc 21), as when another part of
// the process opened a database before the manager was made: each connection gets them before its first
// use instead, and nothing is logged as an error.
class SqliteInUseTest : public SqliteTest {
protected:
    // The order matters: the other connection is opened and used first, then the capture starts,
    // and then the base fixture makes the manager. A capture started later would miss an error
    // logged while the manager is being made.
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &fOther), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(fOther, "CREATE TABLE T (a INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
        fCapture.emplace();
        SqliteTest::SetUp(); // makes the manager
    }
    // The manager goes first, so the other connection keeps SQLite in use for the whole time the
    // manager exists.
    void TearDown() override {
        SqliteTest::TearDown();
        sqlite3_close(fOther);
    }

    sqlite3* fOther = nullptr;
    // Optional, because the capture has to begin at a chosen point within SetUp and not when the
    // fixture is constructed.
    std::optional<pvtest::LogCapture> fCapture;
};

TEST_F(SqliteInUseTest, LookasideIsSetPerConnectionWithoutAnError) {
    DB db(properties(DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceCache));
    ASSERT_TRUE(db.isOpen());
    EXPECT_TRUE(db.executeSql("CREATE TABLE L (a INTEGER, b TEXT)"));
    EXPECT_FALSE(fCapture->contains("lookaside"));
    // Checks for errors of any wording, where the line above looks just for the word lookaside.
    EXPECT_TRUE(fCapture->records({.minimumType = kPVLogTypeError}).empty());
}

TEST_F(SqliteTest, UnprotectedAndReadOnlyConnectionsSkipTheirPragmas) {
    {
        pvtest::LogCapture capture({}, kPVLogTypeInfo);
        // The block ends this connection before the same file is opened read-only. Connections are
        // shared by path, so one still open would be handed out again and the read-only sequence
        // would not run.
        DB db(properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceConsolidated));
        ASSERT_TRUE(db.isOpen());
        EXPECT_FALSE(capture.contains("pragma secure_delete"));
        EXPECT_TRUE(db.executeSql("CREATE TABLE Kept (a INTEGER)"));
    }
    // The consolidated file, opened read-only through an explicit path.
    const std::string path = DB::getDatabasePath(
        properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceConsolidated));
    pvtest::LogCapture capture({}, kPVLogTypeInfo);
    DB readOnly(properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceConsolidated,
                           true, false, path));
    ASSERT_TRUE(readOnly.isOpen());
    EXPECT_TRUE(capture.contains("pragma cache_size = 5"));
    EXPECT_FALSE(capture.contains("auto_vacuum"));
    EXPECT_FALSE(capture.contains("journal_mode"));
    EXPECT_FALSE(readOnly.getUUID()); // no bookkeeping tables on a read-only database
    EXPECT_TRUE(readOnly.tableExists("Kept"));
}

// The legacy line of an encrypted database's open carries the signature that log's readers match, not the
// compiler's spelling of the method.
TEST_F(SqliteTest, AClassADatabaseOpenIsALegacyErrorUnderItsKnownSignature) {
    // Created before the database, because the line is written during the open.
    QJLegacyLineCapture legacy;
    DB db(properties(DB::kSqlitePropertyProtectionClassA, DB::kSqlitePropertyPersistenceCache));
    EXPECT_EQ(legacy.levelOf("Attempted to open an encrypted database\n"), 0);
    // Comparing with a list of one element also checks that the line was written exactly once.
    EXPECT_EQ(legacy.signaturesOf("Attempted to open an encrypted database"),
              std::vector<std::string>{
                  "int QJSqliteDatabaseManager::openDatabase(QJSqliteDatabase::SqliteProperties, "
                  "const std::string &, sqlite3 *&)"});
}

// ---- protection classes ----

TEST_F(SqliteTest, ClassBDatabaseOpenedWhileLockedAnswers23AndOpensAfterUnlock) {
    auto p = properties(DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceCache);
    { DB created(p); } // the file exists from an earlier unlock
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);

    pvtest::LogCapture capture;
    QJSqliteDatabaseManager::Connection connection;
    // The manager hands the refusal back as SQLITE_AUTH, which is the 23 in the warning checked
    // below. Asking it directly shows the code, which the database object turns into a plain
    // isOpen() of false.
    EXPECT_EQ(QJSqliteDatabaseManager::instance().getConnection(p, connection), SQLITE_AUTH);
    DB db(p);
    EXPECT_FALSE(db.isOpen());
    // The path is known even though the open failed, so the same object can try again later.
    EXPECT_EQ(db.getPath(), storeDirectory() + "cache_encryptedB.db");
    EXPECT_TRUE(capture.contains("{\"msg\":\"#warning Could not open database\", \"path\":\"" + db.getPath() +
                                 "\", \"rc\":23}"));
    // The quotation mark right before Could makes the difference: the expected message begins with
    // #warning, so this matches just the plain error form, which a locked device must not cause.
    EXPECT_FALSE(capture.contains("\"Could not open database\""));

    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    // The object does not reopen by itself after an unlock; its user calls openDatabase() again.
    db.openDatabase();
    EXPECT_TRUE(db.isOpen());
    // The lock changes above left notifications in the queue. They are handled before the fixture
    // goes away.
    pvtest::drain();
}

TEST_F(SqliteTest, ClassCWaitsForTheFirstUnlockAndTheFileClassGoverns) {
    // Locked and not unlocked since boot. Class C needs one unlock after boot, whereas class B is
    // refused whenever the device is locked.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    auto p = properties(DB::kSqlitePropertyProtectionClassC, DB::kSqlitePropertyPersistenceCache);
    DB db(p);
    EXPECT_FALSE(db.isOpen());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    db.openDatabase();
    EXPECT_TRUE(db.isOpen());

    // A class-B file stays class B whatever a later open asks for.
    auto b = properties(DB::kSqlitePropertyProtectionClassB, DB::kSqlitePropertyPersistenceSensorRecorder);
    { DB created(b); }
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    auto asNone = b;
    asNone.protection = DB::kSqlitePropertyProtectionNone;
    // The path is given explicitly because an unprotected request would otherwise compute another
    // file name and never meet the class-B file.
    asNone.path = DB::getDatabasePath(b);
    // The request asks for no protection, yet it fails while the device is locked: the class
    // recorded on the file decides, not the one in the request.
    DB refused(asNone);
    EXPECT_FALSE(refused.isOpen());
    pvtest::drain();
}

// ---- file safety ----

TEST_F(SqliteTest, DatabasesOutsideTheRootOrThroughLinksAreRefused) {
    pvtest::LogCapture capture;
    // The refusal has to come before SQLite sees the path, as an open would create the file. That
    // is why its absence is checked too.
    DB outside(properties(0, DB::kSqlitePropertyPersistenceCache, false, false, "/tmp/qj-outside-root.db"));
    EXPECT_FALSE(outside.isOpen());
    EXPECT_FALSE(exists("/tmp/qj-outside-root.db"));
    EXPECT_TRUE(capture.contains("Refusing a database outside the daemon's root"));
    DB relative(properties(0, DB::kSqlitePropertyPersistenceCache, false, false, "relative.db"));
    EXPECT_FALSE(relative.isOpen());

    // The computed file is a link to a file elsewhere: refused, and the target untouched.
    const std::string target = root.writeFile("target.db", "not touched");
    auto p = properties(DB::kSqlitePropertyProtectionNone, DB::kSqlitePropertyPersistenceCache);
    ASSERT_EQ(symlink(target.c_str(), DB::getDatabasePath(p).c_str()), 0);
    DB linked(p);
    EXPECT_FALSE(linked.isOpen());
    EXPECT_TRUE(capture.contains("Refusing a database reached through a symbolic link"));

    // So is a directory link on the way, and a journal that is a link.
    const std::string real = root.makeDirectory("real");
    ASSERT_EQ(symlink(real.c_str(), root.path("via").c_str()), 0);
    DB throughDirectory(
        properties(0, DB::kSqlitePropertyPersistenceCache, false, false, root.path("via/x.db")));
    EXPECT_FALSE(throughDirectory.isOpen());
    // The database itself is an ordinary path here and just its -wal is a link. SQLite would write
    // its log through that link into the target, so the companions are checked as well.
    const std::string walPath = root.path("real/y.db-wal");
    ASSERT_EQ(symlink(target.c_str(), walPath.c_str()), 0);
    DB linkedJournal(
        properties(0, DB::kSqlitePropertyPersistenceCache, false, false, root.path("real/y.db")));
    EXPECT_FALSE(linkedJournal.isOpen());
    // Read after all the attempts, so it covers the linked file and the linked journal alike.
    std::ifstream in(target);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, "not touched");
}

TEST_F(SqliteTest, AnExistingFileIsMadeTheOwnersAlone) {
    const std::string path = root.makeDirectory("db") + "/wide.db";
    writeFile(path, "");
    // Set explicitly, so the starting mode does not depend on the umask. An empty file is a valid
    // new database to SQLite, so the open succeeds and narrows the mode to 0600.
    chmod(path.c_str(), 0644);
    DB db(properties(0, DB::kSqlitePropertyPersistenceCache, false, false, path));
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(modeOf(path), 0600u);
}

// ---- corruption ----

namespace {
// Global because the flush hook takes no arguments.
std::string gCorruptPath;
// Runs inside the dying process, before it ends: whether what is left at the path is an empty, sound
// database (or nothing), and none of the corrupt bytes remain in its companions.
void reportDeletedDatabase() {
    bool clean = true;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::ifstream in(gCorruptPath + suffix, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Eight x in a row are the mark of the contents written by the test. A missing companion
        // reads as empty and passes.
        clean = clean && bytes.find("xxxxxxxx") == std::string::npos;
    }
    if (exists(gCorruptPath)) {
        sqlite3* db = nullptr;
        sqlite3_stmt* statement = nullptr;
        // The chain stops at the first step that fails, possibly with the statement or the
        // connection still null. Finalizing and closing null does nothing in SQLite, so the two
        // calls below need no check. Opening read-only keeps the check from altering what it
        // inspects.
        clean = clean &&
                sqlite3_open_v2(gCorruptPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master", -1, &statement, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == 0;
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    // Written to stderr, where EXPECT_DEATH looks for it. This is how the dying child process
    // passes its finding to the test.
    fprintf(stderr, "corrupt database deleted: %s\n", clean ? "yes" : "no");
}
} // namespace

// In the second case the checkpoint moves the table into the main file and empties the log, so
// overwriting the main file really destroys it. Releasing the cached pages then forces the INSERT
// to read the bad bytes; with the pages still in memory the corruption could go unseen.
TEST_F(SqliteTest, CorruptDatabaseIsDeletedWithItsCompanionsAndTheProcessEnds) {
    const auto p = properties(DB::kSqlitePropertyProtectionClassC, DB::kSqlitePropertyPersistenceCache);
    // Called inside the death tests, so the hook is set in the child process alone. 8192 bytes of
    // x are two pages of 4096 without a valid SQLite header.
    auto corrupt = [&](std::initializer_list<const char*> suffixes) {
        gCorruptPath = DB::getDatabasePath(p);
        for (const char* suffix : suffixes)
            writeFile(gCorruptPath + suffix, std::string(8192, 'x'));
        PVAssertSetFlushHook(reportDeletedDatabase);
    };
    // Found while opening, through the connection.
    EXPECT_DEATH(
        {
            corrupt({"", "-journal", "-wal", "-shm"});
            DB db(p);
        },
        AllOf(HasSubstr("corrupt database deleted: yes"), HasSubstr("assertion failure in handleSqlError")));
    // Found later, by a statement of an open database whose file went bad underneath.
    EXPECT_DEATH(
        {
            DB db(p);
            db.executeSql("CREATE TABLE T (a INTEGER)");
            sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            corrupt({""});
            sqlite3_db_release_memory(db.getHandle()); // what was cached is read again
            db.executeSql("INSERT INTO T VALUES (1)");
        },
        AllOf(HasSubstr("corrupt database deleted: yes"), HasSubstr("assertion failure in handleSqlError")));
    // Without a connection the files are removed.
    DB::deleteDatabase(nullptr, p.path.empty() ? DB::getDatabasePath(p) : p.path);
    // One byte each is enough, since with a null handle the files are removed without being
    // opened. All four must go: a log left behind could be taken for part of a new database at the
    // same path.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        writeFile(DB::getDatabasePath(p) + suffix, "x");
    DB::deleteDatabase(nullptr, DB::getDatabasePath(p));
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        EXPECT_FALSE(exists(DB::getDatabasePath(p) + suffix)) << suffix;
}

TEST_F(SqliteTest, CorruptionOnAReadOnlyDatabaseIsOnlyLogged) {
    const std::string path = root.writeFile("factory.db", std::string(4096, 'x'));
    pvtest::LogCapture capture;
    // The third argument marks the database as read-only. Corruption then neither deletes the file
    // nor ends the process, so the call returns and the test can go on in its own process.
    DB::handleSqlError(nullptr, path, true, SQLITE_CORRUPT);
    DB::handleSqlError(nullptr, path, false, SQLITE_BUSY); // not corruption: nothing
    EXPECT_TRUE(capture.contains("\"handleSqlError on read-only db\""));
    // One line for both calls, so the busy result logged nothing at all.
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(exists(path));
}

TEST_F(SqliteTest, DeletingThroughTheConnectionEmptiesTheDatabase) {
    DB db(file("reset.db"));
    ASSERT_TRUE(db.executeSql("CREATE TABLE T (a INTEGER)"));
    ASSERT_TRUE(db.executeSql("INSERT INTO T VALUES (1)"));
    // deleteDatabase works on the bare handle, so the caller holds the database's lock around it
    // to keep other users of the connection out.
    db.lock();
    DB::deleteDatabase(db.getHandle(), db.getPath());
    db.unlock();
    // With a connection the database is emptied in place: the file stays and the open handle
    // remains usable, which the query for the table relies on.
    EXPECT_TRUE(exists(db.getPath()));
    EXPECT_FALSE(db.tableExists("T"));
}

// ---- retries ----

TEST_F(SqliteTest, TransientOpenFailuresAreRetriedBoundedWithoutTheManagersMutex) {
    std::vector<double> waits;
    int attempts = 0;
    bool heldDuringWait = false;
    QJSqliteEnvironment environment;
    // Answers in place of the real open, so every attempt fails with the same code.
    environment.openFault = [&](const std::string&) {
        ++attempts;
        return SQLITE_IOERR;
    };
    // Records the wait instead of sleeping, so the retries take no real time. It also notes
    // whether the manager's mutex is held, since a wait under it would block every other user of
    // the manager.
    environment.sleep = [&](double seconds) {
        waits.push_back(seconds);
        heldDuringWait = heldDuringWait || QJSqliteDatabaseManager::instance().isLockedByCurrentThread();
    };
    QJSqliteEnvironment::set(environment);
    QJSqliteDatabaseManager::Connection connection;
    EXPECT_EQ(
        QJSqliteDatabaseManager::instance().getConnection(file("io.db"), file("io.db").path, connection),
        SQLITE_IOERR);
    // The first attempt comes on top of the retries, and there is a wait of 5 s before each retry
    // but none after the last, hence one more attempt than waits.
    EXPECT_EQ(attempts, QJSqliteDatabaseManager::kOpenRetryLimit + 1);
    EXPECT_EQ(waits, std::vector<double>(QJSqliteDatabaseManager::kOpenRetryLimit, 5.0));
    EXPECT_FALSE(heldDuringWait);

    // A failure that is not transient is answered at once; a transient one that clears opens.
    attempts = 0;
    waits.clear();
    // The fault would clear on a second attempt. Getting SQLITE_CANTOPEN back therefore shows that
    // there was no second one.
    environment.openFault = [&](const std::string&) { return ++attempts == 1 ? SQLITE_CANTOPEN : 0; };
    QJSqliteEnvironment::set(environment);
    EXPECT_EQ(
        QJSqliteDatabaseManager::instance().getConnection(file("cant.db"), file("cant.db").path, connection),
        SQLITE_CANTOPEN);
    EXPECT_TRUE(waits.empty());
    attempts = 0;
    // Fails twice and then lets the open through: attempts 1 and 2 each lead to a wait, and
    // attempt 3 opens the database.
    environment.openFault = [&](const std::string&) { return ++attempts <= 2 ? SQLITE_FULL : 0; };
    QJSqliteEnvironment::set(environment);
    DB db(file("full.db"));
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(waits.size(), 2u);
}

// ---- tracing ----

TEST_F(SqliteTest, StatementTraceIsOffUnlessTheDevelopmentSettingIsOn) {
    // With debug messages enabled for the category, a missing trace can only be due to the setting
    // and not to the log level.
    PVLogEnableCategory("com.veltrix.vantaged.Utility", "Database", kPVLogTypeDebug);
    {
        pvtest::LogCapture capture;
        DB db(file("quiet.db"));
        ASSERT_TRUE(db.executeSql("CREATE TABLE T (a INTEGER)"));
        EXPECT_FALSE(capture.contains("sqlite3_profile"));
        EXPECT_FALSE(capture.contains("sqlite3_trace"));
    }
    QJDaemonSettings::instance()->set("_SqliteTrace", true);
    {
        pvtest::LogCapture capture;
        // Another file, so that a new connection is opened with the setting already on.
        DB db(file("traced.db"));
        ASSERT_TRUE(db.executeSql("CREATE TABLE T (a INTEGER)"));
        EXPECT_TRUE(capture.contains("\"sqlite3_trace\""));
        EXPECT_TRUE(capture.contains("\"sqlite3_profile\""));
        EXPECT_FALSE(capture.contains("CREATE TABLE T")); // the query stays private
    }
    // The category level applies to the whole process and would carry over into later tests.
    PVLogEnableCategory("com.veltrix.vantaged.Utility", "Database", kPVLogTypeDefault);
}

// ---- diagnostics ----

TEST_F(SqliteTest, DiagnosticsDumpListsTheOwnedStatements) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    // Held by pointer so that the test can destroy the database before the second dump request.
    auto db = std::make_unique<DB>(file("dump.db"));
    ASSERT_TRUE(db->executeSql("CREATE TABLE T (a INTEGER)"));
    // The handle stays alive during the dump, so the statement is in use when the counters are
    // read.
    QJSqliteCachedStatement cached = db->getStatement("SELECT a FROM T ORDER BY a");
    ASSERT_TRUE(cached.isValid());
    // The counters are logged on the posting thread, before post returns: the dump request is answered
    // only once they are in the legacy log.
    PVNotify::post("com.veltrix.vantaged.DumpDiagnostics");
    // The query and the file are private in the log.
    EXPECT_EQ(capture.count("Query: <private>, full table scans: 0, sorts: 0, File: <private>"), 1u);
    // A dump arriving after the database went finds nothing to do.
    db.reset();
    capture.clear();
    PVNotify::post("com.veltrix.vantaged.DumpDiagnostics");
    pvtest::drain();
    EXPECT_FALSE(capture.contains("Query:"));
}

}  // namespace qj_sqlite_database_tests
