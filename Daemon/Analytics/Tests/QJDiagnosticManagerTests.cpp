// The diagnostic file manager over a real socket: entitled and unentitled tools, the copies into the dated
// folder with one failing, files outside the cache directory (a sibling, "..", a symbolic link), and the
// registry itself.
#include "Daemon/Analytics/QJDiagnosticManager.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Answer {
    std::vector<std::string> destinations;
    std::optional<std::string> error;
};

// A collection tool: one connection to the service and its copy request. The reply, or the service's
// tearing the connection down, crosses a real socket: copy() waits for one of them with a deadline.
class Tool {
public:
    Tool() {
        fQueue->sync([this] {
            fConnection = new QJConnection(QJDiagnosticManager::kServiceName, fQueue);
            fConnection->setDisconnectionHandler([state = fState] {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->closed = true;
            });
            fConnection->start();
        });
    }
    ~Tool() {
        fQueue->sync([this] { fConnection->deferredDelete(); });
        pvtest::drain();
    }
    // The reply; none when the service refused the tool.
    std::optional<Answer> copy() {
        fQueue->sync([&] {
            fConnection->sendMessage(std::make_shared<QJConnectionMessage>(QJDiagnosticManager::kCopyMessage,
                                                                           PVDictionary::create({})),
                                     [state = fState](const QJConnectionMessageRef& reply) {
                                         auto d = reply ? PVCast<PVDictionary>(reply->getObject()) : nullptr;
                                         std::lock_guard<std::mutex> lock(state->mutex);
                                         state->replied = true;
                                         if (!d)
                                             return;
                                         Answer a;
                                         if (auto list = d->valueForKeyAs<PVArray>("destinations"))
                                             for (size_t i = 0; i < list->count(); ++i)
                                                 if (auto s = PVCast<PVString>(list->valueAt(i)))
                                                     a.destinations.push_back(s->str());
                                         if (auto e = d->valueForKeyAs<PVString>("error"))
                                             a.error = e->str();
                                         state->answer = a;
                                     });
        });
        EXPECT_TRUE(pvtest::waitUntil([&] {
            std::lock_guard<std::mutex> lock(fState->mutex);
            return fState->replied || fState->closed;
        }));
        std::lock_guard<std::mutex> lock(fState->mutex);
        return fState->answer;
    }

private:
    struct State {
        std::mutex mutex;
        bool replied = false, closed = false;
        std::optional<Answer> answer;
    };
    std::shared_ptr<State> fState = std::make_shared<State>();
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("diagnostic.tool");
    QJConnection* fConnection = nullptr;
};

class DiagnosticManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fManager->setSilo(fSilo);
        fManager->setVendor(QJServiceVendor::create());
        fManager->setValid(true);
        fSilo->sync([&] { fManager->beginService(); });
        fCache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
        std::filesystem::create_directories(fCache);
    }
    void TearDown() override {
        fSilo->sync([&] { fManager->endService(); });
        pvtest::drain();
    }
    void entitle(const char* value) {
        pvtest::writeEntitlementPolicy(root,
                                       std::string("<key>com.veltrix.vantaged.diagnostic</key>") + value);
    }
    std::string cacheFile(const std::string& name, const std::string& text) {
        const std::string path = fCache + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    void registerFile(const std::string& path) {
        fSilo->sync([&] { fManager->registerFileForCollection(path); });
    }
    std::string datedFolder() const {
        return QJDiagnosticManager::pathForDate(PVAbsoluteTimeGetCurrent(),
                                                QJDiagnosticManager::crashLogDirectory());
    }

    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("test.diagnostic");
    std::shared_ptr<QJDiagnosticManager> fManager = std::make_shared<QJDiagnosticManager>();
    std::string fCache; // ends with "/"
};

TEST_F(DiagnosticManagerTest, OnlyAToolWithABooleanTrueIsServed) {
    ASSERT_TRUE(fManager->isListening());
    entitle("<string>true</string>");
    {
        Tool tool;
        EXPECT_FALSE(tool.copy());
        EXPECT_TRUE(log.contains("#diagnosticManager missing entitlement"));
    }
    entitle("<true/>");
    Tool tool;
    const auto answer = tool.copy();
    ASSERT_TRUE(answer);
    // No files: an empty list, no error and the dated folder, 0700.
    EXPECT_TRUE(answer->destinations.empty());
    EXPECT_FALSE(answer->error);
    struct stat info {};
    ASSERT_EQ(::stat(datedFolder().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DiagnosticManagerTest, TheFileThatFailsIsLeftOutAndItsErrorReported) {
    entitle("<true/>");
    const std::string first = cacheFile("a.log", "first");
    const std::string missing = fCache + "b.log"; // registered, never written: its copy fails
    const std::string third = cacheFile("c.log", "third");
    for (const auto& path : {first, missing, third})
        registerFile(path);
    Tool tool;
    const auto answer = tool.copy();
    ASSERT_TRUE(answer);
    const std::string folder = datedFolder();
    EXPECT_EQ(answer->destinations, (std::vector<std::string>{folder + "/a.log", folder + "/c.log"}));
    ASSERT_TRUE(answer->error);
    EXPECT_NE(answer->error->find("b.log"), std::string::npos);
    EXPECT_EQ(pvtest::readFile(folder + "/c.log"), "third");
    struct stat info {};
    ASSERT_EQ(::stat((folder + "/a.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("Failed to copy diagnostic file"));
}

// Two files of one name from different folders land on one destination: the later copy must fail rather
// than overwrite the earlier and be listed twice.
TEST_F(DiagnosticManagerTest, ASecondFileOfTheSameNameIsNotCopiedOverTheFirst) {
    entitle("<true/>");
    const std::string first = cacheFile("a/same.log", "first");
    const std::string second = cacheFile("b/same.log", "second");
    registerFile(first);
    registerFile(second);
    Tool tool;
    const auto answer = tool.copy();
    ASSERT_TRUE(answer);
    const std::string folder = datedFolder();
    ASSERT_EQ(answer->destinations, (std::vector<std::string>{folder + "/same.log"}));
    EXPECT_EQ(pvtest::readFile(folder + "/same.log"), "first");
    ASSERT_TRUE(answer->error);
    EXPECT_NE(answer->error->find(second), std::string::npos);
}

TEST_F(DiagnosticManagerTest, FilesOutsideTheCacheDirectoryAreRefused) {
    const std::string inside = cacheFile("kept.log", "kept");
    const std::string outsideDir = root.path("var/elsewhere");
    std::filesystem::create_directories(outsideDir);
    const std::string outside = outsideDir + "/secret.log";
    FILE* f = fopen(outside.c_str(), "w");
    fputs("secret", f);
    fclose(f);
    const std::string sibling = fCache.substr(0, fCache.size() - 1) + "-sibling/x.log";
    const std::string dotted = fCache + "../../elsewhere/secret.log";
    const std::string linked = fCache + "link.log";
    ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
    const std::string linkedDir = fCache + "dir";
    ASSERT_EQ(::symlink(outsideDir.c_str(), linkedDir.c_str()), 0);
    struct Case {
        std::string path;
        bool copied;
    };
    const Case cases[] = {{inside, true},   {outside, false},
                          {sibling, false}, {dotted, false},
                          {linked, false},  {linkedDir + "/secret.log", false},
                          {fCache, false},  {"relative/kept.log", false}};
    for (const auto& c : cases)
        EXPECT_EQ(QJDiagnosticManager::shouldCopyItem(c.path, "/dev/null"), c.copied) << c.path;
    EXPECT_TRUE(log.contains("Trying to move a file that is not in our cache directory"));

    entitle("<true/>");
    registerFile(outside);
    registerFile(linked);
    registerFile(inside);
    Tool tool;
    const auto answer = tool.copy();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->destinations, (std::vector<std::string>{datedFolder() + "/kept.log"}));
    EXPECT_TRUE(answer->error);
}

TEST_F(DiagnosticManagerTest, TheRegistryKeepsOneEntryPerFile) {
    registerFile("/a");
    registerFile("/a");
    registerFile("");
    fSilo->sync([&] { fManager->unregisterFileForCollection("/b"); });
    fSilo->sync([&] { EXPECT_EQ(fManager->registeredFiles(), (std::set<std::string>{"/a"})); });
    fSilo->sync([&] { fManager->unregisterFileForCollection("/a"); });
    fSilo->sync([&] { EXPECT_TRUE(fManager->registeredFiles().empty()); });
    EXPECT_TRUE(log.contains("Add file to #diagnosticManager: /a"));
    EXPECT_TRUE(log.contains("#diagnosticManager refusing to register a null file URL"));
}

TEST(DiagnosticManagerPathTest, TheDatedFolderIsOneComponentMore) {
    const std::string path = QJDiagnosticManager::pathForDate(0, "/base");
    ASSERT_EQ(path.size(), std::string("/base/2001-01-01_00-00-00").size());
    EXPECT_EQ(path.rfind("/base/", 0), 0u);
    EXPECT_EQ(path[10], '-');
    EXPECT_EQ(path[16], '_');
}

} // namespace
