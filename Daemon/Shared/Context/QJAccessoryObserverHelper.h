#pragma once
// QJAccessoryObserverHelper: whether a connected vehicle head unit, described by the identity strings it
// reports as an accessory, is one of the head units the daemon rejects as accessories. Stateless; the
// list is fixed in the program. Any thread.
#include <optional>
#include <string_view>

class QJAccessoryObserverHelper {
public:
    using Text = std::optional<std::string_view>;

    // Whether prefix starts text, ignoring case; false when either is absent or prefix is empty.
    static bool isStringPrefixedBy(Text text, Text prefix);
    // Whether the accessory is on the block list; each rejection is logged with the rule's line.
    static bool isBlackListedAccessory(Text manufacturer, Text name, Text model, Text serialNumber, Text firmware,
                                       Text hardwareRevision);
};
