#include "Daemon/Core/ClientManagement/QJClientKey.h"

#include <gtest/gtest.h>

using Name = QJClientManager_Type::Name;

TEST(QJClientNameTest, KeysReadBackToTheSameKey) {
    for (const Name& name :
         {Name::fromBundleIdentifier("com.example.app"), Name::fromBundlePath("/L/B.bundle"),
          Name::fromExecutablePath("/usr/bin/tool"), Name()}) {
        const std::string key = QJClientKey::keyString(name);
        EXPECT_EQ(Name::fromKey(key).key(), key) << key;
    }
    EXPECT_EQ(Name().key(), "com.veltrix.vantaged.executable-");
    EXPECT_EQ(Name::fromKey("com.veltrix.vantaged.bundle-/x").bundlePath, "/x");
    EXPECT_EQ(Name::fromKey("x.com.veltrix.vantaged.bundle-/x").bundleIdentifier,
              "x.com.veltrix.vantaged.bundle-/x");
    EXPECT_FALSE(Name::isBundleIdentifierKey("com.veltrix.vantaged.executable-/bin/a"));
}

TEST(QJClientNameTest, DisplayNamesAndIdentifiersTakeTheFirstKnownField) {
    Name plugin = Name::fromBundleIdentifier("com.example.app");
    plugin.pluginIdentifier = "com.example.app.watch";
    EXPECT_EQ(plugin.displayName(), "com.example.app(com.example.app.watch)");
    Name both = Name::fromBundlePath("/L/B.bundle");
    both.executablePath = "/bin/b";
    EXPECT_EQ(both.displayName(), "/L/B.bundle");
    EXPECT_EQ(both.clientIdentifier(), "/L/B.bundle");
    Name lazy = Name::fromExecutablePath("/bin/c");
    lazy.needsResolution = true;
    EXPECT_EQ(lazy.clientIdentifier(), "/bin/c");
    EXPECT_TRUE(lazy.resolved);
    EXPECT_EQ(Name().clientIdentifier(), "");
}
