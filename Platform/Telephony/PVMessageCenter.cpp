/*
 * Simulates an SMS centre: a text or binary message becomes one entry, which take() refuses, or
 * numbers, journals in memory and appends to a file, then reports as sent or failed if the chosen
 * outcome says so. One mutex guards the outcome, journal and last identifier, and is released
 * before file work and reports. The converter shares none of that state: it runs its own list of
 * conversions over its source on each read.
 */
#include "Platform/Telephony/PVMessageCenter.h"

#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Time/PVTime.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kJournalLimit = 64;

struct CenterState {
    std::mutex mutex;
    pvsim::MessageCenter::Outcome outcome = pvsim::MessageCenter::Outcome::AcceptAndReportSent;
    std::vector<pvsim::MessageCenter::Message> journal;
    uint32_t lastTrackingID = 0;
};

// Allocated once and never deleted, so calls made while static objects are being destroyed still
// find a live mutex and journal.
CenterState& center() {
    static CenterState* s = new CenterState;
    return *s;
}

PVLogRef logHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Telephony");
    return log;
}

// One journal line's field: a newline, a tab or a backslash would break the line's shape.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The backslash is doubled too, so a typed backslash followed by n cannot be mistaken for
        // an escaped newline.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Called without the centre's mutex. A refused directory or failed open is only logged: the
// message is already accepted, so its sender still gets an identifier.
void appendToFile(const pvsim::MessageCenter::Message& message) {
    const std::string path = pvsim::MessageCenter::journalFilePath();
    const std::string directory = path.substr(0, path.rfind('/'));
    std::string why;
    if (!PVRoot::makeDirectories(directory, 0700, &why)) {
        PVLogWithFormat(logHandle(), kPVLogTypeFault, "SMS journal directory refused: %s", why.c_str());
        return;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970);
    std::string line = std::string("time=") + time + "\tslot=" + std::to_string(message.slot) +
                       "\tid=" + std::to_string(message.trackingID) + "\tto=" + escaped(message.recipient);
    if (message.binary)
        line += "\tport=" + std::to_string(message.destinationPort) + "\tpayload=" + hex(message.payload);
    else
        line += "\ttext=" + escaped(message.text);
    line += '\n';
    // O_APPEND adds each line after the earlier ones; O_NOFOLLOW makes the open fail if the last
    // path component is a symbolic link. Mode 0600 matters only on creation.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PVLogWithFormat(logHandle(), kPVLogTypeFault, "SMS journal file cannot be opened");
        return;
    }
    PVWriteAll(fd, line.data(), line.size());
    close(fd);
}

// Accepts or refuses one message; accepted ones are journaled and, as told, reported later.
bool take(pvsim::MessageCenter::Message message, uint32_t& trackingID) {
    pvsim::MessageCenter::Outcome outcome;
    {
        // The outcome is copied under the lock, so a later setOutcome() cannot change how this
        // message is reported. A refusal returns before the counter moves, leaving trackingID and
        // the journal untouched.
        std::lock_guard lock(center().mutex);
        outcome = center().outcome;
        if (outcome == pvsim::MessageCenter::Outcome::Refuse)
            return false;
        message.trackingID = ++center().lastTrackingID;
        center().journal.push_back(message);
        // The 65th entry pushes out the first; the file is not trimmed with it.
        if (center().journal.size() > kJournalLimit)
            center().journal.erase(center().journal.begin());
    }
    trackingID = message.trackingID;
    appendToFile(message);
    // The report is queued on each client's queue, so it arrives after the sender has kept the identifier.
    if (outcome == pvsim::MessageCenter::Outcome::AcceptAndReportSent)
        pvsim::Telephony::postSmsSent(message.slot, true, message.trackingID, 0, 0);
    else if (outcome == pvsim::MessageCenter::Outcome::AcceptAndReportFailed)
        pvsim::Telephony::postSmsSent(message.slot, false, message.trackingID, 1, 2);
    return true;
}

// --- the GSM 7-bit default alphabet ---

// The basic table, by septet (0x1B, the escape, maps to nothing).
constexpr char32_t kBasic[128] = {
    U'@',    U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',
    U'\u00F2', U'\u00C7', U'\n',   U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5',
    U'\u0394', U'_',    U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8',
    U'\u03A3', U'\u0398', U'\u039E', 0,       U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',
    U' ',    U'!',      U'"',      U'#',      U'\u00A4', U'%',      U'&',      U'\'',
    U'(',    U')',      U'*',      U'+',      U',',      U'-',      U'.',      U'/',
    U'0',    U'1',      U'2',      U'3',      U'4',      U'5',      U'6',      U'7',
    U'8',    U'9',      U':',      U';',      U'<',      U'=',      U'>',      U'?',
    U'\u00A1', U'A',    U'B',      U'C',      U'D',      U'E',      U'F',      U'G',
    U'H',    U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',
    U'P',    U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',
    U'X',    U'Y',      U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',
    U'\u00BF', U'a',    U'b',      U'c',      U'd',      U'e',      U'f',      U'g',
    U'h',    U'i',      U'j',      U'k',      U'l',      U'm',      U'n',      U'o',
    U'p',    U'q',      U'r',      U's',      U't',      U'u',      U'v',      U'w',
    U'x',    U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',
};

// A character reached through the escape: toGsm() emits 0x1B and then this septet, so each one
// costs two units. U+20AC gives 0x1B, 0x65.
struct Extension {
    char32_t character;
    uint8_t septet;
};
constexpr Extension kExtension[] = {{U'\f', 0x0A}, {U'^', 0x14},      {U'{', 0x28}, {U'}', 0x29},
                                    {U'\\', 0x2F}, {U'[', 0x3C},      {U'~', 0x3D}, {U']', 0x3E},
                                    {U'|', 0x40},  {U'\u20AC', 0x65}};

// The lead byte gives the number of continuation bytes and the top bits; each continuation byte
// adds six more. E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
std::vector<uint32_t> decodeUtf8(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        size_t extra = 0;
        uint32_t c = b;
        if (b >= 0x80) {
            if ((b & 0xE0) == 0xC0) {
                extra = 1;
                c = b & 0x1F;
            } else if ((b & 0xF0) == 0xE0) {
                extra = 2;
                c = b & 0x0F;
            } else if ((b & 0xF8) == 0xF0) {
                extra = 3;
                c = b & 0x07;
            } else {
                out.push_back(0xFFFD);
                ++i;
                continue;
            }
        }
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= bytes.size() || (bytes[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (bytes[i + k] & 0x3F);
        }
        // Only the lead byte is skipped, so the byte that broke the sequence is read afresh: C3 41
        // gives U+FFFD and then 'A'.
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

std::vector<uint32_t> toGsm(const std::vector<uint32_t>& characters) {
    std::vector<uint32_t> out;
    for (uint32_t c : characters) {
        int septet = -1;
        // Septet 0x1B is skipped because its table entry is 0: without that test a NUL character
        // would match it and emit a bare escape. NUL becomes '?' instead.
        for (int s = 0; s < 128; ++s)
            if (s != 0x1B && kBasic[s] == c) {
                septet = s;
                break;
            }
        if (septet >= 0) {
            out.push_back(uint32_t(septet));
            continue;
        }
        bool extended = false;
        for (const auto& e : kExtension)
            if (e.character == c) {
                out.push_back(0x1B);
                out.push_back(e.septet);
                extended = true;
                break;
            }
        if (!extended)
            out.push_back(0x3F); // '?'
    }
    return out;
}

// Each septet goes in above the bits still waiting, and whole octets leave from the bottom. 0x68,
// 0x65 make 0x32E8: E8 goes out and the six bits left form 0x32. At most 7 bits wait between
// septets, so the accumulator never needs more than 14.
std::vector<uint32_t> pack(const std::vector<uint32_t>& septets) {
    std::vector<uint32_t> out;
    uint32_t accumulator = 0;
    int bits = 0;
    for (uint32_t s : septets) {
        accumulator |= (s & 0x7F) << bits;
        bits += 7;
        while (bits >= 8) {
            out.push_back(accumulator & 0xFF);
            accumulator >>= 8;
            bits -= 8;
        }
    }
    // Zero bits pad the last octet; eight septets fill seven octets exactly and skip this.
    if (bits > 0)
        out.push_back(accumulator & 0xFF);
    return out;
}

} // namespace

YVMessageCenter& YVMessageCenter::sharedMessageCenter() {
    static YVMessageCenter* shared = new YVMessageCenter;
    return *shared;
}

// All recipients share one entry and one identifier, joined by commas as in 100,200. An empty
// recipient list and a refusal both return 1, and the flag is ignored.
int32_t YVMessageCenter::sendSMS(const YVMessage& message, bool, uint32_t& trackingID) {
    pvsim::MessageCenter::Message entry;
    entry.slot = message.context().slotID;
    for (const auto& recipient : message.recipients())
        entry.recipient += (entry.recipient.empty() ? "" : ",") + recipient;
    entry.text = message.text();
    if (message.recipients().empty())
        return 1;
    return take(std::move(entry), trackingID) ? 0 : 1;
}

// Only the slot, destination, destination port and payload reach the journal. An empty destination
// is refused before take(), so it uses up no identifier.
bool YVMessageCenter::sendBinarySMS(const YVBinarySMS& message, uint32_t& trackingID) {
    pvsim::MessageCenter::Message entry;
    entry.slot = message.context().slotID;
    entry.recipient = message.destinationAddress();
    entry.binary = true;
    entry.destinationPort = message.dstPort();
    entry.payload = message.payload();
    if (entry.recipient.empty())
        return false;
    return take(std::move(entry), trackingID);
}

PVTelephonySubscriptionContext YVSubscriptionContextForSlot(uint32_t slot) {
    PVTelephonySubscriptionContext context;
    context.slotID = slot <= 2 ? slot : 0;
    return context;
}

// Only the conversion number counts; the other arguments are ignored. Accepted numbers accumulate
// for the converter's lifetime, since nothing in it clears the list.
bool YVTextConverter::pushConversion(int32_t conversion, int32_t, int32_t, int32_t) {
    if (conversion != 2 && conversion != 7 && conversion != 16)
        return false;
    fConversions.push_back(conversion);
    return true;
}

void YVTextConverter::setSource(const uint8_t* bytes, size_t length) {
    fSource.assign(bytes, bytes + length);
}

// Works on a copy, so the source and conversions stay and a second read starts again from the
// first byte.
std::vector<uint8_t> YVTextConverter::read(size_t maxCharacters) {
    std::vector<uint32_t> units(fSource.begin(), fSource.end());
    for (int32_t conversion : fConversions) {
        if (conversion == 2)
            units = decodeUtf8(std::vector<uint8_t>(units.begin(), units.end()));
        else if (conversion == 7)
            units = toGsm(units);
        else
            units = pack(units);
    }
    if (units.size() > maxCharacters)
        units.resize(maxCharacters);
    std::vector<uint8_t> out;
    out.reserve(units.size());
    // Units wider than a byte can remain when the last conversion is 2: U+00E9 comes out as E9,
    // U+20AC as '?'.
    for (uint32_t u : units)
        out.push_back(uint8_t(u > 0xFF ? '?' : u));
    return out;
}

namespace pvsim::MessageCenter {

void setOutcome(Outcome outcome) {
    std::lock_guard lock(center().mutex);
    center().outcome = outcome;
}

std::vector<Message> journal() {
    std::lock_guard lock(center().mutex);
    return center().journal;
}

std::string journalFilePath() {
    return PVRoot::path("/var/log/telephony/sms-journal.txt");
}

// The identifier counter is kept, so messages accepted after a reset do not start again at 1 and a
// late report cannot match a new message.
void reset() {
    std::lock_guard lock(center().mutex);
    center().journal.clear();
    center().outcome = Outcome::AcceptAndReportSent;
}

} // namespace pvsim::MessageCenter
