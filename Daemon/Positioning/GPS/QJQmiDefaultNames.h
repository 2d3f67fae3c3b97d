#pragma once
// The texts the QMI client adapter's name providers give until a real provider is set (and again after
// it is set to none): a message id or a TLV type without a string definition.
#include <cstdint>
#include <string>

// "No string definition for 8<id>\n".
std::string QJQmiDefaultMessageName(uint16_t messageId);
// "No string definitions for message 8<id> tlv type <the type as one raw byte>\n".
std::string QJQmiDefaultTlvName(uint16_t messageId, uint8_t tlvType);
