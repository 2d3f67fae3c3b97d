/*
 * Answers health queries by merging, on demand, a property-list fixture read from disk with
 * records added in memory through pvsim::Health; quantity samples also come from a file that
 * saveSample rewrites. One-shot asynchronous queries pass through onQueue, which may hold them,
 * onto one serial queue. Anchored queries stay registered and run again on that queue after
 * storeChanged, delivering what they have not delivered before. One mutex guards the in-memory
 * state and another the anchored registry; no code path here holds both, and handlers are called
 * with neither held, so a handler may start or stop queries.
 */
#include "Platform/Health/PVHealthStore.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using PVHealthStore::QuantitySample;
using PVHealthStore::Source;
using PVHealthStore::WorkoutSample;

PVLogRef healthLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Health");
    return log;
}

// A key of the wrong type is an error; a missing key keeps the default.
template <typename T>
bool optional(const PVDictionaryRef& d, const char* key, std::shared_ptr<const T>& out) {
    PVTypeRef value = d->valueForKey(key);
    out = PVCast<T>(value);
    // A missing key gives true with out null, a wrong type gives false with out null. Callers that
    // require the key must therefore test out as well, as readNumber does with !n.
    return !value || out;
}

bool readNumber(const PVDictionaryRef& d, const char* key, double& out, std::string& error) {
    std::shared_ptr<const PVNumber> n;
    if (!optional(d, key, n) || !n) {
        error = std::string("\"") + key + "\" is missing or not a number";
        return false;
    }
    // NaN has to be refused here: it compares false with everything, so it would slip through
    // checks such as start > end in readSpan or a count below 0 in readStepCount.
    if (!n->getDouble(out) || !std::isfinite(out)) {
        error = std::string("\"") + key + "\" is not finite";
        return false;
    }
    return true;
}

bool readSpan(const PVDictionaryRef& d, double& start, double& end, std::string& error) {
    if (!readNumber(d, "Start", start, error) || !readNumber(d, "End", end, error))
        return false;
    // Equal times are accepted, so a record can have zero length. queryCumulativeStepCount relies
    // on handling that case before it divides by the length.
    if (start > end) {
        error = "\"Start\" is after \"End\"";
        return false;
    }
    return true;
}

bool readText(const PVDictionaryRef& d, const char* key, std::string& out, std::string& error) {
    std::shared_ptr<const PVString> text;
    if (!optional(d, key, text)) {
        error = std::string("\"") + key + "\" is not a string";
        return false;
    }
    // A missing key overwrites out with an empty string and succeeds; only a value of another type
    // fails.
    out = text ? text->str() : std::string();
    return true;
}

bool readSource(const PVDictionaryRef& d, Source& source, std::string& error) {
    std::shared_ptr<const PVDictionary> s;
    if (!optional(d, "Source", s)) {
        error = "\"Source\" is not a dictionary";
        return false;
    }
    // Without a "Source" the fields stay as the caller passed them, which for a freshly built
    // record means its defaults.
    if (!s)
        return true;
    // Every field is optional. An absent "ProductType" becomes empty, and that decides which
    // samples count: queryDeviceFlightsClimbed takes only empty ones, while fromWatchProduct looks
    // for a prefix.
    return readText(s, "Name", source.name, error) &&
           readText(s, "BundleIdentifier", source.bundleIdentifier, error) &&
           readText(s, "ProductType", source.productType, error);
}

bool readWorkout(const PVDictionaryRef& d, WorkoutSample& w, std::string& error) {
    if (!readSpan(d, w.start, w.end, error))
        return false;
    std::shared_ptr<const PVNumber> type;
    // The number must exist and fit 32 bits; getSInt32 writes straight into the record, which
    // readArray throws away when this fails.
    if (!optional(d, "ActivityType", type) || !type || !type->getSInt32(w.activityType)) {
        error = "\"ActivityType\" is missing or not a 32-bit integer";
        return false;
    }
    std::shared_ptr<const PVString> device;
    if (!optional(d, "Device", device) || (device && device->str() != "Watch" && device->str() != "Phone")) {
        error = "\"Device\" is neither \"Watch\" nor \"Phone\"";
        return false;
    }
    // An absent "Device" means the watch, so a minimal workout with just times and an activity
    // type passes the watchOnly filters.
    w.fromWatch = !device || device->str() == "Watch";
    std::shared_ptr<const PVBoolean> preferred;
    if (!optional(d, "PreferredSource", preferred)) {
        error = "\"PreferredSource\" is not a boolean";
        return false;
    }
    w.fromPreferredSource = !preferred || preferred->value();
    std::shared_ptr<const PVNumber> energy;
    if (!optional(d, "Energy", energy)) {
        error = "\"Energy\" is not a number";
        return false;
    }
    // A missing "Energy" leaves the field at its default. When present it is read again through
    // readNumber for the finite check, and the message below replaces the one readNumber set.
    if (energy && (!readNumber(d, "Energy", w.energyBurned, error) || w.energyBurned < 0)) {
        error = "\"Energy\" is not a finite number of at least 0";
        return false;
    }
    return readSource(d, w.source, error);
}

bool readSample(const PVDictionaryRef& d, QuantitySample& s, std::string& error) {
    std::shared_ptr<const PVString> type;
    if (!optional(d, "Type", type) || !type || type->str().empty()) {
        error = "\"Type\" is missing or not a string";
        return false;
    }
    s.type = type->str();
    if (!readSpan(d, s.start, s.end, error) || !readNumber(d, "Value", s.value, error) ||
        !readText(d, "Unit", s.unit, error))
        return false;
    std::shared_ptr<const PVDictionary> metadata;
    if (!optional(d, "Metadata", metadata)) {
        error = "\"Metadata\" is not a dictionary";
        return false;
    }
    // Stays null when the key is absent, and sampleDictionary then leaves the key out, so a sample
    // without metadata survives a save and reload unchanged.
    s.metadata = metadata;
    return readSource(d, s.source, error);
}

bool readStepCount(const PVDictionaryRef& d, pvsim::Health::StepCountRecord& r, std::string& error) {
    if (!readSpan(d, r.start, r.end, error) || !readNumber(d, "Count", r.count, error))
        return false;
    // Zero is allowed: such a record adds no steps but still makes its source show up in the
    // source queries.
    if (r.count < 0) {
        error = "\"Count\" is negative";
        return false;
    }
    return readSource(d, r.source, error);
}

// An optional array of dictionaries under key, each read by read; false with the reason.
template <typename T, typename Read>
bool readArray(const PVDictionaryRef& root, const char* key, const char* what, std::vector<T>& out,
               Read read, std::string& error) {
    std::shared_ptr<const PVArray> array;
    if (!optional(root, key, array)) {
        error = std::string("\"") + key + "\" is not an array";
        return false;
    }
    if (!array)
        return true;
    // Checked before any entry is parsed, so an oversized array costs no per-entry work.
    if (array->count() > pvsim::Health::kFixtureMaxEntries) {
        error = std::string("more than 4096 ") + what + "s";
        return false;
    }
    for (size_t i = 0; i < array->count(); ++i) {
        auto entry = PVCast<PVDictionary>(array->valueAt(i));
        T value;
        // Preset for an entry that is no dictionary, because read is not called then. Otherwise
        // read replaces it, and the index counts from 0: a fourth workout lacking its start gives:
        // workout 3: "Start" is missing or not a number.
        std::string why = "not a dictionary";
        if (!entry || !read(entry, value, why)) {
            error = std::string(what) + " " + std::to_string(i) + ": " + why;
            return false;
        }
        out.push_back(std::move(value));
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    // An empty path counts as missing without asking the system. stat follows symbolic links, so a
    // dangling link counts as missing too.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The fixture in use now; a refused one is logged and counts as the default.
pvsim::Health::Fixture currentFixture() {
    std::string path = pvsim::Health::fixturePath();
    // The bundled file is used only when the first path does not exist. A file that exists but is
    // unreadable or refused does not fall back to the bundled one; it gives the default fixture
    // below.
    if (!exists(path))
        path = PVResources::path("Simulation/Health.plist");
    if (!exists(path))
        return {};
    PVDataRef data = PVDataCreateWithContentsOfFile(path, pvsim::Health::kFixtureMaxBytes);
    if (!data) {
        PVLOG_ERROR(healthLog(), "cannot read the health fixture %{public}s", path.c_str());
        return {};
    }
    // Parsed again on each call with nothing cached, so an edited fixture takes effect at the next
    // query without a restart.
    auto parsed = pvsim::Health::parseFixture(
        std::string_view(reinterpret_cast<const char*>(data->bytes()), data->length()));
    if (!parsed.ok()) {
        PVLOG_ERROR(healthLog(), "health fixture %{public}s refused: %{public}s", path.c_str(),
                    parsed.error.c_str());
        return {};
    }
    return parsed.fixture;
}

// What the simulation adds to the fixture, under its lock.
struct SimState {
    std::mutex mutex;
    // Empty means that the fixture decides; a value set here wins over it until reset.
    std::optional<bool> available;
    std::vector<QuantitySample> samples;
    std::vector<pvsim::Health::StepCountRecord> stepCounts;
    std::vector<WorkoutSample> workouts;
    // One-shot errors, where 0 means none. Reading one also clears it, so it fails a single query
    // or save.
    long nextQueryError = 0;
    long nextSaveError = 0;
    // Day-summary and other asynchronous queries waiting while answers are held (holdAnswers).
    bool holding = false;
    std::vector<std::function<void()>> held;
};

SimState& sim() {
    // Allocated once and never deleted, so jobs still running on the store's queue while the
    // process exits do not meet a destroyed mutex.
    static SimState* state = new SimState;
    return *state;
}

long takeQueryError() {
    std::lock_guard<std::mutex> lock(sim().mutex);
    // Reading and clearing happen under one lock, so two queries cannot both take the same error.
    return std::exchange(sim().nextQueryError, 0);
}

const PVDispatchQueueRef& storeQueue() {
    // Being serial, it runs one job at a time. The read, change and write in saveSample and the
    // unlocked fields of AnchoredQuery depend on that.
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("PVHealthStore");
    return queue;
}

// ---- the saved samples' file ----

PVDictionaryRef sourceDictionary(const Source& s) {
    return PVDictionary::create({{"Name", PVString::create(s.name)},
                                 {"BundleIdentifier", PVString::create(s.bundleIdentifier)},
                                 {"ProductType", PVString::create(s.productType)}});
}

// Must write the keys and types that readSample reads. Each save rewrites the whole file from
// reloaded samples, so a field added on one side only would be lost or would make the file
// unreadable.
PVDictionaryRef sampleDictionary(const QuantitySample& s) {
    PVDictionary::Map m{{"Type", PVString::create(s.type)},       {"Start", PVNumber::createDouble(s.start)},
                        {"End", PVNumber::createDouble(s.end)},   {"Value", PVNumber::createDouble(s.value)},
                        {"Unit", PVString::create(s.unit)},       {"Source", sourceDictionary(s.source)}};
    if (s.metadata)
        m.emplace("Metadata", s.metadata);
    return PVDictionary::create(std::move(m));
}

// The saved samples as the file holds them; a file that breaks the samples' rules is logged and counts
// as empty (it is replaced at the next save).
std::vector<QuantitySample> readSaved() {
    const std::string path = pvsim::Health::savedSamplesPath();
    std::vector<QuantitySample> out;
    if (!exists(path))
        return out;
    // The saved file may be eight times the size allowed for a fixture, since it grows with each
    // save up to kMaxSavedSamples entries.
    PVDataRef data = PVDataCreateWithContentsOfFile(path, pvsim::Health::kFixtureMaxBytes * 8);
    // A failed read and a file that is not an array both end as a null array, so one check covers
    // them.
    auto array = PVCast<PVArray>(data ? PVPropertyListCreateWithData(data) : nullptr);
    if (!array) {
        PVLOG_ERROR(healthLog(), "saved health samples %{public}s unreadable", path.c_str());
        return out;
    }
    for (size_t i = 0; i < array->count(); ++i) {
        auto entry = PVCast<PVDictionary>(array->valueAt(i));
        QuantitySample s;
        std::string why;
        if (!entry || !readSample(entry, s, why)) {
            PVLOG_ERROR(healthLog(), "saved health samples %{public}s unreadable", path.c_str());
            // A single bad entry discards the entries already read as well, so callers get either
            // the full list or nothing.
            return {};
        }
        out.push_back(std::move(s));
    }
    return out;
}

bool writeSaved(const std::vector<QuantitySample>& samples) {
    const std::string path = pvsim::Health::savedSamplesPath();
    // Cutting at the last slash gives the file's directory, and cutting again gives its parent:
    // for a path ending in /Library/Health/SavedSamples.plist these end in /Library/Health and
    // /Library.
    const std::string directory = path.substr(0, path.rfind('/'));
    std::string why;
    // The parent is made first with the wider mode 0755, so that only the last directory is
    // private to its owner. The chmod after it sets 0700 on a directory that was already there
    // with another mode.
    if (!PVRoot::makeDirectories(directory.substr(0, directory.rfind('/')), 0755, &why) ||
        !PVRoot::makeDirectories(directory, 0700, &why)) {
        PVLOG_ERROR(healthLog(), "cannot make %{public}s: %{public}s", directory.c_str(), why.c_str());
        return false;
    }
    ::chmod(directory.c_str(), 0700);
    std::vector<PVTypeRef> values;
    for (const auto& s : samples)
        values.push_back(sampleDictionary(s));
    PVDataRef bytes = PVPropertyListCreateData(PVArray::create(std::move(values)), kPVPropertyListBinaryFormat_v1_0);
    // Written atomically, so a reader on another thread, such as savedSamples called off the
    // queue, finds the old list or the new one but no half-written file.
    if (!bytes || !PVDataWriteToFileAtomically(path, bytes->bytes(), bytes->length(), 0600)) {
        PVLOG_ERROR(healthLog(), "cannot write %{public}s", path.c_str());
        return false;
    }
    return true;
}

// Every quantity sample the store holds now: the fixture's, the simulation's and the saved ones.
std::vector<QuantitySample> allSamples(const pvsim::Health::Fixture& fixture) {
    // The order matters: fixture, then in-memory, then saved. queryNewestSample settles equal
    // start times in favour of the later entry.
    std::vector<QuantitySample> all = fixture.samples;
    {
        // The lock covers only the copy; the saved file is read after it is released, so disk work
        // does not block threads adding samples.
        std::lock_guard<std::mutex> lock(sim().mutex);
        all.insert(all.end(), sim().samples.begin(), sim().samples.end());
    }
    for (auto& s : readSaved())
        all.push_back(std::move(s));
    return all;
}

bool fromSource(const Source& source, const std::string& bundleIdentifier) {
    // An empty identifier matches every source, including one whose own identifier is empty.
    return bundleIdentifier.empty() || source.bundleIdentifier == bundleIdentifier;
}

// The fixture's workouts and the simulation's.
std::vector<WorkoutSample> allWorkouts(const pvsim::Health::Fixture& fixture) {
    std::vector<WorkoutSample> all = fixture.workouts;
    std::lock_guard<std::mutex> lock(sim().mutex);
    all.insert(all.end(), sim().workouts.begin(), sim().workouts.end());
    return all;
}


// What tells one sample from another for an anchor: the simulation has no sample identifiers.
std::string sampleKey(const QuantitySample& s) {
    char key[160];
    // %a prints a double exactly in hexadecimal, so two values differing in their last bit get
    // different keys, which a rounded decimal form could merge. Samples that agree in all the
    // parts used here count as one, even if their metadata or source name differ.
    std::snprintf(key, sizeof key, "%a|%a|%a|", s.start, s.end, s.value);
    return s.type + "|" + key + s.unit + "|" + s.source.bundleIdentifier + "|" + s.source.productType;
}

std::string workoutKey(const WorkoutSample& w) {
    char key[160];
    // Whether the source is preferred is not part of the key, so a workout that changes only in
    // that flag is not delivered again.
    std::snprintf(key, sizeof key, "%a|%a|%d|%d|%a|", w.start, w.end, int(w.activityType), int(w.fromWatch),
                  w.energyBurned);
    return key + w.source.bundleIdentifier + "|" + w.source.productType;
}

// Only the store's queue touches seen and answered, so they need no lock. A query is owned by the
// registry, and by runAnchored while a pass is using it.
struct AnchoredQuery {
    // Runs on the store's queue: answers what this query has not answered yet (always, the first time).
    std::function<void(const pvsim::Health::Fixture&, long error, bool first)> run;
    // Keys of the samples already delivered. Nothing is taken out, so a sample that disappears and
    // comes back is not reported a second time, and removals are not reported at all.
    std::set<std::string> seen;
    bool answered = false;
};

// The mutex guards the map and the counter, not the contents of the queries. Identifiers count up
// from 1 and are not handed out twice.
struct AnchoredQueries {
    std::mutex mutex;
    std::map<PVHealthStore::QueryID, std::shared_ptr<AnchoredQuery>> running;
    PVHealthStore::QueryID next = 1;
};

AnchoredQueries& anchored() {
    static AnchoredQueries* queries = new AnchoredQueries;
    return *queries;
}

bool stillRunning(PVHealthStore::QueryID id) {
    std::lock_guard<std::mutex> lock(anchored().mutex);
    return anchored().running.count(id) != 0;
}

// Every running query, on the store's queue (first: only the one just started).
void runAnchored(PVHealthStore::QueryID only) {
    // Copies the shared pointers under the lock and runs the queries without it. This keeps each
    // query alive through the pass and lets a handler call stopQuery or start another query
    // without a deadlock.
    std::vector<std::pair<PVHealthStore::QueryID, std::shared_ptr<AnchoredQuery>>> queries;
    {
        std::lock_guard<std::mutex> lock(anchored().mutex);
        for (const auto& [id, q] : anchored().running)
            if (only == PVHealthStore::kNoQuery || id == only)
                queries.emplace_back(id, q);
    }
    if (queries.empty())
        return;
    // Loaded once per pass, so all queries in it see the same fixture.
    const pvsim::Health::Fixture fixture = currentFixture();
    for (auto& [id, q] : queries) {
        // Checked again for each query, because a handler earlier in this loop, or another thread,
        // may have stopped this one since the copy was made.
        if (!stillRunning(id))
            continue;
        const bool first = !q->answered;
        // Without this skip, a change arriving just after the start would use up the first answer,
        // and the query's own queued pass would then find nothing new to say.
        if (only == PVHealthStore::kNoQuery && first)
            continue; // its own first answer is on its way
        // Taken per query, so with queries 1 and 2 running, a single simulated error reaches 1,
        // the lower identifier, and 2 is answered normally. It takes precedence over the fixture's
        // lasting error.
        const long failure = takeQueryError();
        q->run(fixture, failure ? failure : fixture.error, first);
        // Set after a failed answer too, so later changes reach a query whose first answer was an
        // error.
        q->answered = true;
    }
}

template <typename Result, typename Sample>
PVHealthStore::QueryID startAnchored(std::function<void(const Result&)> handler,
                      std::function<std::vector<Sample>(const pvsim::Health::Fixture&)> matching,
                      std::string (*key)(const Sample&)) {
    auto query = std::make_shared<AnchoredQuery>();
    PVHealthStore::QueryID id;
    {
        std::lock_guard<std::mutex> lock(anchored().mutex);
        id = anchored().next++;
        anchored().running[id] = query;
    }
    // A plain pointer, because a shared one captured in the query's own function would form a
    // cycle and the query would never be freed. runAnchored holds a shared pointer during the
    // call, so q stays valid.
    AnchoredQuery* q = query.get();
    query->run = [id, q, handler = std::move(handler), matching = std::move(matching),
                  key](const pvsim::Health::Fixture& fixture, long error, bool first) {
        Result result;
        result.error = error;
        // On an error nothing is marked as seen, so nothing is lost: if the first answer fails
        // with three samples present and a fourth matching one is added, the next successful pass
        // delivers all four.
        if (error == 0)
            for (auto& s : matching(fixture))
                if (q->seen.insert(key(s)).second)
                    result.samples.push_back(std::move(s));
        // The first answer is sent even when empty, so the caller learns that the query works;
        // later ones need an error or something new. The last check drops an answer if the query
        // was stopped while matching ran.
        if ((first || error != 0 || !result.samples.empty()) && handler && stillRunning(id))
            handler(result);
    };
    // The query must be in the map before this, or the pass would not find it. As the pass runs on
    // the queue, the handler may be called before the caller has received the identifier.
    storeQueue()->async([id] { runAnchored(id); });
    return id;
}

void storeChanged() {
    bool any;
    {
        std::lock_guard<std::mutex> lock(anchored().mutex);
        // A query registered after this look misses nothing, since its own first pass reads the
        // store later.
        any = !anchored().running.empty();
    }
    if (any)
        storeQueue()->async([] { runAnchored(PVHealthStore::kNoQuery); });
}


} // namespace

namespace pvsim::Health {

size_t runningQueryCount() {
    std::lock_guard<std::mutex> lock(anchored().mutex);
    return anchored().running.size();
}

std::string fixturePath() {
    return PVRoot::path("/etc/vantaged/health.plist");
}

std::string savedSamplesPath() {
    return PVRoot::path("/var/mobile/Library/Health/SavedSamples.plist");
}

FixtureParseResult parseFixture(std::string_view bytes) {
    FixtureParseResult result;
    // Clears whatever was parsed so far, so a refused fixture carries an error and no partial
    // data.
    auto fail = [&](std::string why) {
        result.fixture = {};
        result.error = std::move(why);
        return result;
    };
    if (bytes.size() > kFixtureMaxBytes)
        return fail("larger than 1 MiB");
    // The same size limit is given to the parser, together with a nesting limit that makes it
    // refuse deeply nested input.
    PVPropertyListLimits limits;
    limits.maxBytes = kFixtureMaxBytes;
    limits.maxDepth = 8;
    auto root = PVCast<PVDictionary>(
        PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr, limits));
    if (!root)
        return fail("not a property-list dictionary");
    std::shared_ptr<const PVBoolean> available;
    if (!optional(root, "Available", available))
        return fail("\"Available\" is not a boolean");
    // Health data counts as available unless the fixture says otherwise.
    result.fixture.available = !available || available->value();
    std::shared_ptr<const PVNumber> error;
    int64_t code = 0;
    // A missing "Error" leaves code at 0, which means queries succeed. Any other value fails each
    // query until the fixture is changed.
    if (!optional(root, "Error", error) || (error && !error->getSInt64(code)))
        return fail("\"Error\" is not an integer");
    result.fixture.error = long(code);
    std::string why;
    if (!readArray(root, "Workouts", "workout", result.fixture.workouts, readWorkout, why) ||
        !readArray(root, "Samples", "sample", result.fixture.samples, readSample, why) ||
        !readArray(root, "StepCounts", "step count", result.fixture.stepCounts, readStepCount, why))
        return fail(why);
    return result;
}

void setAvailable(bool available) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().available = available;
}

void addSample(const QuantitySample& sample) {
    {
        // The lock ends before storeChanged, so the two mutexes are not nested.
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().samples.push_back(sample);
    }
    storeChanged();
}

// Does not call storeChanged: anchored queries cover quantity samples and workouts, and no running
// query watches step counts.
void addStepCount(const StepCountRecord& record) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().stepCounts.push_back(record);
}

void addWorkout(const PVHealthStore::WorkoutSample& workout) {
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().workouts.push_back(workout);
    }
    storeChanged();
}

void failNextQuery(long error) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().nextQueryError = error;
}

// Holds back only queries that go through onQueue; saves, anchored queries and the synchronous
// calls go on as usual. The held jobs are swapped out under the lock and queued after it, in the
// order they were asked.
void holdAnswers(bool hold) {
    std::vector<std::function<void()>> released;
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().holding = hold;
        if (!hold)
            released.swap(sim().held);
    }
    for (auto& job : released)
        storeQueue()->async(std::move(job));
}

void failNextSave(long error) {
    std::lock_guard<std::mutex> lock(sim().mutex);
    sim().nextSaveError = error;
}

std::vector<QuantitySample> savedSamples() {
    return readSaved();
}

// Leaves anchored queries running with their seen keys, so an identical sample added afterwards is
// not delivered to them again. They are not told about the removal either.
void reset(bool removeSaved) {
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().available.reset();
        sim().samples.clear();
        sim().stepCounts.clear();
        sim().workouts.clear();
        sim().nextQueryError = 0;
        sim().nextSaveError = 0;
    }
    // Must come after the block above, because holdAnswers locks the same mutex. The released jobs
    // then run against the cleared state, without a leftover simulated error.
    holdAnswers(false);
    if (removeSaved)
        ::unlink(savedSamplesPath().c_str());
}

} // namespace pvsim::Health

namespace PVHealthStore {

bool isHealthDataAvailable() {
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        if (sim().available)
            return *sim().available;
    }
    return currentFixture().available;
}

// Runs on the caller's thread, so it is neither held by holdAnswers nor affected by failNextQuery;
// only the fixture's error applies.
WorkoutQuery queryWorkoutSamples(double start, double end, bool watchOnly, size_t limit) {
    const pvsim::Health::Fixture fixture = currentFixture();
    WorkoutQuery query;
    if (fixture.error != 0) {
        query.error = fixture.error;
        return query;
    }
    for (const auto& w : allWorkouts(fixture)) {
        // A limit of 0 means no limit. Otherwise the first matches in store order are returned,
        // fixture before in-memory, not the most recent ones.
        if (limit != 0 && query.samples.size() >= limit)
            break;
        // The bounds are inclusive: for a window from 100 to 200, a workout from 50 to 100 still
        // counts.
        if ((watchOnly && !w.fromWatch) || w.end < start || w.start > end)
            continue;
        query.samples.push_back(w);
    }
    return query;
}

namespace {

// Runs a query on the store's queue: the fixture, then the error it or the simulation answers (0: run).
template <typename Result, typename Run>
void onQueue(std::function<void(const Result&)> handler, Run run) {
    std::function<void()> job = [handler = std::move(handler), run = std::move(run)] {
        // Fixture and error are read when the job runs, not when the query is made, so a held
        // query sees whatever was added while it waited.
        const pvsim::Health::Fixture fixture = currentFixture();
        Result result;
        const long failure = takeQueryError();
        result.error = failure ? failure : fixture.error;
        if (result.error == 0)
            run(fixture, result);
        // Called on the store's queue, on failure as well, with the error set and no data. A
        // handler that blocks delays every later query and save.
        if (handler)
            handler(result);
    };
    {
        std::lock_guard<std::mutex> lock(sim().mutex);
        // Testing the flag and storing the job under one lock means that a release cannot fall
        // between them and leave the job stranded.
        if (sim().holding) {
            sim().held.push_back(std::move(job));
            return;
        }
    }
    storeQueue()->async(std::move(job));
}

} // namespace

void queryNewestSample(const std::string& type, std::function<void(const SampleQuery&)> handler) {
    onQueue<SampleQuery>(std::move(handler), [type](const pvsim::Health::Fixture& fixture, SampleQuery& out) {
        const double now = PVAbsoluteTimeGetCurrent();
        std::optional<QuantitySample> newest;
        // Samples starting in the future are ignored. With >= the later of two equal starts wins,
        // so a saved sample replaces a fixture sample with the same start.
        for (auto& s : allSamples(fixture))
            if (s.type == type && s.start <= now && (!newest || s.start >= newest->start))
                newest = std::move(s);
        if (newest)
            out.samples.push_back(std::move(*newest));
    });
}

void queryWorkouts(const std::string& bundleIdentifier, double start, double end,
                   std::function<void(const WorkoutQuery&)> handler) {
    onQueue<WorkoutQuery>(std::move(handler), [bundleIdentifier, start, end](
                                                  const pvsim::Health::Fixture& fixture, WorkoutQuery& out) {
        for (const auto& w : allWorkouts(fixture))
            if (fromSource(w.source, bundleIdentifier) && w.end >= start && w.start <= end)
                out.samples.push_back(w);
    });
}

namespace {
std::vector<pvsim::Health::StepCountRecord> allStepCounts(const pvsim::Health::Fixture& fixture) {
    std::vector<pvsim::Health::StepCountRecord> all = fixture.stepCounts;
    std::lock_guard<std::mutex> lock(sim().mutex);
    all.insert(all.end(), sim().stepCounts.begin(), sim().stepCounts.end());
    return all;
}
} // namespace

void queryStepCountSources(std::function<void(const SourceQuery&)> handler) {
    onQueue<SourceQuery>(std::move(handler), [](const pvsim::Health::Fixture& fixture, SourceQuery& out) {
        for (const auto& r : allStepCounts(fixture))
            if (std::find(out.sources.begin(), out.sources.end(), r.source) == out.sources.end())
                out.sources.push_back(r.source);
    });
}

void queryStepCountSources(double start, double end, std::function<void(const SourceQuery&)> handler) {
    onQueue<SourceQuery>(
        std::move(handler), [start, end](const pvsim::Health::Fixture& fixture, SourceQuery& out) {
            // Here a record must truly overlap the window: one ending exactly at start is left
            // out, and so is a zero-length record lying on either bound.
            for (const auto& r : allStepCounts(fixture))
                if (r.end > start && r.start < end &&
                    std::find(out.sources.begin(), out.sources.end(), r.source) == out.sources.end())
                    out.sources.push_back(r.source);
        });
}

void queryCumulativeStepCount(const std::string& bundleIdentifier, double start, double end,
                              std::function<void(const StepCountQuery&)> handler) {
    // An empty string becomes an empty list, which means all sources. Passed on as a list holding
    // "", it would match only records with an empty identifier.
    if (bundleIdentifier.empty())
        queryCumulativeStepCount(std::vector<std::string>{}, start, end, std::move(handler));
    else
        queryCumulativeStepCount(std::vector<std::string>{bundleIdentifier}, start, end, std::move(handler));
}

void queryCumulativeStepCount(const std::vector<std::string>& bundleIdentifiers, double start, double end,
                              std::function<void(const StepCountQuery&)> handler) {
    onQueue<StepCountQuery>(std::move(handler), [bundleIdentifiers, start,
                                                 end](const pvsim::Health::Fixture& fixture,
                                                      StepCountQuery& out) {
        for (const auto& r : allStepCounts(fixture)) {
            if (!bundleIdentifiers.empty() && std::find(bundleIdentifiers.begin(), bundleIdentifiers.end(),
                                                        r.source.bundleIdentifier) == bundleIdentifiers.end())
                continue;
            const double overlap = std::min(end, r.end) - std::max(start, r.start);
            // A zero-length record counts in full when it lies in the window, bounds included; the
            // branch also keeps the division below from dividing by zero.
            if (r.end == r.start)
                out.steps += (r.start >= start && r.start <= end) ? r.count : 0;
            else if (overlap > 0)
                out.steps += r.count * overlap / (r.end - r.start);
        }
    });
}

namespace {
bool inside(double start, double end, double windowStart, double windowEnd) {
    // The record must lie wholly within the window, bounds included. Unlike the cumulative query,
    // a record crossing a bound is dropped, not split.
    return start >= windowStart && end <= windowEnd;
}
bool fromWatchProduct(const Source& source) {
    return source.productType.rfind(kWatchProductTypePrefix, 0) == 0;
}
} // namespace

void queryStepCountSourcesInside(double start, double end, std::function<void(const SourceQuery&)> handler) {
    onQueue<SourceQuery>(
        std::move(handler), [start, end](const pvsim::Health::Fixture& fixture, SourceQuery& out) {
            for (const auto& r : allStepCounts(fixture))
                if (inside(r.start, r.end, start, end) &&
                    std::find(out.sources.begin(), out.sources.end(), r.source) == out.sources.end())
                    out.sources.push_back(r.source);
        });
}

void queryWatchWorkoutsInside(double start, double end, std::function<void(const WorkoutQuery&)> handler) {
    onQueue<WorkoutQuery>(std::move(handler),
                          [start, end](const pvsim::Health::Fixture& fixture, WorkoutQuery& out) {
                              for (const auto& w : allWorkouts(fixture))
                                  if (w.fromWatch && inside(w.start, w.end, start, end))
                                      out.samples.push_back(w);
                          });
}

void queryHourlyStepCounts(const std::vector<Source>& sources, double start, double end,
                           std::function<void(const HourlyStepCountQuery&)> handler) {
    onQueue<HourlyStepCountQuery>(std::move(handler), [sources, start, end](
                                                          const pvsim::Health::Fixture& fixture,
                                                          HourlyStepCountQuery& out) {
        // Written as a negation so that a NaN bound is turned away too; the result then has no
        // hours and no error.
        if (!(end >= start))
            return;
        // The added second makes the end inclusive: 86399 seconds give 24 hours, while exactly
        // 3600 give 2, so that a record starting on the end has its own slot. An empty window
        // still gives 1, which keeps size() - 1 below from wrapping.
        out.hourlySteps.assign(size_t(std::ceil((end - start + 1) / 3600.0)), 0.0);
        for (const auto& r : allStepCounts(fixture)) {
            // An empty list of sources matches nothing here and leaves each hour at 0, whereas
            // queryCumulativeStepCount takes an empty list as all sources.
            if (!inside(r.start, r.end, start, end) ||
                std::find(sources.begin(), sources.end(), r.source) == sources.end())
                continue;
            // The whole count goes to the hour in which the record starts: from 3500 to 3700
            // seconds after start, all of it lands in hour 0.
            const size_t hour = std::min(out.hourlySteps.size() - 1, size_t((r.start - start) / 3600.0));
            out.hourlySteps[hour] += r.count;
        }
    });
}

void queryWatchStandHours(double start, double end, std::function<void(const SampleCountQuery&)> handler) {
    onQueue<SampleCountQuery>(std::move(handler),
                              [start, end](const pvsim::Health::Fixture& fixture, SampleCountQuery& out) {
                                  for (const auto& s : allSamples(fixture))
                                      if (s.type == kTypeStandHour && fromWatchProduct(s.source) &&
                                          inside(s.start, s.end, start, end))
                                          ++out.count;
                              });
}

void queryDeviceFlightsClimbed(double start, double end, std::function<void(const SampleSumQuery&)> handler) {
    onQueue<SampleSumQuery>(std::move(handler),
                            [start, end](const pvsim::Health::Fixture& fixture, SampleSumQuery& out) {
                                for (const auto& s : allSamples(fixture))
                                    if (s.type == kTypeFlightsClimbed && s.source.productType.empty() &&
                                        inside(s.start, s.end, start, end))
                                        out.sum += s.value;
                            });
}

void saveSample(const QuantitySample& sample, std::function<void(bool saved, long error)> handler) {
    storeQueue()->async([sample, handler = std::move(handler)] {
        long error = 0;
        {
            std::lock_guard<std::mutex> lock(sim().mutex);
            // Taken before the sample is checked, so a simulated error is used up, and reported,
            // even for an invalid sample.
            error = std::exchange(sim().nextSaveError, 0);
        }
        // Applies the rules readSample enforces on loading. One sample stored against them would
        // make readSaved reject the whole file.
        if (error == 0 && !(std::isfinite(sample.start) && std::isfinite(sample.end) && sample.start <= sample.end &&
                            std::isfinite(sample.value) && !sample.type.empty()))
            error = kErrorInvalidArgument;
        if (error == 0) {
            std::vector<QuantitySample> saved = readSaved();
            saved.push_back(sample);
            // New samples go to the end, so the excess is cut from the front, longest-saved first;
            // one sample over the cap removes one.
            if (saved.size() > pvsim::Health::kMaxSavedSamples)
                saved.erase(saved.begin(), saved.end() - pvsim::Health::kMaxSavedSamples);
            if (!writeSaved(saved))
                error = kErrorDatabaseInaccessible;
        }
        // The caller hears the outcome before anchored queries hear of the sample, because
        // storeChanged only queues their pass behind this job.
        if (handler)
            handler(error == 0, error);
        if (error == 0)
            storeChanged();
    });
}

QueryID startAnchoredSampleQuery(const std::string& type, std::function<void(const SampleQuery&)> handler) {
    return startAnchored<SampleQuery, QuantitySample>(
        std::move(handler),
        [type](const pvsim::Health::Fixture& fixture) {
            std::vector<QuantitySample> out;
            for (auto& s : allSamples(fixture))
                if (s.type == type)
                    out.push_back(std::move(s));
            return out;
        },
        &sampleKey);
}

QueryID startAnchoredWorkoutQuery(double start, double end, bool watchOnly,
                                  std::function<void(const WorkoutQuery&)> handler) {
    return startAnchored<WorkoutQuery, WorkoutSample>(
        std::move(handler),
        [start, end, watchOnly](const pvsim::Health::Fixture& fixture) {
            std::vector<WorkoutSample> out;
            // Uses the same inclusive window as queryWorkoutSamples, so both select the same
            // workouts when the latter has no limit.
            for (auto& w : allWorkouts(fixture))
                if (!(watchOnly && !w.fromWatch) && w.end >= start && w.start <= end)
                    out.push_back(std::move(w));
            return out;
        },
        &workoutKey);
}

void stopQuery(QueryID query) {
    std::shared_ptr<AnchoredQuery> dropped;
    {
        std::lock_guard<std::mutex> lock(anchored().mutex);
        auto it = anchored().running.find(query);
        // Stopping an unknown or already stopped query does nothing, so a second call is harmless.
        if (it == anchored().running.end())
            return;
        // Keeps the query alive past the erase. Destroying it here could free the handler on the
        // caller's thread, under the lock, where a destructor that calls back into this code would
        // deadlock.
        dropped = std::move(it->second);
        anchored().running.erase(it);
    }
    // The handler goes on the store's queue, after any answer of it already running there.
    storeQueue()->async([dropped = std::move(dropped)] {});
}

} // namespace PVHealthStore
