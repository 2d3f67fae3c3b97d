#pragma once
// The daemon's end of the loopback link to another daemon that plays the paired device
// (Platform/Companion/PVCompanionLink.h). A daemon whose device profile answers "watch-companion" plays the
// phone and links to the watch whose root its profile answer "CompanionLinkWatchRoot" names (an absolute
// path); every other daemon is the watch and listens in its own root. From then on the paired-device
// messaging of the process goes over the link, and the companion notifier's connection (its transport's
// nearby state) follows it: not connected at start, connected while linked.
namespace QJCompanionLink {
// Called once at launch, on the main thread. False when no link could be started (logged); the
// simulated phone stays in place then.
bool start();
// Closes the link (the watch's socket file goes), back to the simulation.
void stop();
} // namespace QJCompanionLink
