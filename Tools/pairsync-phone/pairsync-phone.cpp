// pairsync-phone: plays the paired phone's end of the authorization sync over the companion link, holding
// the pairing key, for runs by hand and the integration tests.
//
//   pairsync-phone provision <root> <key-hex>
//       stores the pairing key (32 bytes, 64 hex digits) in the credential store of that root
//   pairsync-phone run <phone-root> <watch-root> <key-hex> [<client-key>=<mask> ...]
//       links to the watch of <watch-root>; answers a reset request with the given records, prints
//       every record the watch sends ("RECEIVED <key> <mask> <operation>") and acknowledges it. Commands
//       on standard input: "add <client-key> <mask>" sends a delta, "quit" ends.
// It prints "LINKED" once the link is up and "RESET-SENT <n>" after answering a reset request; while the
// watch's daemon does not listen it says so once ("WAITING ...") and tries again. A watch root that does
// not exist, or a key that cannot be stored, is an error line and status 1; bad usage (a key that is not 64
// hexadecimal digits, a root to provision that does not exist) is status 2.
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Companion/PVCompanionLink.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::mutex gOut;
void say(const std::string& line) {
    std::lock_guard lock(gOut);
    std::cout << line << std::endl;
}

PVDataRef keyFromHex(const std::string& hex) {
    if (hex.size() != 2 * QJPairedSyncTransport::kKeyLength ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return nullptr;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return PVData::create(std::move(bytes));
}

PVDataRef recordData(const std::string& key, uint32_t mask) {
    QJPairsyncAuthObject record;
    record.setClientKey(key);
    record.setAuthMask(mask);
    record.setClearClient(false);
    record.setOperationType(QJPairsyncAuthObject::kOperationTypeAdd);
    return record.data();
}

PVDictionaryRef changes(const std::string& session, bool reset, std::vector<PVTypeRef> records) {
    return PVDictionary::create({{"Kind", PVString::create("Changes")},
                                 {"Session", PVString::create(session)},
                                 {"Reset", PVBoolean::create(reset)},
                                 {"Records", PVArray::create(std::move(records))}});
}

std::string textOf(const PVDictionaryRef& d, const char* key) {
    auto value = d ? d->valueForKeyAs<PVString>(key) : nullptr;
    return value ? value->str() : "";
}

int usage() {
    std::cerr << "usage: pairsync-phone provision <root> <key-hex> | run <phone-root> <watch-root> <key-hex> "
                 "[<client-key>=<mask> ...]\n";
    return 2;
}

int badKey() {
    std::cerr << "pairsync-phone: the key is 64 hexadecimal digits (32 bytes)\n";
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "provision") {
        PVDataRef key = keyFromHex(args[2]);
        if (!key)
            return badKey();
        // The key goes into a root that is there: a mistyped path must not become a new root.
        struct stat info {};
        if (stat(args[1].c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            std::cerr << "pairsync-phone: no root " << args[1]
                      << " (provision stores the key in a root that exists)\n";
            return 2;
        }
        setenv("VANTAGED_ROOT", args[1].c_str(), 1);
        if (!QJPairedSyncTransport::storePairingKey(key)) {
            std::cerr << "pairsync-phone: the pairing key could not be stored\n";
            return 1;
        }
        return 0;
    }
    if (args.size() < 4 || args[0] != "run")
        return usage();
    PVDataRef key = keyFromHex(args[3]);
    if (!key)
        return badKey();
    std::map<std::string, uint32_t> known;
    for (size_t i = 4; i < args.size(); ++i) {
        const auto eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0)
            return usage();
        known[args[i].substr(0, eq)] = uint32_t(std::strtoul(args[i].c_str() + eq + 1, nullptr, 10));
    }
    const std::string watchSocket = PVCompanionLink::socketPathInRoot(args[2]);
    struct stat info {};
    if (stat(args[2].c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::cerr << "pairsync-phone: no watch root " << args[2] << "\n";
        return 1;
    }
    setenv("VANTAGED_ROOT", args[1].c_str(), 1);
    if (!QJPairedSyncTransport::storePairingKey(key)) {
        std::cerr << "pairsync-phone: the pairing key could not be stored\n";
        return 1;
    }
    if (stat(watchSocket.c_str(), &info) != 0)
        say("WAITING for the watch's daemon below " + args[2] + " (no " + watchSocket + " yet)");

    QJSiloRef silo = QJDispatchSilo::create("PairSyncPhoneSilo");
    std::shared_ptr<QJPairedSyncTransport> transport;
    int sessions = 0;
    silo->sync([&] {
        transport =
            QJPairedSyncTransport::open(true, PVRoot::path("/var/mobile/Library/vantaged/PairedSync"),
                                        [silo](std::function<void()> f) { silo->async(std::move(f)); });
        // What the watch cannot take yet (its sync managers start after the link) is resent.
        transport->setDelayer([silo](double interval, std::function<void()> f) {
            silo->afterInterval(interval, std::move(f));
        });
        transport->setReceiver([&](const PVDictionaryRef& message) {
            const std::string kind = textOf(message, "Kind");
            if (kind == "ResetRequest") {
                std::vector<PVTypeRef> records;
                for (const auto& [client, mask] : known)
                    records.push_back(recordData(client, mask));
                transport->send(changes("phone-" + std::to_string(++sessions), true, std::move(records)), 20,
                                nullptr, nullptr);
                say("RESET-SENT " + std::to_string(known.size()));
            } else if (kind == "Changes") {
                auto records = message->valueForKeyAs<PVArray>("Records");
                for (size_t i = 0; records && i < records->count(); ++i) {
                    auto record = QJPairsyncAuthObject::initWithData(PVCast<PVData>(records->valueAt(i)));
                    if (!record || !record->hasClientKey())
                        continue;
                    known[record->clientKey()] = record->authMask();
                    say("RECEIVED " + record->clientKey() + " " + std::to_string(record->authMask()) + " " +
                        QJPairsyncAuthObject::operationTypeAsString(record->operationType()));
                }
                transport->send(
                    PVDictionary::create({{"Kind", PVString::create("Ack")},
                                          {"Session", PVString::create(textOf(message, "Session"))}}),
                    20, nullptr, nullptr);
            } else if (kind == "Ack") {
                say("ACKED " + textOf(message, "Session"));
            }
        });
    });
    PVCompanionLinkBackend::setLinkObserver([](bool linked) { say(linked ? "LINKED" : "UNLINKED"); });
    PVCompanionLinkBackend::connect(watchSocket);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, client;
        uint32_t mask = 0;
        in >> command;
        if (command == "quit")
            break;
        if (command == "add" && (in >> client >> mask)) {
            silo->sync([&] {
                known[client] = mask;
                transport->send(
                    changes("phone-" + std::to_string(++sessions), false, {recordData(client, mask)}), 20,
                    nullptr, nullptr);
            });
            say("SENT " + client + " " + std::to_string(mask));
        } else if (!command.empty()) {
            say("UNKNOWN " + command);
        }
    }
    PVCompanionLinkBackend::stop();
    silo->sync([&] { transport.reset(); });
    return 0;
}
