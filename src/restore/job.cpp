// The restore worker. It makes sure of the target folder (created only when
// asked), decides from the checkpoint whether this is the resumption of an
// earlier restore into the same folder or a new one (then a folder holding
// messages is refused unless asked for), and appends what the folder lacks
// in rounds: a round ends when everything was appended, or at a pause or
// cancel once nothing is in flight any more.
//
// The checkpoint protocol, so that a rerun appends nothing twice:
//   1. before the first APPEND, the target entry (UIDVALIDITY, UIDNEXT) is
//      written;
//   2. after completed commands (at most about once a second) and at the
//      end of each round, the archive UIDs they carried are written with a
//      UIDNEXT below every UID the commands still unanswered can get;
//   3. a resumed run hashes the target messages from the recorded UIDNEXT
//      on: an archive message whose digest is among them was appended by a
//      command whose answer the last run did not record, and counts as
//      restored.
// A changed UIDVALIDITY voids the entry: the run starts over.
#include "restore/job.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <string_view>
#include <unordered_set>

#include <ej.h>

#include "core/threads.h"
#include "core/command.h"
#include "core/conn.h"
#include "core/dates.h"
#include "core/error.h"
#include "core/text.h"
#include "export/batch.h"
#include "export/job.h"
#include "restore/append.h"
#include "restore/target.h"

namespace ej::restore {

using ej::core::s_last_error;

RestoreJob s_restore;

namespace {

// How long a resumed run watches the folder settle after a run that ended
// with commands in flight: quiet this long, polled this often, at most so
// long in all.
constexpr int64_t kSettleQuietMs = 1500;
constexpr int kSettlePollMs = 250;
constexpr int64_t kSettleMaxMs = 15000;

std::atomic<int> s_kill_after{0};

class Run {
 public:
  explicit Run(RestoreJob &job) : job_(job), src_(*job.source) {}
  // 0 done (or stopped by a cancel), -1 failed with the error in err_.
  int run();
  const std::string &error() const { return err_; }

 private:
  int prepare();
  int settle(TargetStatus *st);
  int append_all();
  int round(std::size_t *next);
  int save();
  int refresh_uidnext();
  int fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  int fail_last(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void mark_restored(uint32_t uid);
  void mark_skipped(std::size_t i);
  int recount_in_flight(const std::vector<std::string> &digests);

  // What is known of each archive message (by index), a byte each.
  static constexpr uint8_t kRestored = 1, kSkipped = 2;
  bool settled(std::size_t i) const { return marks_[i] != 0; }

  RestoreJob &job_;
  ArchiveSource &src_;
  TargetEntry *entry_ = nullptr;
  std::vector<uint8_t> marks_;
  std::unordered_set<std::string> keys_;  // target duplicates, when asked for
  std::vector<uint32_t> plan_;            // indices into the archive's messages
  int64_t last_save_ms_ = 0;
  uint32_t first_damaged_ = 0;
  std::string first_damage_;
  // A refusal that ends the sending (BAD, a folder that is gone, a quota
  // reached, a checkpoint that cannot be written).
  bool refused_ = false;
  // Messages of a MULTIAPPEND command the server refused as a whole: they
  // go again one a command, so one message it will not take does not keep
  // the others out.
  std::deque<uint32_t> alone_;
  uint32_t first_refused_ = 0;
  std::string first_refusal_;
  std::string err_;
};

int Run::fail(const char *fmt, ...) {
  char text[ej::core::kErrCap];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  err_ = text;
  return -1;
}

// fail() with the last error text as the last argument.
int Run::fail_last(const char *fmt, ...) {
  char why[ej::core::kErrCap];
  std::snprintf(why, sizeof why, "%s", s_last_error);
  char head[ej::core::kErrCap];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(head, sizeof head, fmt, ap);
  va_end(ap);
  return fail("%s%s", head, why);
}

void Run::mark_restored(uint32_t uid) {
  std::size_t i = src_.find(uid);
  if (i == src_.size() || (marks_[i] & kRestored)) return;
  marks_[i] |= kRestored;
  entry_->restored.insert(std::lower_bound(entry_->restored.begin(), entry_->restored.end(), uid), uid);
  job_.done += 1;
}

void Run::mark_skipped(std::size_t i) {
  uint32_t uid = src_.uid(i);
  marks_[i] |= kSkipped;
  entry_->skipped.insert(std::lower_bound(entry_->skipped.begin(), entry_->skipped.end(), uid), uid);
  job_.skipped += 1;
}

// Step 3: the target's messages from the recorded UIDNEXT on have these
// digests. Each takes the first archive message (ascending by UID) of its
// digest not yet restored or skipped; the archive is read until every
// digest found its message, which lies just past the restored ones.
int Run::recount_in_flight(const std::vector<std::string> &digests) {
  std::unordered_map<std::string_view, std::size_t> wanted;
  for (const std::string &d : digests) wanted[d]++;
  std::size_t left = digests.size();
  ArchivedMessage m;
  for (std::size_t i = 0; i < src_.size() && left > 0; i++) {
    if (settled(i)) continue;
    if (src_.load(i, &m) != 0) return fail_last("%s", "");
    auto w = wanted.find(m.sha256);
    if (w == wanted.end() || w->second == 0) continue;
    w->second--;
    left--;
    marks_[i] |= kRestored;
    entry_->restored.insert(std::lower_bound(entry_->restored.begin(), entry_->restored.end(), m.uid), m.uid);
  }
  return 0;
}

int Run::save() {
  last_save_ms_ = ej::core::now_ms();
  if (state_save(src_.dir_fd(), src_.dir(), job_.checkpoint) != 0) return fail_last("%s", "");
  return 0;
}

int Run::refresh_uidnext() {
  TargetStatus st;
  if (target_status(job_.folder, &st) != 0) return fail_last("%s", "");
  if (st.uidnext > entry_->uidnext) entry_->uidnext = st.uidnext;
  return 0;
}

// The last run ended with commands in flight (killed, or cut off): the
// server's session of that run may still be storing a message it had
// received whole. The folder is watched until its UIDNEXT has not moved
// for a while (or a bound passes), so such a message is seen below.
int Run::settle(TargetStatus *st) {
  int64_t until = ej::core::now_ms() + kSettleMaxMs;
  int64_t quiet_since = ej::core::now_ms();
  while (!job_.cancel && ej::core::now_ms() < until && ej::core::now_ms() - quiet_since < kSettleQuietMs) {
    ej::exporter::sleep_ms(kSettlePollMs);
    TargetStatus now;
    if (target_status(job_.folder, &now) != 0) return fail_last("%s", "");
    if (now.uidnext != st->uidnext || now.messages != st->messages) quiet_since = ej::core::now_ms();
    *st = now;
  }
  return 0;
}

int Run::prepare() {
  const std::string &folder = job_.folder;
  bool exists = false;
  if (target_exists(folder, &exists) != 0) return fail_last("%s", "");
  if (!exists) {
    if (!job_.create)
      return fail("folder %.300s does not exist on the server; restore with \"create\" to make it", folder.c_str());
    if (target_create(folder) != 0) return fail_last("%s", "");
  }
  TargetStatus st;
  if (target_status(folder, &st) != 0) return fail_last("%s", "");
  RestoreState &cp = job_.checkpoint;
  TargetEntry *e = state_find(cp, job_.host, job_.port, job_.user, folder);
  bool resumed = e && st.uidvalidity != 0 && e->uidvalidity == st.uidvalidity;
  if (resumed && e->in_flight && settle(&st) != 0) return -1;
  if (!resumed) {
    if (st.messages > 0 && !job_.into_nonempty)
      return fail("folder %.300s on the server already holds %lld messages; restore into an empty folder, or "
                  "allow it with \"into_nonempty\"",
                  folder.c_str(), static_cast<long long>(st.messages));
    TargetEntry fresh;
    fresh.host = job_.host;
    fresh.port = job_.port;
    fresh.user = job_.user;
    fresh.folder = folder;
    fresh.uidvalidity = st.uidvalidity;
    fresh.uidnext = st.uidnext;
    if (e) {
      *e = std::move(fresh);
    } else {
      cp.targets.push_back(std::move(fresh));
      e = &cp.targets.back();
    }
  }
  entry_ = e;
  marks_.assign(src_.size(), 0);
  for (uint32_t u : e->restored)
    if (std::size_t i = src_.find(u); i < src_.size()) marks_[i] |= kRestored;
  for (uint32_t u : e->skipped)
    if (std::size_t i = src_.find(u); i < src_.size()) marks_[i] |= kSkipped;
  if (resumed && st.uidnext > e->uidnext) {
    // Appended by commands whose answer the last run did not record.
    std::vector<std::string> digests;
    if (target_digests(folder, e->uidnext, &digests) != 0) return fail_last("%s", "");
    if (!digests.empty() && recount_in_flight(digests) != 0) return -1;
  }
  if (resumed) e->uidnext = std::max(e->uidnext, st.uidnext);
  if (job_.into_nonempty && st.messages > 0 && target_keys(folder, &keys_) != 0) return fail_last("%s", "");

  int64_t bytes_total = 0;
  for (std::size_t i = 0; i < src_.size(); i++) {
    if (settled(i)) continue;
    plan_.push_back(static_cast<uint32_t>(i));
    if (src_.folded(i).size > 0) bytes_total += src_.folded(i).size;
  }
  job_.total = static_cast<int64_t>(src_.size());
  job_.done = static_cast<int64_t>(e->restored.size());
  job_.skipped = static_cast<int64_t>(e->skipped.size());
  job_.bytes_total = bytes_total;
  // Step 1: the entry is on the disk before anything is appended.
  e->in_flight = !plan_.empty();
  return save();
}

// Whether a refusal speaks of the folder or the account rather than of
// the message: then no other message would be taken either.
bool ends_sending(const std::string &line) {
  for (const char *code : {"[TRYCREATE", "[NONEXISTENT", "[OVERQUOTA", "[NOPERM", "[READ-ONLY", "[UNAVAILABLE",
                           "[SERVERBUG", "[INUSE", "[AUTHORIZATIONFAILED", "[EXPIRED", "[CONTACTADMIN"})
    if (ej::core::contains_ci(line.c_str(), code)) return true;
  return false;
}

int Run::round(std::size_t *next) {
  ej::core::CmdPipeline pipe(&ej::core::s_conn);
  Appender app(pipe, job_.folder);
  ArchivedMessage m;
  for (;;) {
    bool stopping = job_.cancel || job_.pause || refused_;
    while (!stopping && (!alone_.empty() || *next < plan_.size()) && app.has_room()) {
      bool alone = !alone_.empty();
      std::size_t i = alone ? src_.find(alone_.front()) : plan_[*next];
      if (alone) {
        alone_.pop_front();
      } else {
        (*next)++;
      }
      if (src_.load(i, &m) != 0) return fail_last("%s", "");
      AppendItem item;
      Damage damage;
      if (!src_.read(m, &item.bytes, &damage)) {
        if (job_.damaged++ == 0) {
          first_damaged_ = m.uid;
          first_damage_ = damage.why;
        }
        continue;
      }
      if (!keys_.empty()) {
        std::string id = message_id_of(item.bytes);
        if (!id.empty() && keys_.count(duplicate_key(id, static_cast<int64_t>(item.bytes.size())))) {
          mark_skipped(i);
          continue;
        }
      }
      item.uid = m.uid;
      item.flags = flags_to_send(m.flags);
      if (valid_date_time(m.date)) item.date = m.date;
      if (app.add(std::move(item), alone) != 0) return fail_last("restore uid %u failed: ", m.uid);
    }
    // A part-filled command waits for more messages while answers are
    // due (they make room); it goes out at the end, at a stop, or when
    // nothing else is in flight.
    bool more_coming = !stopping && (*next < plan_.size() || !alone_.empty());
    if ((!more_coming || app.unanswered() == 0) && app.flush() != 0)
      return fail_last("restore uid %u failed: ", app.first_pending_uid());
    if (app.idle()) return refused_ ? -1 : 0;
    AppendDone done;
    int got = app.pump(&done);
    if (got < 0) return fail_last("restore uid %u failed: ", app.first_pending_uid());
    if (got == 0) continue;
    if (done.result == 1 && done.uids.size() > 1 && !ends_sending(done.line)) {
      // A MULTIAPPEND command is taken whole or not at all: its messages
      // go again, one a command.
      alone_.insert(alone_.end(), done.uids.begin(), done.uids.end());
      continue;
    }
    if (done.result == 1 && !ends_sending(done.line)) {
      // This one message the server will not take; the others go on.
      if (job_.refused++ == 0) {
        first_refused_ = done.uids.front();
        first_refusal_ = ej::core::server_text(done.line);
      }
      continue;
    }
    if (done.result != 0) {
      // What is in flight is still read, so the connection stays in step
      // and what the server took is recorded.
      if (!refused_)
        fail("the server refused to append uid %u to %.300s: %s", done.uids.front(), job_.folder.c_str(),
             ej::core::server_text(done.line).c_str());
      refused_ = true;
      continue;
    }
    for (uint32_t u : done.uids) mark_restored(u);
    if (s_kill_after > 0 && --s_kill_after == 0) raise(SIGKILL);
    job_.appended += static_cast<int64_t>(done.uids.size());
    job_.bytes += done.bytes;
    ej::exporter::job_tick(job_);
    if (uint32_t settled = app.settled_uidnext(); settled > entry_->uidnext) entry_->uidnext = settled;
    // A checkpoint that cannot be written stops the sending, like a refusal.
    if (!refused_ && ej::core::now_ms() - last_save_ms_ >= kSaveEveryMs && save() != 0) refused_ = true;
  }
}

int Run::append_all() {
  std::size_t next = 0;
  for (;;) {
    int rc = round(&next);
    if (rc != 0) {
      // What completed is recorded; the round's reason is the one shown.
      std::string why = err_;
      // With the connection in step every command was answered; a lost
      // connection may leave commands the server still stores.
      if (!ej::core::s_conn.dead && refresh_uidnext() == 0) entry_->in_flight = false;
      save();
      err_ = why;
      return -1;
    }
    // Step 2 at the end of the round: nothing is in flight, so the
    // folder's own UIDNEXT bounds what is appended from here on.
    if (refresh_uidnext() != 0) return -1;
    entry_->in_flight = !job_.cancel && !job_.pause && (next < plan_.size() || !alone_.empty());
    if (save() != 0) return -1;
    if (job_.cancel) return 0;
    if (job_.pause) {
      job_.state = kStopped;
      ej::core::wait_until([this] { return !job_.pause || job_.cancel; });
      if (job_.cancel) return 0;
      job_.state = kRunning;
      entry_->in_flight = true;
      if (save() != 0) return -1;
      continue;
    }
    if (next >= plan_.size() && alone_.empty()) return 0;
  }
}

int Run::run() {
  if (prepare() != 0) return -1;
  if (append_all() != 0) return -1;
  if (job_.cancel) return 0;
  if (job_.refused > 0 && job_.damaged == 0)
    return fail("the server refused to append %lld %s to %.300s; the first is uid %u: %s",
                static_cast<long long>(job_.refused.load()), job_.refused == 1 ? "message" : "messages",
                job_.folder.c_str(), first_refused_, first_refusal_.c_str());
  if (job_.damaged > 0)
    return fail("%lld archived %s damaged and not restored; the first is uid %u (%s)",
                static_cast<long long>(job_.damaged.load()), job_.damaged == 1 ? "message is" : "messages are",
                first_damaged_, first_damage_.c_str());
  if (!job_.verify) return 0;
  job_.phase = kPhaseProof;
  // What the appending kept per message goes before the proof holds both
  // sides.
  plan_ = {};
  marks_ = {};
  ProofResult proof;
  ProofControl ctl{&job_.cancel, &job_.pause, &job_.state};
  int rc = run_proof(job_.folder, src_, ctl, &proof);
  if (rc < 0) return fail_last("%s", "");
  if (rc > 0) return 0;
  {
    std::lock_guard<std::mutex> hold(job_.mu);
    job_.proof = proof_json(proof);
  }
  bool extra_fails = proof.extra > 0 && !job_.into_nonempty;
  if (proof.differing > 0 || proof.missing > 0 || extra_fails)
    return fail("the round-trip proof found differences: %lld differing, %lld missing, %lld extra",
                static_cast<long long>(proof.differing), static_cast<long long>(proof.missing),
                static_cast<long long>(proof.extra));
  return 0;
}

// Hands the connection back, then shows the final state, then marks the
// job free.
void release(RestoreJob &job, int final_state) {
  job.source.reset();
  ej::core::s_conn_reserved &= ~ej::core::kReservedRestore;
  job.state = final_state;
  job.running = 0;
}

}  // namespace

void restore_worker(RestoreJob *jp) {
  RestoreJob &job = *jp;
  ej::core::own_thread("ej-restore");
  ej::core::t_conn_restore_owner = true;
  job.t0_ms = ej::core::now_ms();
  job.window_bytes = 0;
  Run run(job);
  int rc = run.run();
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> hold(job.mu);
      job.err = run.error();
    }
    // The host reads the reason through the last error text.
    ej::core::set_err("%s", run.error().c_str());
    release(job, kFailed);
    return;
  }
  release(job, job.cancel ? kStopped : kDone);
}

void restore_fault_kill_after(int n) { s_kill_after = n; }

bool restore_cancel() {
  if (!s_restore.running) return false;
  s_restore.cancel = 1;
  s_restore.pause = 0;
  // The proof's export stops with it.
  if (s_restore.phase == kPhaseProof) ej::exporter::job_cancel(ej::exporter::s_job);
  return true;
}

void restore_cancel_and_wait() {
  restore_cancel();
  // The restore's end wakes the wait, as does the start of its proof's
  // export, which is cancelled too.
  ej::core::wait_until([] {
    if (s_restore.phase == kPhaseProof) ej::exporter::job_cancel(ej::exporter::s_job);
    return !s_restore.running;
  });
}

}  // namespace ej::restore
