#pragma once
// Registers the media receiver monitor ("QJSTBCastwaveMonitor") with the service vendor; the daemon's
// start-up calls it without the service's header.
void QJSTBCastwaveMonitorRegisterService();
