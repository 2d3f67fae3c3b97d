#pragma once
// The one declaration of the motion coprocessor's 39 reply kinds, in the order of the reply visitor's
// operations: X(type, length, record, visit operation). The length counts the type byte; every kind has
// exactly that one length. The daemon's reply dispatcher and visitor and the simulation's encoder are
// generated from this list, so a kind added or resized here changes all three at once.
#define PV_COPROCESSOR_REPLY_KINDS(X)                                                                        \
    X(1, 8, Pong, visitPong)                                                                                 \
    X(2, 72, Log, visitLog)                                                                                  \
    X(3, 93, MotionStateUpdate, visitMotionStateUpdate)                                                      \
    X(4, 61, StepCountUpdate, visitStepCountUpdate)                                                          \
    X(28, 8, ActivePedStateUpdate, visitActivePedStateUpdate)                                                \
    X(5, 16, AlarmTrigger, visitAlarmTrigger)                                                                \
    X(6, 8, Hello, visitHello)                                                                               \
    X(7, 212, OldSteps, visitOldSteps)                                                                       \
    X(8, 8, WakeReason, visitWakeReason)                                                                     \
    X(9, 212, OldActivity, visitOldActivity)                                                                 \
    X(12, 12, FirstStep, visitFirstStep)                                                                     \
    X(13, 8, OnBodyStatus, visitOnBodyStatus)                                                                \
    X(14, 55, Type14, visitType14)                                                                           \
    X(15, 8, DropDuration, visitDropDuration)                                                                \
    X(16, 14, SensorRateData, visitSensorRateData)                                                           \
    X(17, 36, GyroBiasData, visitGyroBiasData)                                                               \
    X(18, 24, GyroBiasEstimate, visitType18)                                                                 \
    X(29, 32, GyroBiasAndVariance, visitType29)                                                              \
    X(19, 212, OldPedometerData, visitOldPedometerData)                                                      \
    X(176, 17, TimeSync, visitType176)                                                                       \
    X(20, 8, SedentaryAlarm, visitSedentaryAlarm)                                                            \
    X(21, 40, StoredUserInfo, visitStoredUserInfo)                                                           \
    X(22, 95, Type22, visitType22)                                                                           \
    X(23, 21, CoarseElevation, visitCoarseElevation)                                                         \
    X(24, 57, CompassCalibration, visitCompassCalibration)                                                   \
    X(31, 12, CompassStatistics, visitType31)                                                                \
    X(25, 218, SensorBuffer, visitSensorBuffer)                                                              \
    X(26, 8, UrgentMiniCal, visitUrgentMiniCal)                                                              \
    X(27, 128, FirmwareVersion, visitFirmwareVersion)                                                        \
    X(32, 189, FallEventData, visitType32)                                                                   \
    X(33, 8, BasebandSpeed, visitBasebandSpeed)                                                              \
    X(34, 8, SkiAlarm, visitSkiAlarm)                                                                        \
    X(35, 8, FallStatus, visitType35)                                                                        \
    X(36, 24, FilteredPressure, visitType36)                                                                 \
    X(37, 21, ImpactDataGyro200, visitType37)                                                                \
    X(38, 16, GyroStatistics, visitType38)                                                                   \
    X(39, 205, ImpactDataAccel800, visitType39)                                                              \
    X(40, 25, ImpactDataQuaternion6, visitType40)                                                            \
    X(41, 49, FalsePositiveSuppressionFeatures, visitType41)
