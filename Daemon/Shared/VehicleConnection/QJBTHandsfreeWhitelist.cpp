/*
 * Turns a hands-free list into tables of prefixes, filters and name words, and answers from them
 * whether a device is a hands-free unit. A path goes through readListFile and the property-list
 * parser to the dictionary form of load, which settles the version first and then refills the
 * tables from nothing. isHandsfree only reads them: it takes the prefix from the address, tests
 * the name against the prefix's filter and the words, and lets the device type decide how the
 * results combine.
 */
#include "Daemon/Shared/VehicleConnection/QJBTHandsfreeWhitelist.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothService.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVFileIO.h"

#include <re2/re2.h>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// RE2 keeps its own memory budget per expression; lists carry short expressions.
constexpr int64_t kMaxExpressionMemory = 1 << 20;

// Expressions and names are read as bytes (Latin-1 to RE2), as the name is upper-cased: a name need not
// be valid UTF-8 (any nearby device names itself, and a long name is cut anywhere), and in RE2's UTF-8
// mode no expression matches a byte that is not text, so ".*" would let such a name past its filter.
std::shared_ptr<const re2::RE2> compile(const std::string& pattern) {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    options.set_max_mem(kMaxExpressionMemory);
    auto expression = std::make_shared<const re2::RE2>(pattern, options);
    // Null tells load to count the item as dropped, so the tables hold only expressions that can
    // be matched without a further check.
    if (!expression->ok())
        return nullptr;
    return expression;
}

// Leading hexadecimal digits (after blanks, an optional sign and an optional "0x"), as a scanner of
// hexadecimal integers reads them (a "-" negates, in unsigned arithmetic); only the low 24 bits are kept.
// False when the text does not begin with a number.
bool scanOui(const std::string& text, uint32_t& oui) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    // The "0x" is skipped only when a hexadecimal digit follows. Otherwise the 0 is itself the
    // number and reading stops at the x, so "0x" alone gives 0 and not a failure.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        i += 2;
    uint32_t value = 0;
    size_t digits = 0;
    // Reading stops at the first character that is no hexadecimal digit, so a prefix has to be
    // written without separators.
    for (; i < text.size(); ++i, ++digits) {
        const char c = text[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            break;
        // Masking at each step keeps the last six digits and rules out overflow: "12345678" gives
        // 0x345678.
        value = ((value << 4) | d) & 0xFFFFFFu;
    }
    if (digits == 0)
        return false;
    // Negation wraps within 24 bits, so "-1" gives 0xFFFFFF.
    oui = negative ? (0u - value) & 0xFFFFFFu : value;
    return true;
}

// The whole file, when it is a regular file no larger than the cap, opened without following a link.
bool readListFile(const std::string& path, std::vector<uint8_t>& bytes, bool& exists) {
    exists = true;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Only a missing file or a missing directory on the way counts as not existing. A refused
        // link or a lack of permission leaves exists true, and load then reports the file as
        // malformed.
        exists = errno != ENOENT && errno != ENOTDIR;
        return false;
    }
    struct stat st{};
    // The checks ask the open descriptor and not the path, so they hold for the very file that is
    // read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              uint64_t(st.st_size) <= QJBTHandsfreeWhitelist::kMaxFileBytes;
    if (ok) {
        bytes.resize(size_t(st.st_size));
        const ssize_t n = PVReadFully(fd, bytes.data(), bytes.size());
        // A short read fails as a whole, so a truncated list does not reach the parser.
        ok = n == ssize_t(bytes.size());
    }
    ::close(fd);
    return ok;
}

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale and keeps its length.
std::string upperCased(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

} // namespace

QJBTHandsfreeWhitelist::QJBTHandsfreeWhitelist() = default;
QJBTHandsfreeWhitelist::~QJBTHandsfreeWhitelist() = default;
// A copy shares the compiled expressions with its source. They are const, and a later load on
// either object replaces its own pointers only.
QJBTHandsfreeWhitelist::QJBTHandsfreeWhitelist(const QJBTHandsfreeWhitelist& other) = default;
QJBTHandsfreeWhitelist& QJBTHandsfreeWhitelist::operator=(const QJBTHandsfreeWhitelist& other) = default;

// Null with exists false means there is no file; null with exists true means it was refused, empty
// or not a dictionary.
PVDictionaryRef QJBTHandsfreeWhitelist::readDictionaryFile(const std::string& path, bool& exists) {
    std::vector<uint8_t> bytes;
    exists = true;
    if (!readListFile(path, bytes, exists) || bytes.empty())
        return nullptr;
    PVPropertyListLimits limits;
    limits.maxBytes = kMaxFileBytes;
    limits.maxDepth = 8;
    // With the present limits this comes to 4 * (4096 + 1024) * 16 = 327680 elements.
    limits.maxElements = 4 * (kMaxOuis + kMaxNameWords) * kMaxFiltersPerOui;
    return PVCast<PVDictionary>(
        PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr, limits));
}

// The version may be used only when this returns true; a null file, a missing key or a value that
// is not an integer gives false.
bool QJBTHandsfreeWhitelist::announcedVersion(const PVDictionaryRef& versionFile, int32_t& version) {
    PVNumberRef number = versionFile ? PVCast<PVNumber>(versionFile->valueForKey("version")) : nullptr;
    return number && number->getSInt32(version);
}

bool QJBTHandsfreeWhitelist::load(const std::string& path) {
    bool exists = true;
    PVDictionaryRef list = readDictionaryFile(path, exists);
    if (!list && !exists) {
        QJ_LEGACY_DEFAULT("The handsfree whitelist file %s does not exist.", path.c_str());
        return false;
    }
    if (!list) {
        QJ_LEGACY_FAULT("The handsfree whitelist file %{public}s is malformed.", path.c_str());
        return false;
    }
    QJ_LEGACY_DEFAULT("Loaded handsfree whitelist file from file %s", path.c_str());
    return load(list);
}

bool QJBTHandsfreeWhitelist::load(const PVDictionaryRef& list) {
    if (!list)
        return false;
    // A list without a version counts as version 1, the form whose keys are the prefixes.
    int32_t version = 1;
    if (PVTypeRef value = list->valueForKey("version")) {
        auto number = PVCast<PVNumber>(value);
        if (!number || !number->getSInt32(version)) {
            QJ_LEGACY_FAULT("Handsfree whitelist version is not an integer");
            return false;
        }
    }
    // An equal version is refused too. As fVersion starts at -1, the first list needs version 0 or
    // higher.
    if (fVersion >= version) {
        QJ_LEGACY_DEFAULT("Will not load older handsfree whitelist version %d than the current version %d",
                          version, fVersion);
        return false;
    }
    QJ_LEGACY_DEFAULT("Handsfree whitelist current version,%d,new version,%d", fVersion, version);
    // Every refusal lies above this line, so a refused list leaves the held one whole. From here
    // on the load succeeds, even if single items are dropped.
    fVersion = version;
    fWhitelistedOuis.clear();
    fBtNameWords.clear();
    fNameExpressions.clear();
    fOuiFilters.clear();

    std::vector<std::string> ouiTexts;
    PVDictionaryRef filters;
    if (version == 1) {
        for (const auto& [key, value] : *list)
            ouiTexts.push_back(key);
    } else {
        if (auto addresses = list->valueForKeyAs<PVArray>("addresses"))
            for (const PVTypeRef& item : *addresses)
                if (auto text = PVCast<PVString>(item))
                    ouiTexts.push_back(text->str());
        filters = list->valueForKeyAs<PVDictionary>("filters");
    }
    size_t dropped = 0;
    for (const std::string& text : ouiTexts) {
        uint32_t oui = 0;
        if (!scanOui(text, oui))
            continue;
        // With the table full, a prefix already held still goes on, so that its filters can be
        // added.
        if (fWhitelistedOuis.size() >= kMaxOuis && !fWhitelistedOuis.count(oui)) {
            ++dropped;
            continue;
        }
        // Filters are looked up by the text as written in the list but stored by number, so two
        // spellings of one prefix fill the same table.
        if (auto own = filters ? filters->valueForKeyAs<PVDictionary>(text) : nullptr) {
            for (const auto& [name, value] : *own) {
                auto expression = PVCast<PVString>(value);
                if (!expression)
                    continue;
                auto& table = fOuiFilters[oui];
                if (table.size() >= kMaxFiltersPerOui && !table.count(name)) {
                    ++dropped;
                    continue;
                }
                std::shared_ptr<const re2::RE2> compiled;
                // An expression that is too long stays null and is treated like one that does not
                // compile.
                if (expression->size() <= kMaxExpressionBytes)
                    compiled = compile(expression->str());
                if (!compiled) {
                    // A later pair of the same name replaces an earlier one, a bad one included.
                    table.erase(name);
                    ++dropped;
                    continue;
                }
                table[name] = Expression{expression->str(), std::move(compiled)};
            }
            // The lookup above creates a table before anything is known to fit in it, so an empty
            // one is removed here.
            if (fOuiFilters[oui].empty())
                fOuiFilters.erase(oui);
        }
        // The prefix is listed even when its filters were all dropped.
        fWhitelistedOuis.insert(oui);
    }
    if (auto names = list->valueForKeyAs<PVArray>("btNames")) {
        for (const PVTypeRef& item : *names) {
            auto word = PVCast<PVString>(item);
            if (!word || fBtNameWords.count(word->str()))
                continue;
            std::shared_ptr<const re2::RE2> compiled;
            // The word boundaries make "KIA" match in "MY KIA" but not in "KIAN". The name arrives
            // upper-cased, so a plain word has to be in capitals to match.
            if (fBtNameWords.size() < kMaxNameWords && word->size() <= kMaxExpressionBytes)
                compiled = compile("\\b" + word->str() + "\\b");
            if (!compiled) {
                ++dropped;
                continue;
            }
            fBtNameWords.insert(word->str());
            fNameExpressions.push_back(std::move(compiled));
        }
    }
    if (dropped)
        QJ_LEGACY_DEFAULT("#Warning Handsfree whitelist version %d: dropped %zu items over the limits or "
                          "not valid expressions",
                          version, dropped);
    return true;
}

std::map<uint32_t, std::map<std::string, std::string>> QJBTHandsfreeWhitelist::ouiFilters() const {
    std::map<uint32_t, std::map<std::string, std::string>> out;
    for (const auto& [oui, table] : fOuiFilters)
        for (const auto& [name, expression] : table)
            out[oui][name] = expression.text;
    return out;
}

bool QJBTHandsfreeWhitelist::onBlacklist(uint32_t oui, const std::string& name) const {
    auto table = fOuiFilters.find(oui);
    if (table == fOuiFilters.end())
        return false;
    // Only the filter called "Name" is consulted, and it must cover the whole name: "Buds.*"
    // excludes "Buds Pro" but not "My Buds".
    auto filter = table->second.find("Name");
    return filter != table->second.end() && re2::RE2::FullMatch(name, *filter->second.compiled);
}

bool QJBTHandsfreeWhitelist::nameWhitelisted(const std::string& upperName) const {
    for (const auto& expression : fNameExpressions)
        if (re2::RE2::PartialMatch(upperName, *expression))
            return true;
    return false;
}

bool QJBTHandsfreeWhitelist::isHandsfree(const QJBTDeviceEntry& entry) const {
    const auto& device = entry.device;
    const uint32_t oui = QJBluetoothService::getOuiFromBtMacAddress(device.address);
    // Prefix 0 ends the check before the tables are asked, so a listed 0 admits nothing.
    if (oui == 0) {
        // The address lookup has warned already.
        return false;
    }
    const std::string name = device.name.substr(0, kMaxDeviceNameBytes);
    const bool onWhitelist = fWhitelistedOuis.count(oui) != 0;
    // Filters see the name in its own case, while the words below see it upper-cased.
    const bool blacklisted = onBlacklist(oui, name);
    const bool nameListed = nameWhitelisted(upperCased(name));
    bool verdict = false;
    switch (device.deviceType) {
    case 22:
        // This type is admitted without being listed; only a filter match excludes it, and a
        // listed name word does not help then.
        verdict = !blacklisted;
        break;
    case 17:
        // Here a name word outweighs a filter match. Without one, the prefix must be listed and
        // its filter must not match.
        verdict = nameListed || (onWhitelist && !blacklisted);
        break;
    default:
        QJ_LEGACY_DEFAULT("#Warning Unexpected device type in handsfree check.");
        verdict = false;
        break;
    }
    QJ_LEGACY_DEFAULT("#fmc BT device,address,%s,oui,%{public}d,on whitelist,%{public}d,on blacklist,%{public}d,"
                      "isNameWhitelisted,%{public}d,ishandsfree,%{public}d",
                      device.address.c_str(), int(oui), onWhitelist, blacklisted, nameListed, verdict);
    return verdict;
}
