/*
 * Answers a key with a text by way of one table loader, which reads the language list, lists the
 * bundle's localizations, ranks them and parses the table of the first. The daemon's own table is
 * loaded at construction and again on a language change, then kept in fStrings for lookups. A
 * client bundle's table is loaded afresh for each lookup and never kept. Any step that fails ends
 * in a null table and a log line, not an exception of its own. The methods call each other while
 * holding fMutex, so it has to stay recursive.
 */
#include "Daemon/Core/Localization/QJLocalization.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace {

constexpr const char* kGlobalDomain = ".GlobalPreferences";
constexpr const char* kLanguagesKey = "VeltrixLanguages";
constexpr const char* kLocalizationSuffix = ".lproj";
constexpr const char* kDevelopmentLocalization = "en";

// "en-GB" and "en_GB" both have the language "en".
std::string languageOf(const std::string& tag) {
    // Without a separator find_first_of gives npos and the whole tag is kept: "fr" stays "fr",
    // "zh-Hant-TW" becomes "zh".
    return tag.substr(0, tag.find_first_of("-_"));
}

// Works on its own copy, for comparison only. Case is left alone, so "en-gb" does not equal
// "en-GB".
std::string normalized(std::string tag) {
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

} // namespace

// The daemon's table ships with its other data files, in place of a framework bundle of its own.
QJLocalization& QJLocalization::instance() {
    static QJLocalization* localization = new QJLocalization(PVResources::path("Localization"));
    return *localization;
}

QJLocalization::QJLocalization(const std::string& bundlePath) : fBundle(PVBundle::create(bundlePath)) {
    loadStrings();
    // Delivered as soon as it is posted, on a queue of its own (not a silo of the daemon).
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.vantaged.QJLocalization");
    // The callback holds a bare this, so the destructor has to cancel the token. The queue is
    // static: all instances share it, and their reloads run one after another.
    fLanguageToken = PVNotify::observe(kLanguageChangedNotification, queue,
                                       [this](PVNotifyToken) { onLanguageChanged(); });
}

QJLocalization::~QJLocalization() {
    // Called without fMutex held, since a reload that is still running needs that mutex to finish.
    PVNotify::cancel(fLanguageToken); // no delivery starts after this, and none is running
}

PVStringRef QJLocalization::copyString(const PVStringRef& key) {
    MutexLock lock(fMutex);
    // A missing table, a null key and an unknown key all end in the same fault and a null answer.
    PVStringRef value = fStrings && key ? fStrings->valueForKeyAs<PVString>(key->str()) : nullptr;
    if (!value)
        QJ_LEGACY_FAULT("no corresponding string for %{public}s", key ? key->c_str() : "(null)");
    return value;
}

void QJLocalization::loadStrings() {
    MutexLock lock(fMutex);
    if (!fBundle)
        return;
    // The result replaces the old table even when it is null, so after a failed reload lookups
    // find nothing instead of texts in the previous language.
    fStrings = copyStringsDictionaryForBundle(fBundle, "vantaged");
}

void QJLocalization::onLanguageChanged() {
    QJ_LEGACY_DEBUG("language changed - refreshing");
    MutexLock lock(fMutex);
    // Has to come before loadStrings, which picks the language from these preferences. The lock
    // spans both, so a lookup sees the old table or the new one.
    PVPreferences::synchronize(kGlobalDomain, "mobile");
    loadStrings();
}

std::vector<std::string> QJLocalization::bundleLocalizations(const PVBundle& bundle) {
    std::vector<std::string> found;
    DIR* directory = opendir(bundle.path().c_str());
    if (!directory)
        return found;
    const size_t suffix = std::char_traits<char>::length(kLocalizationSuffix);
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        // The size test keeps the subtraction from wrapping and rejects a bare ".lproj", which
        // would give an empty name. For "en.lproj", 8 characters less 6 leaves "en".
        if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kLocalizationSuffix) != 0)
            continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a directory is not counted.
        if (lstat((bundle.path() + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            found.push_back(name.substr(0, name.size() - suffix));
    }
    closedir(directory);
    // readdir promises no order. Sorting makes the choice repeatable when two names match equally,
    // such as "en-GB" and "en_GB".
    std::sort(found.begin(), found.end());
    return found;
}

// For each preferred language, best first: the localization of that exact tag, then one of its language.
// When none matches, the bundle's English one, the development language of the daemon's table and of the
// apps' own texts, as the platform's matcher falls back to a bundle's development region: a user whose
// languages the daemon does not ship sees English prompts, not prompts without texts.
std::vector<std::string> QJLocalization::preferredLocalizations(const std::vector<std::string>& localizations,
                                                                const std::vector<std::string>& languages) {
    std::vector<std::string> result;
    // Keeps the first, best position of a localization that matches more than once.
    auto add = [&](const std::string& localization) {
        if (std::find(result.begin(), result.end(), localization) == result.end())
            result.push_back(localization);
    };
    for (const std::string& language : languages) {
        for (const std::string& localization : localizations)
            if (normalized(localization) == normalized(language))
                add(localization);
        // Only the preferred tag is cut to its language: "fr-CA" finds "fr" but not "fr-FR".
        for (const std::string& localization : localizations)
            if (normalized(localization) == languageOf(language))
                add(localization);
    }
    // Applies only when nothing matched, so English is not appended after a real match. The name
    // must be exactly "en".
    if (result.empty() && std::find(localizations.begin(), localizations.end(), kDevelopmentLocalization) !=
                              localizations.end())
        result.push_back(kDevelopmentLocalization);
    return result;
}

PVDictionaryRef QJLocalization::copyStringsDictionaryForBundle(const PVBundleRef& bundle,
                                                               const std::string& table) {
    if (!bundle)
        return nullptr;
    MutexLock lock(fMutex);
    std::vector<std::string> languages;
    // The cast also gives null for a value that is not an array, which is then treated like a
    // missing list. Items that are not strings are skipped.
    auto list = PVCast<PVArray>(PVPreferences::copyAppValue(kLanguagesKey, kGlobalDomain, "mobile"));
    if (list)
        for (const auto& item : *list)
            if (auto language = PVCast<PVString>(item))
                languages.push_back(language->str());
    // An empty array does not come here: languages stays empty without a fault, and
    // preferredLocalizations falls back to English by itself.
    if (!list) {
        QJ_LEGACY_FAULT("could not get veltrix languages array, assuming english");
        languages = {"en"};
    }
    std::vector<std::string> localizations = bundleLocalizations(*bundle);
    if (localizations.empty()) {
        QJ_LEGACY_DEFAULT("#Warning could not get localizations array from bundle");
        return nullptr;
    }
    std::vector<std::string> preferred = preferredLocalizations(localizations, languages);
    if (preferred.empty()) {
        QJ_LEGACY_DEFAULT("#Warning no localizations for preferred languages");
        return nullptr;
    }
    // Only the first match is tried. If its directory lacks the table, the answer is null, even
    // when the next localization has one.
    const std::string& best = preferred.front();
    QJ_LEGACY_DEBUG("getting '%s' localized strings for '%s'", best.c_str(), bundle->path().c_str());
    // Uses the directory's name as found on disk, not the normalized tag, so an "en_GB.lproj" can
    // be opened.
    const std::string resource = bundle->path() + "/" + best + kLocalizationSuffix + "/" + table + ".strings";
    struct stat st {};
    if (lstat(resource.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        QJ_LEGACY_DEFAULT("#Warning could not get resource URL for %s", best.c_str());
        return nullptr;
    }
    PVError error;
    PVDataRef data = PVDataCreateWithContentsOfFile(resource, kMaxStringsFileBytes, &error);
    if (!data) {
        QJ_LEGACY_FAULT("could not create input stream for %{public}s", best.c_str());
        return nullptr;
    }
    PVPropertyListLimits limits;
    limits.maxBytes = kMaxStringsFileBytes;
    // A property list that parses but whose root is not a dictionary is refused here too.
    auto strings = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, nullptr, &error, limits));
    if (!strings) {
        QJ_LEGACY_FAULT("could not deserialize data from URL for %{public}s, error, %{public}s", best.c_str(),
                        error.description.c_str());
        return nullptr;
    }
    return strings;
}

PVStringRef QJLocalization::copyStringFromBundle(const PVBundleRef& bundle, const PVStringRef& key) {
    if (!bundle || !key)
        return nullptr;
    // Reading anew each time means that a table added to the bundle later is found by the next
    // call.
    PVDictionaryRef table = copyStringsDictionaryForBundle(bundle, "InfoPlist");
    // A table that merely lacks the key falls through without a warning; only a missing table is
    // logged.
    if (table) {
        if (auto value = table->valueForKeyAs<PVString>(key->str()))
            return value;
    } else {
        QJ_LEGACY_DEFAULT("#Warning issue retrieving localized strings for bundle '%s'",
                          bundle->path().c_str());
    }
    // The Info dictionary's value is the unlocalized fallback. A missing key gives a quiet null, a
    // value of another type a fault and null.
    PVTypeRef value = bundle->valueForInfoDictionaryKey(key->str());
    if (!value)
        return nullptr;
    if (auto text = PVCast<PVString>(value))
        return text;
    QJ_LEGACY_FAULT("key %{public}s does not contain a string value", key->c_str());
    return nullptr;
}
