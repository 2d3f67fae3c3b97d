// The usage-context monitor's record builders over arbitrary dictionaries (the bytes read as JSON): no
// builder may crash, and what one builds holds only what the value had.
#include "Daemon/Positioning/Consort/QJConsortRecords.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef value = PVJSONCreateWithText(std::string_view(reinterpret_cast<const char*>(data), size));
    auto d = PVCast<PVDictionary>(value);
    if (auto app = QJConsortRecords::foregroundApp(value); app && !d)
        pvfuzz::broken("an application record from a value that is no dictionary");
    if (auto scene = QJConsortRecords::domiraScene(value); scene && (!d || d->count() < 6))
        pvfuzz::broken("a scene record from fewer than its six keys");
    if (auto accessory = QJConsortRecords::domiraAccessory(value); accessory && (!d || d->count() < 7))
        pvfuzz::broken("an accessory record from fewer than its seven keys");
    if (auto view = QJConsortRecords::domiraAppView(value); view && (!d || d->count() < 4))
        pvfuzz::broken("an app-view record from fewer than its four keys");
    if (auto playing = QJConsortRecords::nowPlaying(value); playing && (!d || d->count() < 4))
        pvfuzz::broken("a now-playing record from fewer than its four keys");
    (void)QJConsortRecords::describe(value);
    return 0;
}
