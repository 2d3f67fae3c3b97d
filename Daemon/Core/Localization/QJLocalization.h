#pragma once
// QJLocalization: the texts the daemon shows to the user (authorization prompts and notices) in the
// user's preferred language. It reads the daemon's string table ("vantaged") from the bundle it ships in
// Resources/Localization once, keeps it, and reloads it when the system announces a language change
// ("com.veltrix.language.changed"); it also looks up single localized values in client applications'
// bundles (their "InfoPlist" tables, then their Info dictionaries).
//
// A bundle's localizations are its "<name>.lproj" directories; a table is "<name>.lproj/<table>.strings",
// a property list (XML or binary) of key to text. The preferred languages are "VeltrixLanguages" of the
// global preferences (".GlobalPreferences", user "mobile"), "en" when missing.
//
// Lookups run on the callers' silos, the reload on the notification's queue; the recursive mutex
// "QJLocalization" serializes them, and lookups answer immutable strings that a reload cannot invalidate.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Core/PVBundle.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Notify/PVNotify.h"

#include <string>
#include <vector>

class QJLocalization {
public:
    static constexpr const char* kLanguageChangedNotification = "com.veltrix.language.changed";
    // Strings files larger than this are not read.
    static constexpr size_t kMaxStringsFileBytes = size_t(1) << 20;

    // Made once over the daemon's own table (Resources/Localization) and never destroyed.
    static QJLocalization& instance();
    // Over the bundle at bundlePath (none when it is not a directory); tests and tools make their own.
    explicit QJLocalization(const std::string& bundlePath);
    ~QJLocalization();
    QJLocalization(const QJLocalization&) = delete;
    QJLocalization& operator=(const QJLocalization&) = delete;

    // The daemon's text for key, or null (with a fault) when there is none.
    PVStringRef copyString(const PVStringRef& key);
    // The client bundle's localized value for key, from its "InfoPlist" table or its Info dictionary.
    PVStringRef copyStringFromBundle(const PVBundleRef& bundle, const PVStringRef& key);
    // The bundle's table in the best of the preferred languages, or null.
    PVDictionaryRef copyStringsDictionaryForBundle(const PVBundleRef& bundle, const std::string& table);
    void loadStrings();
    void onLanguageChanged();

    // The bundle's localizations (sorted), and those matching the preferred languages, best first.
    static std::vector<std::string> bundleLocalizations(const PVBundle& bundle);
    static std::vector<std::string> preferredLocalizations(const std::vector<std::string>& localizations,
                                                           const std::vector<std::string>& languages);

private:
    BasicMutex fMutex{"QJLocalization", true, true};
    PVBundleRef fBundle;
    PVDictionaryRef fStrings;
    PVNotifyToken fLanguageToken = kPVNotifyTokenNone;
};
