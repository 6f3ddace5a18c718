#pragma once

#include <QSet>
#include <QString>

// Web hosts whose image download failed or timed out during one run of many saves (an
// import): their later images are left as written instead of costing the time-out again.
using FailedImageHosts = QSet<QString>;
