// The export worker thread and its helpers.
#pragma once

#include "export/job.h"

namespace ej::exporter {

// The worker's body: opens the folder, reconciles the manifest, exports the
// remaining search results one by one, and releases the job.
void job_worker(EjJob *job);

// Keeps only the manifest lines of UIDs in the completed set, the first one
// of each; an unreadable line or a lack of memory leaves what it cannot
// vouch for out, never a line it could not copy.
void manifest_reconcile(EjJob &job);

// Closes a speed window of at least one second after a message.
void job_tick(EjJob &job);

}  // namespace ej::exporter
