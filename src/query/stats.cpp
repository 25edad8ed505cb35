// Folder statistics: each folder opened as imap_select opens it, then asked
// for its UID range in the cheapest form the server offers: ESEARCH's
// "UID SEARCH RETURN (MIN MAX) ALL" where it advertises ESEARCH (and has not
// refused it on this connection), else the UIDs of the first and the last
// message ("FETCH 1,* (UID)"). The commands of several folders are in flight
// at once, a folder's open and its range query back to back; the answers
// come in the order the commands went out, since each open changes what the
// commands after it act on.
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "core/text.h"
#include "query/folders.h"
#include "query/meta.h"

namespace ej::query {

using namespace ej::core;

namespace {

// Commands in flight: the open and the range query of eight folders. A
// listing of hundreds of folders then waits about one round trip per eight
// folders instead of two per folder; the answers are a few short lines, so
// little is held in the buffers meanwhile.
constexpr std::size_t kStatsInFlight = 16;

constexpr const char *kEsearchRange = "UID SEARCH RETURN (MIN MAX) ALL";
// Two short answers whatever the folder's size (listing every UID would
// make one line of several megabytes for a large folder).
constexpr const char *kFetchRange = "FETCH 1,* (UID)";

struct Folder {
  std::string name;  // NUL-terminated for the error texts
  OpenStep step = OpenStep::kNone;
  // Asked with FETCH whatever the server offers: its ESEARCH answer gave no
  // usable range.
  bool fetch_only = false;
  // Raised when the folder is sent again: answers to the earlier commands
  // then mean nothing for it.
  int generation = 0;
  SelectInfo info;
  bool have_count = false;
  std::optional<uint32_t> lo, hi;
};

struct Sent {
  int id;
  std::size_t folder;
  int generation;
  bool open;     // the open, else the range query
  bool esearch;  // a range query's form
};

class Counter {
 public:
  Counter(EjConn *conn, const std::vector<std::string_view> &names, std::vector<FolderCounts> *out)
      : conn_(conn), pipe_(conn), out_(out) {
    out->assign(names.size(), FolderCounts{});
    folders_.resize(names.size());
    for (std::size_t i = 0; i < names.size(); i++) {
      folders_[i].name = std::string(names[i]);
      // A name that cannot be sent is refused here, its error set.
      if (names[i].find('\0') != std::string_view::npos) {
        set_err("%s", folder_name_refusal(names[i]));
        continue;
      }
      if (refuse_unsendable(folders_[i].name.c_str())) continue;
      folders_[i].step = first_open_step(conn);
      todo_.push_back(i);
    }
  }

  int run() {
    forget_selected_folder();
    for (;;) {
      while (!todo_.empty() && pipe_.in_flight() + 2 <= kStatsInFlight) {
        std::size_t i = todo_.front();
        todo_.pop_front();
        if (send(i) != 0) return -1;
      }
      if (pipe_.in_flight() == 0) return 0;
      CmdPipeline::Done d;
      int got = pipe_.next(&d, [this](const char *line, const char *, std::size_t) { on_record(line); });
      if (got < 0) return -1;
      if (got == 1) on_done(d);
    }
  }

 private:
  int send(std::size_t i) {
    Folder &f = folders_[i];
    f.info = SelectInfo{};
    f.have_count = false;
    f.lo.reset();
    f.hi.reset();
    // A CONDSTORE parameter another folder's open had refused is not sent.
    if (f.step == OpenStep::kExamineCondstore && (conn_->refused & kRefusedCondstore)) f.step = OpenStep::kExamine;
    bool esearch = !f.fetch_only && conn_has_capability(conn_, "ESEARCH") && !(conn_->refused & kRefusedEsearch);
    int open = pipe_.send(open_command(f.step, f.name.c_str()));
    if (open < 0) return -1;
    flight_.push_back({open, i, f.generation, true, esearch});
    int range = pipe_.send(esearch ? kEsearchRange : kFetchRange);
    if (range < 0) return -1;
    flight_.push_back({range, i, f.generation, false, esearch});
    return 0;
  }

  // A record belongs to the oldest command still in flight.
  void on_record(const char *line) {
    if (flight_.empty()) return;
    const Sent &s = flight_.front();
    Folder &f = folders_[s.folder];
    if (s.generation != f.generation) return;
    if (s.open) {
      read_open_record(line, &f.info, &f.have_count);
    } else if (s.esearch) {
      EsearchData e;
      if (parse_esearch(line, &e) && e.min && e.max && *e.max >= *e.min) {
        f.lo = e.min;
        f.hi = e.max;
      }
    } else {
      FetchItems it;
      if (!parse_fetch_items(line, &it) || !it.have_uid) return;
      if (!f.lo || it.uid < *f.lo) f.lo = it.uid;
      if (!f.hi || it.uid > *f.hi) f.hi = it.uid;
    }
  }

  void again(std::size_t i) {
    folders_[i].generation++;
    todo_.push_front(i);
  }

  void on_done(const CmdPipeline::Done &d) {
    auto at = std::find_if(flight_.begin(), flight_.end(), [&](const Sent &s) { return s.id == d.id; });
    if (at == flight_.end()) return;
    Sent s = *at;
    flight_.erase(at);
    std::size_t i = s.folder;
    Folder &f = folders_[i];
    FolderCounts &out = (*out_)[i];
    if (s.generation != f.generation) return;
    if (s.open) {
      if (d.result == 0) {
        out.opened = true;
        out.count = f.info.count;
        note_selected(conn_, f.name.c_str(), f.info);
        return;
      }
      // The server left no folder open; the range query sent after this
      // open is read for nothing.
      forget_selected_folder();
      f.step = next_open_step(conn_, f.step, d.result);
      if (f.step != OpenStep::kNone) {
        again(i);
      } else {
        set_open_error(f.name.c_str(), d.result, d.line);
      }
      return;
    }
    if (!out.opened || out.count <= 0) return;
    if (s.esearch && !(f.lo && f.hi)) {
      // Refused: not asked again on this connection. Answered without a
      // usable range: this folder is asked the other way. Either way the
      // folder is opened again, since other folders may have been opened
      // since.
      if (d.result > 0) conn_->refused |= kRefusedEsearch;
      f.fetch_only = true;
      again(i);
      return;
    }
    if (d.result != 0 || !f.lo) return;
    out.uid_min = *f.lo;
    out.uid_max = *f.hi;
  }

  EjConn *conn_;
  CmdPipeline pipe_;
  std::vector<FolderCounts> *out_;
  std::vector<Folder> folders_;
  std::deque<std::size_t> todo_;
  std::deque<Sent> flight_;
};

}  // namespace

int folder_counts(EjConn *conn, const std::vector<std::string_view> &names, std::vector<FolderCounts> *out) {
  Counter counter(conn, names, out);
  return counter.run();
}

int folder_stats(EjCmd *c, const char *folder, EjFolder *f) {
  std::memset(f, 0, sizeof *f);
  copy_cut(f->name, folder);
  std::vector<FolderCounts> counts;
  int rc = folder_counts(c->c, {std::string_view(folder)}, &counts);
  const FolderCounts &got = counts.front();
  if (rc != 0) {
    // A connection lost before the folder opened fails the open, as
    // imap_select says it.
    if (!got.opened) set_open_error(folder, -1, {});
    return -1;
  }
  if (!got.opened) return -1;
  f->count = got.count;
  f->uid_min = got.uid_min;
  f->uid_max = got.uid_max;
  return 0;
}

}  // namespace ej::query
