/*
 * Reads timed event lines from a file and hands each one to a callback once the platform clock
 * reaches its time. playScriptFile opens the file on the caller's thread; everything after that
 * runs on one serial queue, so the player's state needs no lock. play() posts what is due, reads
 * one line ahead and sets a timer that calls play() again. A repeat line moves the same reader
 * back to a remembered offset and raises the round count, so later rounds are worked out as they
 * are read.
 */
#include "Platform/Sim/PVSimScript.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

namespace pvsim {

double ScriptLine::number(const char* key) const {
    auto found = values.find(key);
    return found == values.end() ? 0.0 : std::strtod(found->second.c_str(), nullptr);
}

std::string ScriptLine::text(const char* key) const {
    auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

namespace {

// The message for a line that is too long spells this number out, so the two change together.
constexpr size_t kMaxLineBytes = 4096;

PVLogRef scriptLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Simulation", "Script");
    return log;
}

PVDispatchQueueRef scriptQueue() {
    // The queue is shared, so a handler that blocks holds up the lines of every script.
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("pvsim.script");
    return queue;
}

} // namespace

namespace {

// A control character within a word (white space only separates words): a NUL would cut a key short
// where it is looked up by its C text.
bool holdsControlCharacter(const std::string& word) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    return std::any_of(word.begin(), word.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

} // namespace

bool parseScriptLine(const std::string& what, const std::string& text, ScriptLine& line) {
    // A blank or comment line leaves the caller's line as it was; a bad line further down clears
    // it.
    if (text.empty() || text[0] == '#')
        return false;
    std::istringstream words(text);
    line = ScriptLine();
    bool usable = (words >> line.at >> line.kind) && line.at >= 0 && line.at <= 1e6 &&
                  !holdsControlCharacter(line.kind);
    for (std::string word; usable && words >> word;) {
        usable = !holdsControlCharacter(word);
        // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
        const auto eq = word.find('=');
        if (usable && eq != std::string::npos)
            line.values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    // One bad word drops the whole line, including the values already stored from it.
    if (!usable) {
        line = ScriptLine();
        PVLOG_ERROR(scriptLog(), "%{public}s line skipped: %{public}s", what.c_str(), text.c_str());
    }
    return usable;
}

namespace {

// One line waits for its time on the scripts' queue; the next is read when it has gone out.
class Player : public std::enable_shared_from_this<Player> {
public:
    explicit Player(ScriptPlay play) : fPlay(std::move(play)) {}

    bool open(const std::string& path) {
        fPath = path;
        std::string error;
        if (fReader.open(path, &error))
            return true;
        PVLOG_ERROR(scriptLog(), "%{public}s %{public}s cannot be read: %{public}s", fPlay.what.c_str(),
                    path.c_str(), error.c_str());
        return false;
    }

    void play() {
        if (fPlay.current && !fPlay.current())
            return;
        // The first call skips the past and leaves fNext loaded. Later calls come from the timer
        // with fNext still waiting, so nothing is read before it is posted.
        if (!fStarted) {
            fStarted = true;
            if (!catchUp())
                return;
        } else if (!fHasNext && !readNext()) {
            return;
        }
        // Every line whose time has come goes out now, in the script's order.
        while (PVMachAbsoluteTime() >= deadlineOf(fNext)) {
            fPlay.post(fNext);
            // current is asked again after each post, so a handler that ends the play also stops
            // the other lines already due.
            if (!readNext() || (fPlay.current && !fPlay.current()))
                return;
        }
        // The waiting line holds the player.
        scriptQueue()->after(deadlineOf(fNext), [self = shared_from_this()] { self->play(); });
    }

private:
    // With "3.0 repeat from=1" the period is 2, so a line at 1.0 plays in round 2 at 1 + 2 * 2 = 5
    // seconds. The cap keeps the product within 64 bits: 1e9 seconds are 1e18 ns, while a million
    // rounds of a long period could reach 1e21.
    PVDispatchTime deadlineOf(const ScriptLine& line) const {
        const double seconds = line.at + double(line.round) * fPeriod;
        return fPlay.startNs + uint64_t(std::min(seconds, 1e9) * 1e9);
    }

    // Started 2.5 s late on sync 0.1, count 1, count 2, state 2.2 and count 3, this posts sync,
    // the count of 2 and state, and leaves the count of 3 in fNext. A line due exactly now is not
    // past; the loop in play() posts it.
    bool catchUp() {
        std::map<std::string, ScriptLine> latest;
        bool more;
        const uint64_t now = PVMachAbsoluteTime();
        while ((more = readNext()) && deadlineOf(fNext) < now)
            latest[fNext.kind] = fNext;
        std::vector<ScriptLine> due;
        for (auto& [kind, line] : latest)
            due.push_back(std::move(line));
        // The map yields kinds by name, so time order has to be restored. Deadlines are compared
        // rather than at, because the lines may come from different rounds.
        std::stable_sort(due.begin(), due.end(), [this](const ScriptLine& a, const ScriptLine& b) {
            return deadlineOf(a) < deadlineOf(b);
        });
        for (auto& line : due)
            fPlay.post(line);
        // False means the script ended within the past; its last lines have gone out by then.
        return more;
    }

    // The next line to play into fNext; false at the end of the script (the player then ends).
    bool readNext() {
        fHasNext = false;
        for (std::string text;;) {
            const auto result = fReader.next(text);
            if (result == PVLineReader::Result::TooLong) {
                PVLOG_ERROR(scriptLog(), "%{public}s %{public}s: a line longer than 4096 bytes skipped",
                            fPlay.what.c_str(), fPath.c_str());
                continue;
            }
            if (result != PVLineReader::Result::Line) {
                if (result == PVLineReader::Result::Error)
                    PVLOG_ERROR(scriptLog(), "%{public}s %{public}s cannot be read on", fPlay.what.c_str(),
                                fPath.c_str());
                return false;
            }
            ScriptLine line;
            if (!parseScriptLine(fPlay.what, text, line))
                continue;
            if (line.kind == "repeat") {
                // After a successful repeat the reader stands at the loop's first line, so reading
                // on gives the next round. Lines below a repeat line are therefore never reached.
                if (!repeat(line))
                    return false;
                continue;
            }
            line.round = fRound;
            // The line is parsed afresh each round, so the raise starts from the file's value: n=4
            // with amount 8 is 12 in round 1 and 20 in round 2. In round 0 fRaise is still empty
            // and values stay as written.
            for (const auto& [key, amount] : fRaise)
                if (line.values.count(key))
                    line.values[key] = std::to_string(line.number(key.c_str()) + fRound * amount);
            fNext = std::move(line);
            fHasNext = true;
            return true;
        }
    }

    // A "repeat" line: the next round starts, from the first line at or after "from".
    bool repeat(const ScriptLine& line) {
        // Period, amounts and loop offset are fixed when the repeat line is first met; later
        // rounds only count and seek.
        if (fRound == 0) {
            const double from = line.number("from");
            // A round shorter than a millisecond would spin through its rounds.
            if (!(from >= 0) || !(line.at - from >= 0.001)) {
                PVLOG_ERROR(
                    scriptLog(),
                    "%{public}s %{public}s: repeat at %{public}g from %{public}g refused (from must lie "
                    "a millisecond or more before the line)",
                    fPlay.what.c_str(), fPath.c_str(), line.at, from);
                return false;
            }
            fPeriod = line.at - from;
            for (const auto& [key, value] : line.values)
                if (key != "from")
                    fRaise[key] = line.number(key.c_str());
            if (!findLoop(from))
                return false;
        }
        if (fRound >= 1000000) // a million rounds: the script has played long enough
            return false;
        ++fRound;
        return fReader.seek(fLoopOffset);
    }

    // The offset of the first line at or after from (read once, from the top).
    bool findLoop(double from) {
        if (!fReader.seek(0))
            return false;
        for (std::string text;;) {
            // Taken before the read, so that seeking to it yields this line again.
            const uint64_t offset = fReader.offset();
            const auto result = fReader.next(text);
            if (result == PVLineReader::Result::TooLong)
                continue;
            if (result != PVLineReader::Result::Line)
                break;
            ScriptLine line;
            if (parseScriptLine(fPlay.what, text, line) && line.kind != "repeat" && line.at >= from) {
                fLoopOffset = offset;
                return true;
            }
        }
        PVLOG_ERROR(scriptLog(), "%{public}s %{public}s: no line to repeat from %{public}g",
                    fPlay.what.c_str(), fPath.c_str(), from);
        return false;
    }

    ScriptPlay fPlay;
    PVLineReader fReader{kMaxLineBytes};
    std::string fPath;
    // Holds a line still to be played only while fHasNext is true.
    ScriptLine fNext;
    bool fHasNext = false;
    bool fStarted = false;
    unsigned fRound = 0;
    // Stays 0 until the first repeat, when it becomes the seconds from "from" to the repeat line.
    double fPeriod = 0;
    std::map<std::string, double> fRaise;
    uint64_t fLoopOffset = 0;
};

} // namespace

bool playScriptFile(const std::string& path, ScriptPlay play) {
    // Taken here rather than on the queue, so time spent waiting behind other scripts counts as
    // lateness and does not shift the script.
    if (!play.startNs)
        play.startNs = PVMachAbsoluteTime();
    auto player = std::make_shared<Player>(std::move(play));
    if (!player->open(path))
        return false;
    // The closure, and later each timer's, owns the player. When play() returns without setting a
    // timer, the last reference goes and the player with it.
    scriptQueue()->async([player] { player->play(); });
    return true;
}

} // namespace pvsim
