#pragma once
// The prompt agent's line protocol over its socket, one message a line, fields separated by tabs, every
// text escaped (%25 %09 %0A and every other control byte as %XX), so no text can split or add a field:
//   daemon to agent: "ALERT\t<id>\t<flags>\t<header>\t<message>\t<default>\t<alternate>\t<other>"
//                    "CANCEL\t<id>"
//   agent to daemon: "ANSWER\t<id>\t<response>"
// Both ends read outside input: decoders refuse lines longer than kMaxLineBytes, malformed numbers and
// wrong field counts.
#include "Platform/Alerts/PVAlerts.h"

#include <optional>
#include <string>
#include <string_view>

namespace PVAlertProtocol {

constexpr size_t kMaxLineBytes = 16384;

std::string escape(std::string_view text);
std::optional<std::string> unescape(std::string_view text);

// Lines without their newline.
std::string encodeAlert(const PVAlerts::Alert& alert);
std::string encodeCancel(uint64_t id);
std::string encodeAnswer(uint64_t id, uint32_t response);

std::optional<PVAlerts::Alert> decodeAlert(std::string_view line);
std::optional<uint64_t> decodeCancel(std::string_view line);
struct Answer {
    uint64_t id = 0;
    uint32_t response = PVAlerts::kResponseNone;
};
std::optional<Answer> decodeAnswer(std::string_view line);

// Splits complete lines off the front of buffer; false when a line (or the unfinished rest) is longer
// than kMaxLineBytes, after which the peer is dropped.
bool takeLines(std::string& buffer, std::vector<std::string>& lines);

} // namespace PVAlertProtocol
