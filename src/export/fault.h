// The archive writer's fault seam: every step of its I/O is named, and a
// test may make the Nth call of a step fail with an errno of its choosing,
// or end the process right after it. Idle (one relaxed load per step)
// unless a test arms it.
#pragma once

#include <cstddef>
#include <string_view>

namespace ej::exporter {

enum class IoStep {
  kCreate,            // a temporary .eml file is created
  kWrite,             // message bytes are written to it
  kPlace,             // it is renamed (or linked, when unnamed) to its final name
  kLink,              // or a file of another folder is linked there instead
  kSyncFiles,         // the group's files and directories are made durable
  kManifestAppend,    // the group's manifest lines are appended
  kManifestSync,
  kMboxAppend,        // the group's mbox records are appended
  kMboxSync,
  kCheckpointWrite,   // resume.json.tmp is written
  kCheckpointSync,
  kCheckpointRename,  // resume.json.tmp replaces resume.json
  kDirSync,           // the directory entry of the rename is made durable
  kTruncate,          // a torn manifest tail or an mbox tail is cut off
  kCount
};

// "create", "write", "place", "sync-files", "manifest-append", ...
const char *io_step_name(IoStep step);
// The step of that name; kCount when there is none.
IoStep io_step_named(std::string_view name);

// Arms the seam: the nth call (1-based) of step fails with err before doing
// anything (err 0: it succeeds and the process is killed with SIGKILL right
// after it).
void fault_arm(IoStep step, int nth, int err);
void fault_disarm();

// Called by the writer before each step: the errno to fail it with, or 0.
int fault_before(IoStep step);
// Called by the writer after a step succeeded.
void fault_after(IoStep step);

// Lets a test commit groups of at most n messages (0: the normal bound), so
// that a short run goes through many commits.
void fault_set_group_messages(std::size_t n);
std::size_t fault_group_messages();

// Lets a test make a manifest fold keep at most n lines (0: the normal
// bound of four billion), so that passing the bound can be shown.
void fault_set_fold_lines(std::size_t n);
std::size_t fault_fold_lines();

// Lets a test keep the writer to named temporary files, as on a file system
// that has no unnamed ones, or to unnamed ones named through /proc, as on a
// kernel that links a file by its descriptor only with a capability.
enum class Temporaries { kAsProbed, kUnnamedByPath, kNamed };
void fault_set_temporaries(Temporaries t);
Temporaries fault_temporaries();

// Lets a test keep every message on the stream's thread, as without the
// file stage (on by default).
void fault_set_file_stage(bool on);
bool fault_file_stage();

}  // namespace ej::exporter
