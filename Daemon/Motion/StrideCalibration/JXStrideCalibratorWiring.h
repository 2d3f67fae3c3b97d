#pragma once
// The stride calibrator's connections in the daemon (its owner, the step-count notifier, hands it the
// step-count updates itself): the companion client, the odometer client, the "MotionCalibration" bundle
// provider with its client (notification 14), the streaming-aware location client with the provider's
// proxy for the accuracy assertions, the authorization cache's proxy, and on a watch the mediator's client
// (notification 1), on a companion the motion-state client (notification 1) and the paired device's
// connection state (companion notification 5). Made and used on the step-count notifier's silo.
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrator.h"

#include <memory>

class QJIntersiloUniverse;

std::unique_ptr<JXStrideCalibrator::Wiring>
JXStrideCalibratorMakeWiring(const std::shared_ptr<QJIntersiloUniverse>& universe);
