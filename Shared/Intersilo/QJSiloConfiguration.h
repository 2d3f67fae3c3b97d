#pragma once
// The silo cohort configuration: which silos share a workloop thread. Built once by the daemon core, on
// the main thread, before any service silo exists (QJSilo::setGlobalConfiguration).
#include <map>
#include <optional>
#include <string>
#include <vector>

class QJSiloSettings;

struct QJSiloConfiguration {
    using StringDictionary = std::map<std::string, std::string>;

    // "CohortToNameMapFile": path of a property-list file {cohort: [silo identifier, ...]}.
    std::optional<std::string> cohortToNameMapFile;
    // "CohortToNameMap": cohort -> silo identifiers separated by white space or line breaks.
    std::optional<StringDictionary> cohortToNameMap;
    // "NameToCohortMap": silo identifier -> cohort.
    std::optional<StringDictionary> nameToCohortMap;

    bool operator==(const QJSiloConfiguration&) const = default;
};

// The current version of the cohort settings; older stored settings are discarded.
constexpr uint64_t kQJSiloConfigurationVersion = 1;

// Reads the configuration from the daemon settings ("QJSilo.Version", "QJSilo.CohortToNameMapFile",
// "QJSilo.CohortToNameMap", "QJSilo.NameToCohortMap"). A missing or older version removes the three cohort
// settings first; the version is then stored as current. Empty dictionaries contribute nothing.
QJSiloConfiguration QJSiloConfigurationFromSettings(QJSiloSettings& settings);

// Merges the three sources into one name-to-cohort map: the file first, then "CohortToNameMap", then
// "NameToCohortMap", a later source winning for the same identifier.
QJSiloConfiguration::StringDictionary QJSiloBuildNameToCohortMap(const QJSiloConfiguration& configuration);

// Reads a cohort-map property list (XML or binary, at most 4 MiB, not through a symbolic link) whose top
// level is a dictionary from cohort name to an array of silo identifiers. Returns false, quietly, when the
// file is missing, unreadable, too large, not a property list, or not a dictionary at the top; elements
// that are not strings are skipped. The property-list value type can take this over once it exists.
bool QJSiloReadCohortToNameMapFile(const std::string& path,
                                   std::map<std::string, std::vector<std::string>>& cohorts);
