/*
 * Keeps small values in the daemon cache as keyed archives. Writers build a platform object and
 * pass it to writeRoot, which archives it and stores the bytes under the key. Readers go through
 * readRoot, which decodes the bytes against a set of accepted classes, and then cast the root to
 * the type they expect. A null root covers an absent key, a value that is not data, empty data and
 * a failed decode alike, so readers that must tell an absent key apart look it up first.
 */
#include "Daemon/Motion/Fall/QJFallArchivedValues.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

PVLogRef QJFallLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Fall");
    return log;
}

namespace QJFallArchivedValues {

namespace {

PVTypeRef readRoot(const char* key, const PVKeyedArchiveClassSet& allowed) {
    PVTypeRef stored;
    if (!QJDaemonCache::instance()->get(key, stored))
        return nullptr;
    auto data = PVCast<PVData>(stored);
    if (!data || data->length() == 0)
        return nullptr;
    return PVKeyedArchiveCopyRootObject(data, allowed);
}

bool writeRoot(const char* key, const PVTypeRef& root) {
    PVDataRef data = PVKeyedArchiveCreateData(root);
    return data && QJDaemonCache::instance()->set(key, PVTypeRef(data));
}

} // namespace

double readDate(const char* key) {
    PVTypeRef stored;
    // This lookup only separates an absent key, which returns silently, from a stored value that
    // gives no date, which is logged.
    if (!QJDaemonCache::instance()->get(key, stored))
        return kAbsent;
    auto date = PVCast<PVDate>(readRoot(key, {kPVArchiveClassDate}));
    if (!date) {
        QJ_FALL_ERROR("Failed to read the timestamp.");
        return kAbsent;
    }
    return date->absoluteTime();
}

bool writeDate(const char* key, double absoluteTime) {
    if (!writeRoot(key, PVDate::create(absoluteTime))) {
        QJ_FALL_ERROR("Failed to persist timestamp %{public}s", key);
        return false;
    }
    return true;
}

// An empty optional has two meanings, told apart by failed: false when the key is absent, true
// when something is stored but is not an array of usable numbers.
std::optional<std::vector<int64_t>> readIntegers(const char* key, bool& failed) {
    failed = false;
    PVTypeRef stored;
    if (!QJDaemonCache::instance()->get(key, stored))
        return std::nullopt;
    auto array = PVCast<PVArray>(readRoot(key, {kPVArchiveClassArray, kPVArchiveClassNumber}));
    if (!array) {
        failed = true;
        return std::nullopt;
    }
    std::vector<int64_t> out;
    for (size_t i = 0; i < array->count(); ++i) {
        int64_t v = 0;
        auto n = PVCast<PVNumber>(array->valueAt(i));
        if (!n || !n->getSInt64(v)) {
            // A fraction is truncated as before; NaN or a value past 64 bits breaks the archive.
            double d = 0;
            const std::optional<int64_t> whole =
                n && n->getDouble(d) ? PVTruncateToInteger<int64_t>(d) : std::nullopt;
            // One element without an integer value discards the whole array, so a returned vector
            // has as many entries as the stored array, in the same order.
            if (!whole) {
                failed = true;
                return std::nullopt;
            }
            v = *whole;
        }
        out.push_back(v);
    }
    return out;
}

bool writeIntegers(const char* key, const std::vector<int32_t>& values) {
    std::vector<PVTypeRef> numbers;
    numbers.reserve(values.size());
    for (int32_t v : values)
        numbers.push_back(PVNumber::createSInt32(v));
    return writeRoot(key, PVArray::create(std::move(numbers)));
}

std::vector<std::string> readStrings(const char* key) {
    std::vector<std::string> out;
    // Unlike readIntegers, elements of another type are skipped here, so the result can be shorter
    // than the stored array.
    auto array = PVCast<PVArray>(readRoot(key, {kPVArchiveClassArray, kPVArchiveClassString}));
    for (size_t i = 0; array && i < array->count(); ++i)
        if (auto s = PVCast<PVString>(array->valueAt(i)))
            out.push_back(s->str());
    return out;
}

bool writeStrings(const char* key, const std::vector<std::string>& values) {
    std::vector<PVTypeRef> strings;
    for (const std::string& v : values)
        strings.push_back(PVString::create(v));
    return writeRoot(key, PVArray::create(std::move(strings)));
}

} // namespace QJFallArchivedValues
