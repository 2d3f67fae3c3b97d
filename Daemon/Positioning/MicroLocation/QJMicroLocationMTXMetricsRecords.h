/*
 * Holds the protobuf messages of one metrics run, so that the separate compute, log and push steps
 * can share results through one object. QJMicroLocationMTXMetrics only forward-declares this
 * struct and owns it through a unique_ptr, which keeps the generated protobuf header out of its
 * own header; code that reads a member through records() has to include this file as well.
 */
#pragma once
// What one metrics run computes (QJMicroLocationMTXMetrics), in the order it is produced.
#include "Platform/Metrics/MTXMicroLocationMetrics.pb.h"

#include <vector>

struct QJMicroLocationMTXMetricsRecords {
    mtx::metrics::LocationMicroLocationStatistics statistics; // filled by pushMetrics
    mtx::metrics::LocationMicroLocationMetaData metaData;
    std::vector<mtx::metrics::LocationMicroLocationMeasurementStatistics> measurementStatistics;
    std::vector<mtx::metrics::LocationMicroLocationUserEventStatistics> userEventStatistics;
    std::vector<mtx::metrics::LocationMicroLocationModelState> modelStates;
    std::vector<mtx::metrics::LocationMicroLocationLearningState> learningStates;   // never filled
    std::vector<mtx::metrics::LocationMicroLocationAnalyticsState> analyticsStates; // never filled
    std::vector<mtx::metrics::LocationMicroLocationLocalizationStatistics> localizationStatistics;
    std::vector<mtx::metrics::LocationMicroLocationClusteringStatistics> clusteringStatistics; // never filled
    std::vector<mtx::metrics::LocationMicroLocationEventClusteringStatistics> eventClusteringStatistics;
    std::vector<mtx::metrics::LocationMicroLocationClusteringByModel> clusteringByModel;
};
