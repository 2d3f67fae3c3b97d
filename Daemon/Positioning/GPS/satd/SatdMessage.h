#pragma once
// Reading one dictionary that the GNSS daemon sent: byte data under "satdResponse" is a Response, else
// byte data under "satdIndication" an Indication ("satdResponse" is looked at first, so a dictionary with
// both is a response only). A value of another kind under a key is passed over, as if the key were not
// there; bytes that do not parse make the message Malformed: nothing half-parsed is ever handed on. An indication is parsed into `spare` when
// one is given (a message read before: the parse clears every field of it first), else into a new one.
// Any thread.
#include <memory>

class PVDictionary;
namespace proto::satd {
class Response;
class Indication;
} // namespace proto::satd

namespace satd {
struct DecodedMessage {
    enum Kind { Response, Indication, MalformedResponse, MalformedIndication, Neither };
    Kind kind = Neither;
    std::unique_ptr<proto::satd::Response> response;
    std::unique_ptr<proto::satd::Indication> indication;
    DecodedMessage();
    ~DecodedMessage();
    DecodedMessage(DecodedMessage&&) noexcept;
};
DecodedMessage decodeMessage(const PVDictionary& body,
                             std::unique_ptr<proto::satd::Indication> spare = nullptr);
} // namespace satd
