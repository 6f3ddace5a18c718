#pragma once

#include <QCoro/QCoroTask>

#include "models/statistics_view_data.h"

namespace StatisticsData {

// Runs the dashboard's batch of queries, all started before the first is awaited, and packs
// their answers into one record. Fails with the first failing query's error (a failure of the
// lifetime totals alone reads as zero totals).
QCoro::Task<StatisticsViewDataPtr> build();

}  // namespace StatisticsData
