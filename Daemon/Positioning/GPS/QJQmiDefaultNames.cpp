/*
 * Builds the fallback name texts, with the id in decimal right behind a literal 8: id 33 reads
 * "833".
 */
#include "Daemon/Positioning/GPS/QJQmiDefaultNames.h"

std::string QJQmiDefaultMessageName(uint16_t messageId) {
    return "No string definition for 8" + std::to_string(messageId) + "\n";
}

std::string QJQmiDefaultTlvName(uint16_t messageId, uint8_t tlvType) {
    std::string text = "No string definitions for message 8" + std::to_string(messageId) + " tlv type ";
    text.push_back(char(tlvType));
    return text + "\n";
}
