#pragma once
// Installing apps for tests: writes a bundle with its Info.plist below the temporary root's
// "Applications" folder (or anywhere), with the modes the registry trusts (0755 directories, 0644 files).
#include "Platform/Testing/PVTemporaryRoot.h"

#include <map>
#include <string>
#include <sys/stat.h>

namespace pvtest {

// Info.plist text of string keys, plus an optional raw XML fragment (for nested dictionaries).
inline std::string infoPlist(const std::map<std::string, std::string>& strings, const std::string& raw = "") {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    for (const auto& [key, value] : strings)
        text += "<key>" + key + "</key><string>" + value + "</string>";
    return text + raw + "</dict></plist>\n";
}

// Writes <relativeBundle>/Info.plist below the root and returns the bundle's full path.
inline std::string installBundle(const TemporaryRoot& root, const std::string& relativeBundle,
                                 const std::map<std::string, std::string>& strings,
                                 const std::string& raw = "") {
    std::string info = root.writeFile(relativeBundle + "/Info.plist", infoPlist(strings, raw));
    chmod(info.c_str(), 0644);
    std::string bundle = root.path(relativeBundle);
    chmod(bundle.c_str(), 0755);
    return bundle;
}

// An application "Applications/<name>.app" with identifier and executable <name>.
inline std::string installApp(const TemporaryRoot& root, const std::string& name,
                              const std::string& identifier, std::map<std::string, std::string> extra = {}) {
    extra["PVBundleIdentifier"] = identifier;
    extra.emplace("PVBundleExecutable", name);
    return installBundle(root, "Applications/" + name + ".app", extra);
}

// An extension "<app>.app/PlugIns/<name>.appex" of an installed app.
inline std::string installPlugIn(const TemporaryRoot& root, const std::string& app, const std::string& name,
                                 const std::string& identifier, const std::string& extensionPoint) {
    return installBundle(root, "Applications/" + app + ".app/PlugIns/" + name + ".appex",
                         {{"PVBundleIdentifier", identifier}, {"PVBundleExecutable", name}},
                         "<key>PVExtension</key><dict><key>PVExtensionPointIdentifier</key><string>" +
                             extensionPoint + "</string></dict>");
}

} // namespace pvtest
