#include "Shared/Intersilo/QJSiloConfiguration.h"

#include "Shared/Intersilo/QJSiloSettings.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {
constexpr const char* kVersionKey = "QJSilo.Version";
constexpr const char* kFileKey = "QJSilo.CohortToNameMapFile";
constexpr const char* kCohortToNameKey = "QJSilo.CohortToNameMap";
constexpr const char* kNameToCohortKey = "QJSilo.NameToCohortMap";

// A cohort map lists a few dozen silos; anything much larger is not one.
constexpr off_t kMaxCohortFileSize = 4 * 1024 * 1024;

bool readWholeFile(const std::string& path, std::string& contents) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxCohortFileSize;
    if (ok) {
        contents.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < contents.size()) {
            ssize_t n = read(fd, contents.data() + done, contents.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        contents.resize(done);
    }
    close(fd);
    return ok;
}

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
    std::string contents;
    if (!readWholeFile(path, contents) || contents.empty())
        return false;
    plist_t root = nullptr;
    plist_from_memory(contents.data(), uint32_t(contents.size()), &root);
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return false;

    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    std::unique_ptr<void, void (*)(void*)> iterOwner(it, free);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, it, &key, &value);
        if (!key)
            break;
        std::string cohort(key);
        free(key);
        if (!value || plist_get_node_type(value) != PLIST_ARRAY)
            continue;
        auto& names = cohorts[cohort];
        uint32_t count = plist_array_get_size(value);
        for (uint32_t i = 0; i < count; ++i) {
            plist_t item = plist_array_get_item(value, i);
            if (!item || plist_get_node_type(item) != PLIST_STRING)
                continue;
            char* name = nullptr;
            plist_get_string_val(item, &name);
            if (name) {
                names.emplace_back(name);
                free(name);
            }
        }
    }
    return true;
}

QJSiloConfiguration::StringDictionary QJSiloBuildNameToCohortMap(const QJSiloConfiguration& configuration) {
    QJSiloConfiguration::StringDictionary map;
    if (configuration.cohortToNameMapFile) {
        std::map<std::string, std::vector<std::string>> cohorts;
        if (QJSiloReadCohortToNameMapFile(*configuration.cohortToNameMapFile, cohorts)) {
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
