#include "Daemon/Core/Utilities/QJLegacyFileManager.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

class QJLegacyFileManagerTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
};

TEST_F(QJLegacyFileManagerTest, MkdirIfPossible) {
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    const std::string file = root.writeFile("plain", "x");
    EXPECT_FALSE(QJLegacyFileManager::mkdirIfPossible(file));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(QJLegacyFileManager::mkdirIfPossible(root.path()));
    EXPECT_TRUE(QJLegacyFileManager::mkdirIfPossible(root.path("x/y/z")));
    EXPECT_TRUE(std::filesystem::is_directory(root.path("x/y/z")));
    EXPECT_FALSE(QJLegacyFileManager::mkdirIfPossible(file + "/below"));
    EXPECT_TRUE(log.contains("Unable to create directory at path: " + file + "/below, error, "));
}

TEST_F(QJLegacyFileManagerTest, ListFilesWithExtension) {
    for (const char* name :
         {"f_2019-01-10.msl", "b.msl", "a.MSL", "c.msl.gz", ".hidden.msl", "f_2019-01-02.msl", "msl"})
        root.writeFile(std::string("logs/") + name, "");
    const std::string dir = root.path("logs");
    const std::vector<std::string> expected = {dir + "/a.MSL", dir + "/b.msl", dir + "/f_2019-01-02.msl",
                                               dir + "/f_2019-01-10.msl"};
    EXPECT_EQ(QJLegacyFileManager::listFilesWithExt(dir, "msl"), expected);

    pvtest::LogCapture log({}, kPVLogTypeInfo);
    EXPECT_TRUE(QJLegacyFileManager::listFilesWithExt(root.path("none"), "msl").empty());
    EXPECT_TRUE(log.contains("Unable to list files at path: " + root.path("none") + ", error, "));
}

TEST_F(QJLegacyFileManagerTest, DeleteFile) {
    root.writeFile("tree/a/b", "x");
    QJLegacyFileManager::deleteFile(root.path("tree"));
    EXPECT_FALSE(std::filesystem::exists(root.path("tree")));
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    QJLegacyFileManager::deleteFile(root.path("tree"));
    EXPECT_TRUE(log.contains("Unable to delete file " + root.path("tree") + ", error, "));
}

TEST_F(QJLegacyFileManagerTest, DirectoryWalkIsNewestFirstAndStops) {
    for (const char* name : {"b", "a", ".c", "c"})
        root.writeFile(std::string("walk/") + name, "");
    std::vector<std::string> seen;
    QJDirectoryForEachEntry(root.path("walk").c_str(), [&](const char* name) {
        seen.push_back(name);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "b", "a", ".c"}));

    seen.clear();
    QJDirectoryForEachEntry(root.path("walk").c_str(), [&](const char* name) {
        seen.push_back(name);
        return std::string(name) != "b";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "b"}));

    int calls = 0;
    QJDirectoryForEachEntry(root.path("missing").c_str(), [&](const char*) { return ++calls, true; });
    QJDirectoryForEachEntry(nullptr, [&](const char*) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
}

TEST_F(QJLegacyFileManagerTest, ForwardWalkIsTheSameListingFrontToBack) {
    for (const char* name : {"c", "a", "b"})
        root.writeFile(std::string("walk/") + name, "");
    root.writeFile("empty/.keep", "");
    std::filesystem::remove(root.path("empty/.keep"));
    struct Case {
        std::string directory;
        bool stopAtFirst;
        std::vector<std::string> seen;
    };
    for (const Case& c : {Case{"walk", false, {"a", "b", "c"}}, Case{"walk", true, {"a"}},
                          Case{"empty", false, {}}, Case{"missing", false, {}}}) {
        std::vector<std::string> seen;
        QJDirectoryForEachEntryForward(root.path(c.directory).c_str(), [&](const char* name) {
            seen.push_back(name);
            return !c.stopAtFirst;
        });
        EXPECT_EQ(seen, c.seen) << c.directory;
    }
}

} // namespace
