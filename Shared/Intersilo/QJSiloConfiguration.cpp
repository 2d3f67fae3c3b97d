/*
 * Flattens the cohort settings into one map from silo identifier to cohort.
 * QJSiloConfigurationFromSettings drops outdated settings and collects what is left into a
 * configuration; QJSiloBuildNameToCohortMap then writes its three sources into one map in turn, so
 * the order of the blocks there decides which entry survives. A cohort file is opened only in that
 * second step, and one that cannot be read leaves the result to the other two sources.
 */
#include "Shared/Intersilo/QJSiloConfiguration.h"

#include "Shared/Intersilo/QJSiloSettings.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"

namespace {
constexpr const char* kVersionKey = "QJSilo.Version";
constexpr const char* kFileKey = "QJSilo.CohortToNameMapFile";
constexpr const char* kCohortToNameKey = "QJSilo.CohortToNameMap";
constexpr const char* kNameToCohortKey = "QJSilo.NameToCohortMap";

// A cohort map lists a few dozen silos; anything much larger is not one.
constexpr size_t kMaxCohortFileSize = 4 * 1024 * 1024;

// Adds one entry per word, overwriting what the map already holds for it: "a  b\n" with cohort "X"
// maps both a and b to X. Text that is empty or all white space adds nothing.
void splitWords(const std::string& text, const std::string& cohort,
                QJSiloConfiguration::StringDictionary& map) {
    const char* kSpace = " \t\n\r\v\f";
    size_t pos = text.find_first_not_of(kSpace);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(kSpace, pos);
        map[text.substr(pos, end == std::string::npos ? std::string::npos : end - pos)] = cohort;
        pos = end == std::string::npos ? end : text.find_first_not_of(kSpace, end);
    }
}
} // namespace

bool QJSiloReadCohortToNameMapFile(const std::string& path,
                                   std::map<std::string, std::vector<std::string>>& cohorts) {
    PVDataRef data = PVDataCreateWithContentsOfFile(path, kMaxCohortFileSize);
    if (!data)
        return false;
    auto root = PVCast<PVDictionary>(PVPropertyListCreateWithData(data));
    if (!root)
        return false;
    for (const auto& [cohort, value] : *root) {
        auto names = PVCast<PVArray>(value);
        if (!names)
            continue;
        // Appends to a list already there, so a caller that wants this file's content alone passes
        // an empty map.
        auto& list = cohorts[cohort];
        for (const auto& element : *names)
            if (auto name = PVCast<PVString>(element))
                list.push_back(name->str());
    }
    return true;
}

QJSiloConfiguration::StringDictionary QJSiloBuildNameToCohortMap(const QJSiloConfiguration& configuration) {
    QJSiloConfiguration::StringDictionary map;
    if (configuration.cohortToNameMapFile) {
        std::map<std::string, std::vector<std::string>> cohorts;
        if (QJSiloReadCohortToNameMapFile(*configuration.cohortToNameMapFile, cohorts)) {
            // The map yields cohorts in ascending order, so an identifier listed under both "A"
            // and "B" ends up in "B".
            for (const auto& [cohort, names] : cohorts)
                for (const auto& name : names)
                    map[name] = cohort;
        }
    }
    if (configuration.cohortToNameMap) {
        for (const auto& [cohort, names] : *configuration.cohortToNameMap)
            splitWords(names, cohort, map);
    }
    if (configuration.nameToCohortMap) {
        for (const auto& [name, cohort] : *configuration.nameToCohortMap)
            map[name] = cohort;
    }
    return map;
}

QJSiloConfiguration QJSiloConfigurationFromSettings(QJSiloSettings& settings) {
    uint64_t version = 0;
    if (!settings.getUnsigned(kVersionKey, version) || version < kQJSiloConfigurationVersion) {
        settings.remove(kFileKey);
        settings.remove(kCohortToNameKey);
        settings.remove(kNameToCohortKey);
    }
    // Stored after the removals: were it stored first and the process ended in between, the
    // outdated settings would pass as current at the next start.
    settings.setUnsigned(kVersionKey, kQJSiloConfigurationVersion);

    QJSiloConfiguration configuration;
    std::string file;
    if (settings.getString(kFileKey, file))
        configuration.cohortToNameMapFile = file;
    QJSiloConfiguration::StringDictionary dictionary;
    if (settings.getDictionary(kCohortToNameKey, dictionary) && !dictionary.empty())
        configuration.cohortToNameMap = dictionary;
    dictionary.clear();
    if (settings.getDictionary(kNameToCohortKey, dictionary) && !dictionary.empty())
        configuration.nameToCohortMap = dictionary;
    return configuration;
}
