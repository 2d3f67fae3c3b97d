#include "Daemon/Positioning/Tiles/QJTileLog.h"

PVLogRef QJTileLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Tiles", "Generic");
    return log;
}
