// The resume checkpoint of an export directory, resume.json: the highest UID
// exported, the completed set of every exported UID, and the folder's
// UIDVALIDITY when the server reported one.
#pragma once

#include <cstdint>

#include "export/job.h"

namespace ej::exporter {

// Loads dir/resume.json into uid_checkpoint, the completed set and
// resume_uidvalidity; a missing, empty, oversized, malformed file or one of
// another folder leaves them empty. With resume 0 only resume_uidvalidity
// is taken.
void resume_read(EjJob &job);
// Replaces dir/resume.json whole; call with mlock held. Nothing is written
// when resume is 0.
void resume_write(EjJob &job);
// Whether uid is in the completed set (binary search).
int resume_has(const EjJob &job, uint32_t uid);
// Appends uid to the completed set (kept ascending by the export order); call
// with mlock held. A UID that cannot be stored for lack of memory is left out.
void resume_add(EjJob &job, uint32_t uid);

}  // namespace ej::exporter
