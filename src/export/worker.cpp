// The export worker. It opens the folder, checks that the directory belongs
// to this folder's UIDVALIDITY, lets the writer recover the directory,
// refreshes the archived messages' flags when asked (refresh.cpp), plans
// the messages not archived yet (plan.cpp) and fetches them in UID FETCH
// batches. Several batches are in flight at once; each message literal
// streams from the socket into the writer, which renames it into place once
// its UID is known and commits groups of messages (writer.cpp). The
// manifest's From and Subject are read from the start of each literal as it
// streams, its date from the INTERNALDATE asked for with the body.
//
// Messages the server does not return are asked for again, one command
// each; one that is still not returned is looked up with UID SEARCH: gone
// (another client expunged it during the run) it is counted as vanished
// and skipped, still there it fails the job. A pause or cancel stops the
// sending at once; answers already on the way are read and dropped, so the
// job stops before the next message and the connection stays in step.
#include "export/worker.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/threads.h"
#include "core/command.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/numbers.h"
#include "core/text.h"
#include "export/layout.h"
#include "export/plan.h"
#include "export/refresh.h"
#include "mime/header_pick.h"
#include "mime/header_text.h"
#include "query/folders.h"
#include "query/meta.h"
#include "query/search.h"

namespace ej::exporter {

using ej::core::CmdPipeline;
using ej::core::s_last_error;

namespace {

// What the manifest keeps of From and Subject (with room for the NUL), as
// archives have always kept them: a longer value is cut where a UTF-8
// sequence ends.
constexpr std::size_t kManifestAddressCap = 512;
constexpr std::size_t kManifestSubjectCap = 1024;

// The header value as the manifest keeps it: up to a NUL byte, cut to cap
// less one byte on a UTF-8 boundary.
std::string manifest_text(std::string_view v, std::size_t cap) {
  v = v.substr(0, v.find('\0'));
  return std::string(v.substr(0, ej::core::utf8_cut_len(v, cap - 1)));
}

// Hands the connection back, then shows the final state, then marks the
// job free: a host that sees the state may use the connection at once.
void release(EjJob &job, int final_state) {
  if (job.writer && job.writer->recovered() && !job.writer->failed()) {
    job.writer->wait_commits();
    job.archived = static_cast<int64_t>(job.writer->committed_count());
    job.archived_bytes = job.writer->archived_bytes();
  }
  if (job.writer) job.writer->close();
  {
    std::lock_guard<std::mutex> hold(job.mlock);
    job.writer.reset();
  }
  ej::core::s_conn_reserved &= ~ej::core::kReservedJob;
  job.state = final_state;
  job.running = 0;
}

void fail(EjJob &job) {
  // The host reads the reason through the last error text.
  ej::core::set_err("%s", job.err);
  release(job, kFailed);
}

bool ieq_tail(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  s = s.substr(s.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); i++) {
    char a = s[i], b = tail[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (a != b) return false;
  }
  return true;
}

// "* <n> FETCH (... UID <uid> ...": the UID given so far, or 0.
uint32_t uid_in_prefix(std::string_view line) {
  std::size_t at = line.find("UID ");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = line.substr(at + 4);
  std::string_view word = rest.substr(0, rest.find_first_not_of("0123456789"));
  return ej::core::parse_uid(word).value_or(0);
}

// What happens to each message of the run (PlannedMessage::state).
enum class Want : uint8_t { kQueued, kAsked, kDone, kVanished };

// The fetch works on the plan's records in place.
using Message = PlannedMessage;
Want want(const Message &m) { return static_cast<Want>(m.state); }
void set_want(Message &m, Want w) { m.state = static_cast<uint8_t>(w); }

struct Command {
  std::vector<uint32_t> uids;
  int64_t bytes = 0;
};

// The streamed fetch of one run.
class Fetch : public ej::core::LiteralSink {
 public:
  Fetch(EjJob &job, ArchiveWriter &w, CmdPipeline &pipe) : job_(job), w_(w), pipe_(pipe) {}

  // The plan's messages, ascending by UID; the fetch works on them in place.
  void take(std::vector<PlannedMessage> *plan) { plan_ = plan; }
  std::size_t planned() const { return plan_->size(); }

  // 0 when every message is archived or vanished, or the run was stopped
  // by a cancel; -1 with job.err set.
  int run();

  bool begin(std::string_view line, std::size_t count) override;
  void data(const uint8_t *bytes, std::size_t n) override;
  void end(bool complete) override;

 private:
  int fill();
  int send(std::vector<uint32_t> uids, int64_t bytes);
  void on_record(const char *line);
  int on_done(const CmdPipeline::Done &d);
  int check_missing();
  int after_message();
  int stop_and_drain();
  int failure(uint32_t uid, const char *why);
  int writer_failure();
  int64_t size_of(const Message &m) const { return m.size > 0 ? m.size : kUnknownSize; }
  Message &msg(std::size_t i) { return (*plan_)[i]; }
  // The message of uid, or null when the plan has none.
  Message *find(uint32_t uid) {
    auto at = std::lower_bound(plan_->begin(), plan_->end(), uid,
                               [](const PlannedMessage &m, uint32_t u) { return m.uid < u; });
    return at != plan_->end() && at->uid == uid ? &*at : nullptr;
  }

  EjJob &job_;
  ArchiveWriter &w_;
  CmdPipeline &pipe_;
  std::vector<PlannedMessage> *plan_ = nullptr;  // ascending by UID
  std::size_t next_ = 0;                 // first message not yet considered for a batch
  std::deque<uint32_t> retry_;           // asked again, one command each
  std::vector<uint32_t> check_;          // not returned twice: does it still exist?
  std::unordered_map<int, Command> flight_;
  int64_t flight_bytes_ = 0;
  bool stopping_ = false;                // pause or cancel seen: drop what arrives
  // FLAGS that came in a response of their own, by UID, until the body.
  std::unordered_map<uint32_t, std::vector<std::string>> flags_apart_;

  // The literal being streamed.
  bool streaming_ = false;
  bool discarding_ = false;
  uint32_t streaming_uid_ = 0;
  bool body_ready_ = false;
  // From and Subject, read from the literal as it streams.
  ej::mime::HeaderPick pick_{{"From", "Subject"}};
};

bool Fetch::begin(std::string_view line, std::size_t size) {
  // Only a message body is streamed; any other literal (there are none in
  // these answers) is collected by the reader as usual.
  if (line.size() < 2 || line[0] != '*' || !ieq_tail(line, "BODY[] ")) return false;
  streaming_ = true;
  body_ready_ = false;
  streaming_uid_ = uid_in_prefix(line);
  discarding_ = stopping_ || w_.failed() || w_.begin_message(size) != 0;
  pick_.reset();
  return true;
}

void Fetch::data(const uint8_t *bytes, std::size_t n) {
  if (discarding_) return;
  pick_.feed(bytes, n);
  w_.write_message(bytes, n);
}

void Fetch::end(bool complete) {
  streaming_ = false;
  if (discarding_) return;
  body_ready_ = w_.end_message(complete) == 0 && complete && !w_.failed();
}

int Fetch::failure(uint32_t uid, const char *why) {
  char reason[ej::core::kErrCap];
  std::snprintf(reason, sizeof reason, "%s", why);
  std::snprintf(job_.err, sizeof job_.err, "export uid %u failed: %.450s", uid, reason);
  return -1;
}

int Fetch::writer_failure() {
  std::snprintf(job_.err, sizeof job_.err, "%s", w_.error().c_str());
  return -1;
}

int Fetch::send(std::vector<uint32_t> uids, int64_t bytes) {
  std::sort(uids.begin(), uids.end());
  std::string text =
      "UID FETCH " + ej::core::imap_uid_set(uids.data(), uids.size()) + " (UID FLAGS INTERNALDATE BODY.PEEK[])";
  int id = pipe_.send(text);
  if (id < 0) return failure(uids.front(), s_last_error);
  for (uint32_t u : uids) {
    Message &m = *find(u);
    set_want(m, Want::kAsked);
    if (m.tries < UINT8_MAX) m.tries++;
  }
  flight_bytes_ += bytes;
  flight_[id] = Command{std::move(uids), bytes};
  return 0;
}

// Sends commands while the window has room: messages asked for again first,
// then the next batch of the plan.
int Fetch::fill() {
  while (!stopping_ && flight_.size() < kMaxInFlight && (flight_.empty() || flight_bytes_ < kWindowBytes)) {
    if (!retry_.empty()) {
      uint32_t uid = retry_.front();
      retry_.pop_front();
      if (send({uid}, size_of(*find(uid))) != 0) return -1;
      continue;
    }
    while (next_ < plan_->size() && want(msg(next_)) != Want::kQueued) next_++;
    if (next_ >= plan_->size()) break;
    std::vector<uint32_t> uids;
    int64_t bytes = 0;
    while (next_ < plan_->size() && uids.size() < kBatchMessages) {
      const Message &m = msg(next_);
      if (want(m) != Want::kQueued) {
        next_++;
        continue;
      }
      int64_t s = size_of(m);
      if (!uids.empty() && bytes + s > kBatchBytes) break;
      uids.push_back(m.uid);
      bytes += s;
      next_++;
    }
    if (send(std::move(uids), bytes) != 0) return -1;
  }
  return 0;
}

void Fetch::on_record(const char *line) {
  ej::query::FetchItems it;
  if (!body_ready_) {
    // Some servers send a message's FLAGS in a response of their own,
    // before its body: they are kept for it.
    if (line[0] == '*' && ej::query::parse_fetch_items(line, &it) && it.have_uid && it.have_flags && find(it.uid))
      flags_apart_[it.uid] = std::move(it.flags);
    return;
  }
  body_ready_ = false;
  uint32_t uid = ej::query::parse_fetch_items(line, &it) && it.have_uid ? it.uid : 0;
  Message *found = uid ? find(uid) : nullptr;
  if (stopping_ || !found || want(*found) != Want::kAsked) {
    // Not asked for, already archived, or arriving after a stop.
    w_.discard_message();
    return;
  }
  Message &m = *found;
  MessageInfo info;
  info.uid = m.uid;
  if (it.have_date) info.date = it.date;
  info.ts = ej::core::ej_parse_imap_date(info.date.c_str());
  info.from = manifest_text(pick_.value(0), kManifestAddressCap);
  std::string subject = manifest_text(pick_.value(1), kManifestSubjectCap);
  info.subject = subject;
  info.flags_known = it.have_flags;
  info.flags = std::move(it.flags);
  if (auto apart = flags_apart_.find(m.uid); apart != flags_apart_.end()) {
    if (!info.flags_known) {
      info.flags_known = true;
      info.flags = std::move(apart->second);
    }
    flags_apart_.erase(apart);
  }
  if (w_.place_message(info) != 0) return;
  set_want(m, Want::kDone);
  char cur[1024];
  // A long folder name is shown in part, so the UID always fits; the
  // subject is cut where a character ends.
  int head = std::snprintf(cur, sizeof cur, "%.150s  uid=%u  ", job_.folder, m.uid);
  ej::core::copy_cut_utf8(cur + head, sizeof cur - static_cast<std::size_t>(head),
                          ej::mime::decode_header_text(subject));
  job_set_current(job_, cur);
  job_.done += 1;
  if (w_.last_linked()) job_.linked += 1;
  if (m.size > 0) job_.bytes += m.size;
  job_tick(job_);
}

int Fetch::on_done(const CmdPipeline::Done &d) {
  auto it = flight_.find(d.id);
  if (it == flight_.end()) return 0;
  Command cmd = std::move(it->second);
  flight_.erase(it);
  flight_bytes_ -= cmd.bytes;
  if (stopping_) return 0;
  for (uint32_t u : cmd.uids) {
    Message &m = *find(u);
    if (want(m) != Want::kAsked) continue;
    // Not returned: once more on its own, then looked up.
    set_want(m, Want::kQueued);
    if (m.tries < 2) {
      retry_.push_back(u);
    } else {
      check_.push_back(u);
    }
  }
  if (d.result == 2 && cmd.uids.size() == 1 && want(*find(cmd.uids[0])) != Want::kDone)
    return failure(cmd.uids[0], ("the server refused the fetch: " + d.line).c_str());
  return 0;
}

// Looks up the messages the server did not return twice, once nothing else
// is in flight: those it no longer has vanished during the run.
int Fetch::check_missing() {
  std::sort(check_.begin(), check_.end());
  ej::core::EjCmd scratch;
  ej::core::cmd_init(&scratch, pipe_.conn());
  std::string text = "UID SEARCH UID " + ej::core::imap_uid_set(check_.data(), check_.size());
  int rc = pipe_.run(&scratch, text, ej::core::CmdOptions{});
  std::vector<uint32_t> present;
  for (int i = 0; rc == 0 && i < scratch.n; i++) {
    if (std::strncmp(scratch.lines[i], "* SEARCH", 8) != 0) continue;
    std::string_view rest = scratch.lines[i] + 8;
    for (std::string_view w = ej::core::next_word(&rest); !w.empty(); w = ej::core::next_word(&rest))
      if (auto uid = ej::core::parse_uid(w)) present.push_back(*uid);
  }
  ej::core::cmd_free(&scratch);
  if (rc != 0) {
    if (rc < 0) return failure(check_.front(), s_last_error);
    return failure(check_.front(), "server did not return it");
  }
  std::sort(present.begin(), present.end());
  for (uint32_t u : check_) {
    if (std::binary_search(present.begin(), present.end(), u)) {
      char why[64];
      std::snprintf(why, sizeof why, "server did not return uid %u", u);
      return failure(u, why);
    }
    set_want(*find(u), Want::kVanished);
    job_.vanished += 1;
  }
  check_.clear();
  return 0;
}

// After each record: hand a full group to the committer, and notice a
// pause or cancel.
int Fetch::after_message() {
  if (w_.failed()) return writer_failure();
  if (w_.group_due(ej::core::now_ms()) && w_.commit_async() != 0) return writer_failure();
  if (!stopping_ && (job_.cancel || job_.pause)) stopping_ = true;
  return 0;
}

int Fetch::run() {
  for (;;) {
    if (fill() != 0) return -1;
    if (flight_.empty()) {
      if (!stopping_ && !check_.empty()) {
        if (check_missing() != 0) return -1;
        continue;
      }
      if (!stopping_) return 0;
      // Everything asked for before the stop has been read: the
      // connection is in step, and what arrived complete is committed.
      if (w_.commit() != 0) return writer_failure();
      if (job_.cancel) return 0;
      job_.state = kStopped;
      // A resume or cancel wakes the wait at once.
      ej::core::wait_until([this] { return !job_.pause || job_.cancel; });
      if (job_.cancel) return 0;
      job_.state = kRunning;
      stopping_ = false;
      // What was dropped is asked for again.
      for (std::size_t i = 0; i < plan_->size(); i++)
        if (want(msg(i)) == Want::kAsked) set_want(msg(i), Want::kQueued);
      retry_.clear();
      next_ = 0;
      continue;
    }
    CmdPipeline::Done done;
    int got = pipe_.next(&done, [this](const char *line, const char *, std::size_t) { on_record(line); }, this);
    if (got < 0) {
      // The connection is gone: report the message it was bringing, or
      // the first one still awaited.
      char why[ej::core::kErrCap];
      std::snprintf(why, sizeof why, "%s", s_last_error);
      uint32_t uid = streaming_uid_;
      if (!uid && !flight_.empty()) {
        for (auto &[id, c] : flight_)
          for (uint32_t u : c.uids)
            if (want(*find(u)) == Want::kAsked && (!uid || u < uid)) uid = u;
      }
      w_.discard_message();
      flight_.clear();
      return failure(uid, why);
    }
    if (got == 1 && on_done(done) != 0) return -1;
    if (after_message() != 0) return -1;
  }
}

}  // namespace

void job_worker(EjJob *jp) {
  EjJob &job = *jp;
  ej::core::own_thread("ej-export");

  job.state = kRunning;
  job.t0_ms = ej::core::now_ms();
  job.window_bytes = 0;
  ArchiveWriter &w = *job.writer;

  int64_t count = 0;
  ej::query::SelectInfo info;
  const ej::query::EjFilter *filter = job.has_filter ? &job.filter : nullptr;
  EarlyListing early;
  // A folder that the batch (or the search the job exports) has just
  // opened on this connection is not opened again: nothing can have opened
  // another since, and a second open would cost a round trip and tell
  // nothing new. Otherwise the plan's first command goes right behind the
  // open where it does not depend on its answer.
  bool open = ej::query::selected_info(job.folder, &info);
  std::string listing = open ? "" : plan_first_command(filter, w.recorded_uidnext());
  if (!open && !listing.empty() && !ej::query::refuse_unsendable(job.folder)) {
    CmdPipeline pipe(&ej::core::s_conn);
    std::string why;
    int rc = open_with_listing(pipe, job.folder, listing, &info, &early, &why);
    if (rc == -2) {
      std::snprintf(job.err, sizeof job.err, "cannot list the messages of %.150s: %.300s", job.folder, why.c_str());
      fail(job);
      return;
    }
    if (rc < 0) {
      std::snprintf(job.err, sizeof job.err, "cannot open %.150s: cannot open mailbox %.150s: %.150s", job.folder,
                    job.folder, why.c_str());
      fail(job);
      return;
    }
    open = rc == 0;
  }
  if (!open) {
    ej::core::CmdPtr cmd = ej::core::cmd_new(&ej::core::s_conn);
    if (!cmd || ej::query::imap_select(cmd.get(), job.folder, &count, &info) != 0) {
      std::snprintf(job.err, sizeof job.err, "cannot open %.150s: %.300s", job.folder, cmd ? s_last_error : "oom");
      fail(job);
      return;
    }
  }
  job.folder_count = info.count;
  // The messages the search found must still be the folder's.
  uint32_t searched = job.search_uidvalidity;
  if (searched && info.uidvalidity && searched != info.uidvalidity) {
    std::snprintf(job.err, sizeof job.err, "folder %.300s: UIDVALIDITY changed since the search (%u, now %u); search again",
                  job.folder, searched, info.uidvalidity);
    fail(job);
    return;
  }
  uint32_t recorded = w.recorded_uidvalidity();
  if (recorded && info.uidvalidity && recorded != info.uidvalidity) {
    std::snprintf(job.err, sizeof job.err,
                  "folder %.300s: UIDVALIDITY changed since the last export into this directory (%u, now %u); "
                  "export into a new directory",
                  job.folder, recorded, info.uidvalidity);
    fail(job);
    return;
  }
  if (w.recover(info.uidvalidity) != 0) {
    std::snprintf(job.err, sizeof job.err, "%s", s_last_error);
    fail(job);
    return;
  }
  // The archived messages' flags first, so that those this run adds are
  // not read twice.
  if (refresh_flags(job, w, info) != 0) {
    fail(job);
    return;
  }
  if (job.cancel) {
    release(job, kStopped);
    return;
  }

  int rc;
  Plan plan;
  {
    CmdPipeline pipe(&ej::core::s_conn);
    std::string why;
    if (plan_export(pipe, info, w, filter, &early, &plan, &why) != 0) {
      std::snprintf(job.err, sizeof job.err, "cannot list the messages of %.150s: %.300s", job.folder, why.c_str());
      fail(job);
      return;
    }
    Fetch fetch(job, w, pipe);
    int64_t bytes_total = 0;
    for (const PlannedMessage &m : plan.msgs) bytes_total += m.size > 0 ? m.size : 0;
    fetch.take(&plan.msgs);
    job.total = static_cast<int64_t>(fetch.planned());
    job.bytes_total = bytes_total;
    w.set_run_total(job.total);
    rc = fetch.run();
  }
  // Every message of the folder below its UIDNEXT is now archived (or
  // gone): the next run asks only for what comes after. The last group's
  // commit records it, with the run's clean end, in one write.
  if (rc == 0 && !job.cancel && plan.complete_below) w.record_uidnext(plan.complete_below);
  if (rc == 0 && job.detach_finish) {
    if (w.finish_async() == 0) {
      // The batch takes the writer, waits for the last commit and closes it.
      {
        std::lock_guard<std::mutex> hold(job.mlock);
        job.finishing = std::move(job.writer);
      }
      job_set_current(job, "");
      release(job, job.cancel ? kStopped : kDone);
      return;
    }
    std::snprintf(job.err, sizeof job.err, "%s", w.error().c_str());
    rc = -1;
  } else if (rc == 0 && w.finish() != 0) {
    std::snprintf(job.err, sizeof job.err, "%s", w.error().c_str());
    rc = -1;
  }
  if (rc != 0) {
    // Messages that arrived whole before the failure are kept (unless the
    // writer itself failed); what the host sees done is what the directory
    // holds.
    if (!w.failed()) w.commit();
    w.wait_commits();
    job.done = w.run_committed();
    job.linked = w.run_linked();
    fail(job);
    return;
  }
  job_set_current(job, "");
  release(job, job.cancel ? kStopped : kDone);
}

}  // namespace ej::exporter
