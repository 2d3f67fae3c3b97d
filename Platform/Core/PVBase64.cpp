/*
 * Turns bytes into Base64 text through an in-memory libxml2 writer, and text back into bytes with
 * a small bit accumulator. The two directions share no state. A failed encode leaves out
 * untouched, but a failed decode may leave the bytes read so far in it.
 */
#include "Platform/Core/PVBase64.h"

#include <climits>
#include <libxml/xmlwriter.h>

bool PVBase64Encode(const void* bytes, size_t length, std::string& out) {
    if (length > size_t(INT_MAX))
        return false;
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer)
        return false;
    xmlTextWriterPtr writer = xmlNewTextWriterMemory(buffer, 0);
    if (!writer) {
        xmlBufferFree(buffer);
        return false;
    }
    bool ok = length == 0 ||
              xmlTextWriterWriteBase64(writer, static_cast<const char*>(bytes), 0, int(length)) != -1;
    // The writer buffers its output, so the text must be flushed before the buffer is read.
    if (ok && xmlTextWriterFlush(writer) < 0)
        ok = false;
    if (ok)
        out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), size_t(xmlBufferLength(buffer)));
    // The writer still refers to the buffer, so it goes first.
    xmlFreeTextWriter(writer);
    xmlBufferFree(buffer);
    return ok;
}

bool PVBase64Decode(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    size_t symbols = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return false;
        if (padding)
            return false; // data after padding
        ++symbols;
        // Only the low bits of acc matter; older ones shift out. For "TWE=", 19 and 22 give 12
        // bits and the byte 77, then 4 makes 10 bits and the byte 97.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    if (padding > 2 || symbols % 4 != 0 ||
        (padding && size_t(padding) != (4 - (symbols - size_t(padding)) % 4) % 4))
        return false;
    // The bits left over must be zero in canonical text; we accept them as other decoders do.
    return true;
}
