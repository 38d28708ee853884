#pragma once

#include "engine/ActiveJob.h"

#include <QDateTime>

namespace kwtest {

// A preview job of the operator's lists, encoding at `percent`, started now.
inline ActiveJob encodingJob(const QString& id, int percent) {
    return ActiveJob{id,
                     id + QStringLiteral(".mov"),
                     JobRecord::JobType::preview,
                     JobRecord::State::encoding,
                     percent,
                     QDateTime::currentDateTimeUtc()};
}

} // namespace kwtest
