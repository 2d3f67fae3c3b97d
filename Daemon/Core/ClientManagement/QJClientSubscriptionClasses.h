#pragma once
// Enters the subscription classes of the client sessions into the sessions' routes. The daemon calls it
// once at start, before the first session; other subsystems enter their own classes the same way.
void QJDaemonClientRegisterSubscriptionClasses();
