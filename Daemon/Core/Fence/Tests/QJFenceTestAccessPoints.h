/*
 * Keeps the same records in two indexes: a list per region key, which the region query filters,
 * sorts and cuts, and a map by MAC address, which the two lookups read. Adding a record writes
 * both, so a point placed for a region can also be found by its address. The lookups ignore the
 * location and the number they are given, and an address without a record is simply absent from
 * the answer. Halvings are noted without changing a stored score, so a later query still ranks by
 * the old one.
 */
#pragma once
// A store of access points of the tests' own, filled around chosen centres, answering as the access-point
// location service does; it records the scores it halved.
#include "Daemon/Core/Fence/QJIFenceAccessPoints.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

class QJFenceTestAccessPoints : public QJIFenceAccessPoints {
public:
    // An access point of the next MAC address (a plain, globally administered one) under key.
    QJWifiAPLocation& add(int32_t key, double latitude, double longitude, double accuracy = 20,
                          int32_t score = 80, int32_t channel = 6, int32_t reach = 100) {
        const QJMacAddress mac(0x0C0000000000ull + ++fNext);
        fByKey[key].emplace_back(mac, latitude, longitude, 0, accuracy, -1, 0, reach, channel, 0, score);
        // The map holds a copy, so a change made through the returned reference reaches the list
        // and not the lookups by address. A further record under the same key can move the list
        // and end that reference.
        fByMac.insert_or_assign(mac, fByKey[key].back());
        return fByKey[key].back();
    }
    void put(int32_t key, const QJWifiAPLocation& ap) {
        // A repeated address stays twice in the list, while the map keeps the latest record.
        fByKey[key].push_back(ap);
        fByMac.insert_or_assign(ap.macAddress(), ap);
    }
    // Around a centre: count points on a small spiral within metres.
    void around(int32_t key, double latitude, double longitude, int count, double metres) {
        for (int i = 0; i < count; ++i) {
            // f grows from 1/count to 1: with 300 points within 140 m the first lies about 0.5 m
            // out and the last 140 m.
            const double f = double(i + 1) / count;
            const double angle = i * 2.399963;
            add(key, latitude + f * metres * std::cos(angle) / 111000.0,
                longitude + f * metres * std::sin(angle) / 111000.0, 20, 50 + i % 40);
        }
    }

    std::vector<QJWifiAPLocation> getNearbyWifisForFence(int32_t key, int32_t scoreFilter, double latitude,
                                                         double longitude, double radius, double,
                                                         bool) override {
        std::vector<QJWifiAPLocation> out;
        for (const QJWifiAPLocation& ap : fByKey[key]) {
            // The filter is strict: with 60, a score of 60 is dropped and 61 stays. A negative
            // filter turns the score test off.
            if (!ap.hasScore() || !ap.hasValidLocation() || ap.channel() <= 0 ||
                (scoreFilter >= 0 && ap.rawScore() <= scoreFilter))
                continue;
            if (QJDistanceCalc::distanceBetween(ap.latitude(), ap.longitude(), latitude, longitude) <= radius)
                out.push_back(ap);
        }
        std::stable_sort(out.begin(), out.end(), [](const QJWifiAPLocation& a, const QJWifiAPLocation& b) {
            return a.rawScore() > b.rawScore();
        });
        // The cut follows the sort, so the lowest scores go; among equal scores the earlier added
        // stay.
        if (out.size() > 400)
            out.erase(out.begin() + 400, out.end());
        return out;
    }
    QJWifiAPLocationMap findLocationsOfAccessPoints(const std::vector<QJWifiService_Type::AccessPoint>& aps,
                                                    const QJDaemonLocation&, double) override {
        QJWifiAPLocationMap out;
        for (const auto& ap : aps)
            if (auto it = fByMac.find(ap.mac()); it != fByMac.end())
                out.emplace(ap.mac(), it->second);
        return out;
    }
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation&, double) override {
        QJWifiAPLocationMap out;
        for (const auto& mac : macs)
            if (auto it = fByMac.find(mac); it != fByMac.end())
                out.emplace(mac, it->second);
        return out;
    }
    void halveScore(const QJMacAddress& mac) override { fHalved.push_back(mac); }

    std::map<int32_t, std::vector<QJWifiAPLocation>> fByKey;
    std::map<QJMacAddress, QJWifiAPLocation> fByMac;
    std::vector<QJMacAddress> fHalved;
    uint64_t fNext = 0;
};
