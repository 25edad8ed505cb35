// The export's plan: which messages of the open folder a run fetches, as
// UIDs and sizes (16 bytes a message), asked of the server in as few
// commands as the archive's checkpoint allows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/command.h"
#include "export/writer.h"
#include "query/folders.h"
#include "query/search.h"

namespace ej::exporter {

// Responses a planning command may bring beyond the messages the folder
// held when it was opened: mail that arrives meanwhile, and the updates a
// server sends unasked.
inline constexpr int64_t kPlanSlack = 100000;
// UIDs per header FETCH of a filtered plan: an answer of a few hundred
// kilobytes, many of them in flight.
inline constexpr std::size_t kPlanHeaderUids = 500;

// One message of the plan, 16 bytes; the fetch keeps its progress in the
// same record, so a plan of millions is held once.
struct PlannedMessage {
  uint32_t uid = 0;
  uint8_t state = 0;  // the fetch's, 0 when planned
  uint8_t tries = 0;  // commands that asked for it
  int64_t size = 0;   // the server's RFC822.SIZE
};
static_assert(sizeof(PlannedMessage) == 16);

struct Plan {
  std::vector<PlannedMessage> msgs;  // ascending by UID
  // Once every planned message is archived (or vanished), the archive holds
  // every message of the folder below this UID; 0 when the plan cannot vouch
  // for that (a filter, or a folder whose UIDNEXT is unknown and empty).
  uint32_t complete_below = 0;
  // The commands the plan sent.
  int commands = 0;
};

// The answer to the plan's first command, read while the folder was being
// opened: the UIDs and sizes it gave (dates only when the filter has
// dates), before the archive's messages are left out.
struct EarlyListing {
  bool have = false;
  std::string command;               // the command it answers
  std::vector<PlannedMessage> msgs;  // in the server's order
  std::vector<int64_t> ts;           // beside msgs, with dates only
  uint32_t highest = 0;              // the highest UID it showed
};

// The plan's first command when it does not depend on what opening the
// folder reports (no UIDNEXT recorded to compare with the folder's): "" when
// it does.
std::string plan_first_command(const ej::query::EjFilter *filter, uint32_t recorded_uidnext);

// Opens folder on the pipeline's connection with listing (the plan's first
// command) sent right behind the open, so the plan costs no round trip of
// its own; the answers are read in turn. 0 when both were answered (info
// filled, the folder noted as the connection's open one, *early filled
// when the listing was answered OK); 1 when the server refused the open
// (the caller opens the folder the usual way, which tries the other forms
// and tells why); -1 when the connection failed before the folder was
// open, -2 when it failed (or a bound was passed) during the listing, with
// *why set.
int open_with_listing(ej::core::CmdPipeline &pipe, const char *folder, const std::string &listing,
                      ej::query::SelectInfo *info, EarlyListing *early, std::string *why);

// Plans the run on the folder the pipeline's connection has open (info:
// what opening it reported), leaving out what the writer holds:
//  - no filter and a checkpoint that vouches for every message below U:
//    nothing at all is sent when the folder's UIDNEXT is still U, else
//    "UID FETCH U:* (UID RFC822.SIZE)";
//  - otherwise "FETCH 1:* (UID RFC822.SIZE)" (a UID range filter: "UID FETCH
//    lo:hi ..."), with INTERNALDATE when the filter has dates; a filter on
//    From, To, Subject or attachments then asks for those header fields of
//    the remaining candidates only, many commands in flight.
// filter may be null (no condition). 0, or -1 with *why set.
// early, when it has an answer, stands for the plan's first command.
int plan_export(ej::core::CmdPipeline &pipe, const ej::query::SelectInfo &info, const ArchiveWriter &w,
                const ej::query::EjFilter *filter, EarlyListing *early, Plan *out, std::string *why);

}  // namespace ej::exporter
