#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsRti.h"

#include "Daemon/Positioning/GPS/Zephyr/QJGpsUtilities.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"

#include <cstdio>
#include <string>

namespace qmi::pds {

bool extractUnusableForSvIndex(const uint8_t* mask, size_t length, size_t svIndex) {
    PV_ASSERT_MSG(mask != nullptr, "unusableSvBitMask != nullptr");
    PV_ASSERT_MSG(length >= 1 && (length - 1) >= svIndex / 8, "(dataLen-1) >= (svIndex / 8)");
    return (mask[length - 1 - svIndex / 8] >> (svIndex % 8)) & 1;
}

RtiContents::RtiContents() {
    for (int c = 0; c < kConstellationCount; ++c)
        fUnusable[c].assign(size_t(kSatelliteCount[c]), false);
}

bool RtiContents::fillUnusableForConstellation(int constellation, const uint8_t* mask, size_t length) {
    if (!mask) {
        QJ_QMI_ERROR("#rti,invalid unusableSvBitMask");
        return false;
    }
    if (length == 0) {
        QJ_QMI_ERROR("#rti,non-positive dataLen,%zu", length);
        return false;
    }
    if (constellation < 0 || constellation >= kConstellationCount) {
        QJ_QMI_FAULT("#rti,invalid gnss_index,%d", constellation);
        return false;
    }
    // The file is outside input: a mask too short for the constellation is refused here rather than
    // left to the reader's assertion.
    const size_t count = size_t(kSatelliteCount[constellation]);
    if (length * 8 < count) {
        QJ_QMI_ERROR("#rti,short unusableSvBitMask,gnss_index,%d,dataLen,%zu", constellation, length);
        return false;
    }
    for (size_t i = 0; i < count; ++i)
        fUnusable[constellation][i] = extractUnusableForSvIndex(mask, length, i);
    return true;
}

const char* RtiContents::constellationName(int index) {
    static const char* const kNames[kConstellationCount] = {"gps", "glo", "qzs", "bds", "gal"};
    return index >= 0 && index < kConstellationCount ? kNames[index] : "";
}

void RtiContents::log() const {
    for (int c = 0; c < kConstellationCount; ++c) {
        std::string prefix = std::string("#rti,") + constellationName(c) + "Unusable,";
        std::vector<int> bits(fUnusable[c].begin(), fUnusable[c].end());
        QJGpsUtilities::logRange<int>(bits, prefix, nullptr, [](const int& bit) {
            char text[4];
            std::snprintf(text, sizeof text, "%02x", bit);
            return std::string(text);
        });
    }
}

BlackListSv::BlackListSv() : BlackListSv(RtiContents()) {}

BlackListSv::BlackListSv(const RtiContents& contents) {
    assign(contents);
}

void BlackListSv::assign(const RtiContents& contents) {
    for (int c = 0; c < kConstellationCount; ++c) {
        blacklist[c].clear();
        clear[c].clear();
        const std::vector<bool>& bits = contents.unusable(c);
        for (size_t i = 0; i < bits.size(); ++i)
            (bits[i] ? blacklist[c] : clear[c]).push_back(uint16_t(kFirstSatelliteId[c] + i));
    }
}

} // namespace qmi::pds
