#pragma once
// A plain record argument of the test protocol (travels boxed and is encoded as the placeholder).
#include <string>

struct QJIntersiloTestRecord {
    int x = 0;
    std::string label;
};
