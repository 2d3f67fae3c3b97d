#include "Daemon/Positioning/Smoothing/QJSmootherLineFit.h"

// The two window lengths the corner finder uses.
template class QJSmootherLineFit<20>;
template class QJSmootherLineFit<40>;
