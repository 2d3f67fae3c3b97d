#pragma once
// QJXtraInjector: checks a downloaded predicted-orbit (XTRA) file and hands it, cut into parts of at most
// 998 bytes, to a sender that injects each part into a baseband GNSS engine.
//
// The checks (shared with the QMI position service manager): a byte order of 0 or 1; for versions 1
// and 2 the file's checksum over the whole file with its checksum bytes zeroed; from version 3 on, the
// file is a chain of sub-files, each with its own byte order, size, checksum and signature record, which
// must lie inside the data read (its 64 signature bytes are left out of the checksum, not verified here).
// Offsets and sizes from the file are summed in 64 bits.
//
// Limits: the injection message counts the total in 16 bits and the part index in 8, so the largest
// file taken is 65534 bytes (below the engine's maximum, which is capped at 65535 and must not be
// reached: a file filling it is not known to end there), and the read buffer never exceeds the file's
// size plus one. A file of fewer than 10000 bytes is no predicted-orbit file. Runs on the caller's silo;
// the sender is called synchronously, once per part, in order.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QJXtraInjector {
public:
    using Sender =
        std::function<void(uint8_t partIndex, uint16_t totalLength, const std::vector<uint8_t>& part)>;

    static constexpr size_t kMinFileSize = 10000;
    static constexpr size_t kPartSize = 998;
    static constexpr int kMaxFileSize = 65535; // the 16-bit total; a file must stay below it

    // The check results (the QMI manager reports them with its refusal notification).
    enum CheckResult : int {
        kCheckOk = 0,
        kCheckTooSmall = 3,
        kCheckByteOrder = 5,
        kCheckNoRoomForCrc = 6,
        kCheckNoRoomForFileSize = 7,
        kCheckNoRoomForSignatureOffset = 8,
        kCheckZeroFileSize = 9,
        kCheckFileSizePastEnd = 10,
        kCheckSignaturePastEnd = 11,
        kCheckCrcMismatch = 12,
    };

    explicit QJXtraInjector(Sender sender);

    // Reads, checks and sends the file; reports only through the log. maxSize: the engine's maximum.
    void injectXtraDataFromFile(const std::string& path, int maxSize);
    // Cuts data into parts and calls the sender for each; a length the message cannot count is refused.
    void sendInjectXtraData(const char* data, int length);

    static uint32_t xtraCrc(const void* data, uint32_t length, uint8_t byteOrder);
    // Checks a whole file in place; the buffer is left as it was. One of CheckResult.
    static int checkXtraData(std::vector<uint8_t>& buffer);

private:
    Sender fSender;
};
