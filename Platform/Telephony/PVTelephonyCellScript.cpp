/*
 * Turns the text of a cell script into a list of timed steps, all or nothing. The text is cut into
 * lines and each line into words: the first two give the offset and slot, and the third decides
 * whether the rest is a report starting with "@" or a list of cells. The report parsers fill the
 * step and return an empty string on success or the reason for refusal, while cells become
 * dictionaries. Steps gather in a local list that reaches the caller only after the last line has
 * passed.
 */
#include "Platform/Telephony/PVTelephonyCellScript.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVTextEncoding.h"
#include "Platform/Telephony/PVTelephonyConstants.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace {

constexpr size_t kMaxText = 1 << 20;
constexpr size_t kMaxSteps = 65536;
constexpr size_t kMaxCells = 64;
constexpr size_t kMaxLine = 4096;
// In seconds, so about 115 days.
constexpr double kMaxOffset = 1e7;

// Ties a script's technology name to the monitor's constant. The constant is held by address and
// read only when a cell is built, so the table does not depend on the order in which the constants
// are initialised.
struct Technology {
    const char* name;
    const char* const* constant;
    bool cdma;
};
// Names are matched exactly, so "lte" is unknown. The last column picks which four keys a cell's
// integers go under; SCDMA takes the MCC, MNC, LAC and cell identity ones.
const Technology kTechnologies[] = {
    {"GSM", &kYVCellMonitorRadioAccessTechnologyGSM, false},
    {"UTRAN", &kYVCellMonitorRadioAccessTechnologyUTRAN, false},
    {"UMTS", &kYVCellMonitorRadioAccessTechnologyUMTS, false},
    {"LTE", &kYVCellMonitorRadioAccessTechnologyLTE, false},
    {"SCDMA", &kYVCellMonitorRadioAccessTechnologyUTRAN2, false},
    {"CDMA1x", &kYVCellMonitorRadioAccessTechnologyCDMA1x, true},
    {"CDMAEVDO", &kYVCellMonitorRadioAccessTechnologyCDMAEVDO, true},
    {"CDMAHybrid", &kYVCellMonitorRadioAccessTechnologyCDMAHybrid, true},
};

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// count is therefore the separators plus one, which the field check in cellDictionary relies on.
// The parts are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        // After a trailing separator this equals the text's size, which find and substr both
        // accept, giving a last empty part.
        start = end + 1;
    }
}

// Runs of blanks count as one separator and no word is ever empty, so callers may take front() of
// any word.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The whole text must be one decimal number in the int32 range: "-1" passes, while "12x", "+5" and
// "2147483648" fail. For "12x", out has already become 12, so it means nothing after a false
// result.
bool integer(std::string_view text, int32_t& out) {
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Returns null and sets why when the cell is refused. For example "LTE,S,310,260,100,5" becomes a
// serving LTE cell with MCC 310, MNC 260, TAC 100 and cell identity 5.
PVDictionaryRef cellDictionary(std::string_view text, std::string& why) {
    auto fields = split(text, ',');
    if (fields.size() != 6) {
        why = "a cell needs six fields";
        return nullptr;
    }
    const Technology* technology = nullptr;
    for (const Technology& t : kTechnologies)
        if (fields[0] == t.name)
            technology = &t;
    if (!technology) {
        why = "unknown technology";
        return nullptr;
    }
    const char* type = nullptr;
    if (fields[1] == "S")
        type = kYVCellMonitorCellTypeServing;
    if (fields[1] == "N")
        type = kYVCellMonitorCellTypeNeighbor;
    if (fields[1] == "M")
        type = kYVCellMonitorCellTypeMonitor;
    if (fields[1] == "D")
        type = kYVCellMonitorCellTypeDetected;
    if (!type) {
        why = "unknown cell type";
        return nullptr;
    }
    // Only the form of the numbers is checked, so negative values are accepted too.
    int32_t v[4];
    for (int i = 0; i < 4; ++i)
        if (!integer(fields[static_cast<size_t>(i) + 2], v[i])) {
            why = "not an integer";
            return nullptr;
        }
    auto d = PVMutableDictionary::create();
    d->setValue(kYVCellMonitorCellRadioAccessTechnology, PVString::create(*technology->constant));
    d->setValue(kYVCellMonitorCellType, PVString::create(type));
    const bool lte = fields[0] == "LTE";
    const char* keys[4] = {kYVCellMonitorMCC, kYVCellMonitorMNC, lte ? kYVCellMonitorTAC : kYVCellMonitorLAC,
                           kYVCellMonitorCellId};
    const char* cdmaKeys[4] = {kYVCellMonitorSID, kYVCellMonitorNID, kYVCellMonitorBaseStationId,
                               kYVCellMonitorZoneId};
    // Position links a number to its key: "CDMA1x,S,1,2,3,4" stores SID 1, NID 2, base station 3
    // and zone 4.
    for (int i = 0; i < 4; ++i)
        d->setValue(technology->cdma ? cdmaKeys[i] : keys[i], PVNumber::createSInt32(v[i]));
    return d;
}

// The cast to unsigned char matters: isalnum is undefined for the negative values a plain char can
// hold.
bool scriptWord(std::string_view text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return true;
}

// "@emergencymode <type 0-4> <enabled 0|1>" and "@emergencycall start|connected|end".
std::string emergencyStep(const std::vector<std::string_view>& w, PVCellScriptStep& step) {
    using Kind = PVCellScriptStep::Kind;
    // The parser has already ensured three words, so w[2] exists. Word counts include the offset,
    // slot and report name, which makes two arguments five words.
    if (w[2] == "@emergencymode") {
        if (w.size() != 5)
            return "wrong number of arguments for @emergencymode";
        step.kind = Kind::EmergencyMode;
        if (!integer(w[3], step.value) || !integer(w[4], step.flag))
            return "not an integer";
        if (step.value < 0 || step.value > 4)
            return "an emergency mode's type is 0 to 4";
        if (step.flag != 0 && step.flag != 1)
            return "a flag is 0 or 1";
        return {};
    }
    if (w.size() != 4)
        return "wrong number of arguments for @emergencycall";
    if (w[3] != "start" && w[3] != "connected" && w[3] != "end")
        return "an emergency call is start, connected or end";
    step.kind = Kind::EmergencyCall;
    // Copied, because the words are views into the script's text and the step may outlive it.
    step.text = std::string(w[3]);
    return {};
}

// "@suplinit <hex>": a SUPL push by SMS of 1 to 1024 bytes, as even-length hexadecimal text.
std::string suplInitStep(const std::vector<std::string_view>& w, PVCellScriptStep& step) {
    if (w.size() != 4)
        return "wrong number of arguments for @suplinit";
    const std::string_view hex = w[3];
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2048)
        return "a SUPL push is 1 to 1024 bytes of hexadecimal text";
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = PVHexDigitValue(hex[i]), low = PVHexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return "a SUPL push is 1 to 1024 bytes of hexadecimal text";
        // For example "4F" gives 4 * 16 + 15 = 79. Zero bytes are kept, so the text must be read
        // by its size and not as a C string.
        bytes.push_back(char(high * 16 + low));
    }
    step.kind = PVCellScriptStep::Kind::SuplInit;
    step.text = std::move(bytes);
    return {};
}

// "@emergencypath up|down": the slot's cellular emergency agent path.
std::string emergencyPathStep(const std::vector<std::string_view>& w, PVCellScriptStep& step) {
    if (w.size() != 4)
        return "wrong number of arguments for @emergencypath";
    if (w[3] != "up" && w[3] != "down")
        return "an emergency path is up or down";
    step.kind = PVCellScriptStep::Kind::EmergencyPath;
    step.text = std::string(w[3]);
    return {};
}

// A report line's words after the slot: "@<kind>" and its arguments. Empty when it is well formed.
std::string reportStep(const std::vector<std::string_view>& w, PVCellScriptStep& step) {
    using Kind = PVCellScriptStep::Kind;
    if (w[2] == "@emergencymode" || w[2] == "@emergencycall")
        return emergencyStep(w, step);
    if (w[2] == "@suplinit")
        return suplInitStep(w, step);
    if (w[2] == "@emergencypath")
        return emergencyPathStep(w, step);
    // The regular reports: an optional word, then an optional integer, always in that order.
    struct Form {
        const char* name;
        Kind kind;
        bool text;
        bool value;
    } const forms[] = {
        {"@display", Kind::DisplayStatus, true, true},
        {"@inhome", Kind::InHomeCountry, false, true},
        {"@subscription", Kind::Subscription, true, false},
        {"@prefdata", Kind::PreferredDataSim, false, false},
        {"@dualsim", Kind::DualSimCapability, false, true},
    };
    for (const Form& form : forms) {
        if (w[2] != form.name)
            continue;
        // So "@display" needs 5 words, "@inhome" 4 and "@prefdata" 3.
        const size_t wanted = 3 + (form.text ? 1 : 0) + (form.value ? 1 : 0);
        if (w.size() != wanted)
            return std::string("wrong number of arguments for ") + form.name;
        step.kind = form.kind;
        size_t at = 3;
        if (form.text) {
            if (!scriptWord(w[at]))
                return "bad word";
            step.text = std::string(w[at++]);
        }
        if (form.value) {
            if (!integer(w[at], step.value))
                return "not an integer";
            // The capability may be any int32; the other integers in this table are flags.
            if (form.kind != Kind::DualSimCapability && step.value != 0 && step.value != 1)
                return "a flag is 0 or 1";
        }
        return {};
    }
    return "unknown report";
}

bool fail(std::string& error, size_t line, const std::string& why) {
    error = "cell script line " + std::to_string(line) + ": " + why;
    return false;
}

} // namespace

bool PVTelephonyParseCellScript(std::string_view text, std::vector<PVCellScriptStep>& steps,
                                std::string& error) {
    // Cleared first, so a refused script leaves no steps of an earlier one behind.
    steps.clear();
    if (text.size() > kMaxText)
        return fail(error, 0, "script too large");
    std::vector<PVCellScriptStep> parsed;
    size_t lineNumber = 0;
    double lastOffset = 0;
    for (std::string_view line : split(text, '\n')) {
        // Skipped lines count too, so the number in an error matches the script's own lines.
        ++lineNumber;
        // Without this, a file with CR LF line ends would fail, since words() does not strip the
        // CR and "-" would no longer match.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Tested before comments are recognised, so an overlong "#" line is refused as well.
        if (line.size() > kMaxLine)
            return fail(error, lineNumber, "line too long");
        auto w = words(line);
        if (w.empty() || w[0].front() == '#')
            continue;
        if (w.size() < 3)
            return fail(error, lineNumber, "needs an offset, a slot and cells");
        PVCellScriptStep step;
        auto [end, ec] = std::from_chars(w[0].data(), w[0].data() + w[0].size(), step.offset);
        // from_chars accepts "inf" and "nan", and a NaN would slip past both range comparisons,
        // hence isfinite. Equal offsets are allowed, and as lastOffset starts at 0 negative ones
        // are not.
        if (ec != std::errc() || end != w[0].data() + w[0].size() || !std::isfinite(step.offset) ||
            step.offset < lastOffset || step.offset > kMaxOffset)
            return fail(error, lineNumber, "bad offset");
        lastOffset = step.offset;
        if (w[1] != "1" && w[1] != "2")
            return fail(error, lineNumber, "the slot is 1 or 2");
        step.slot = w[1] == "1" ? 1 : 2;
        std::vector<PVTypeRef> cells;
        if (w[2].front() == '@') {
            std::string why = reportStep(w, step);
            if (!why.empty())
                return fail(error, lineNumber, why);
        } else if (!(w.size() == 3 && w[2] == "-")) {
            // A lone "-" never gets here and leaves the list empty. Beside other words it is read
            // as a cell and fails for want of six fields.
            if (w.size() - 2 > kMaxCells)
                return fail(error, lineNumber, "too many cells");
            for (size_t i = 2; i < w.size(); ++i) {
                std::string why;
                auto cell = cellDictionary(w[i], why);
                if (!cell)
                    return fail(error, lineNumber, why);
                cells.push_back(cell);
            }
        }
        step.cells = PVArray::create(std::move(cells));
        // Tested before adding, so exactly kMaxSteps steps still pass.
        if (parsed.size() == kMaxSteps)
            return fail(error, lineNumber, "too many reports");
        parsed.push_back(std::move(step));
    }
    steps = std::move(parsed);
    return true;
}
