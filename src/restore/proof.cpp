// The round-trip proof. The export that reads the target back is the
// export job itself, started from the restore's thread, which owns the
// connection: the job runs as it would for a host, into a directory made
// for it and removed afterwards, and the restore waits for its release.
#include "restore/proof.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include <ej.h>

#include "core/dates.h"
#include "core/error.h"
#include "core/jsonout.h"
#include "export/files.h"
#include "export/job.h"
#include "export/layout.h"
#include "export/manifest.h"
#include "query/search.h"

namespace ej::restore {

using ej::core::set_err;

namespace {

// The wait between two looks at the cancel and pause cells, so a request reaches the export about
// 20 ms late at most, plus the time of the calls.
constexpr int kPollMs = 20;

int64_t instant(const ArchivedMessage &m) { return ej::core::imap_date_time_instant(m.date); }

// The test is one-sided, so the argument order matters: an archive entry without known flags
// agrees with any target, while the target's own flags_known is not looked at.
bool flags_agree(const ArchivedMessage &a, const ArchivedMessage &t) {
  return !a.flags_known || ej::exporter::same_flags(a.flags, t.flags);
}

// An archive date with a negative instant agrees with anything. Otherwise the instants must be
// equal: 12:00:00 +0200 agrees with 10:00:00 +0000 of the same day.
bool date_agrees(const ArchivedMessage &a, const ArchivedMessage &t) {
  int64_t ia = instant(a);
  return ia < 0 || ia == instant(t);
}

// The result is already a JSON array, which is why proof_json inserts it without quotes or
// escaping.
std::string flags_text(const std::vector<std::string> &flags) {
  std::string out;
  ej::exporter::append_flags_json(out, flags);
  return out;
}

// Past the cap only the detail is dropped; callers raise their counter themselves, so the counts
// stay complete.
void note(ProofResult &p, ProofDifference d) {
  if (p.differences.size() < kMaxDifferences) p.differences.push_back(std::move(d));
}

// The host's search result, set aside while the proof lists the target.
class SearchAside {
 public:
  SearchAside()
      : msgs_(std::move(ej::query::s_search)),
        count_(ej::query::s_search_count),
        validity_(ej::query::s_search_uidvalidity),
        filter_(std::move(ej::query::s_search_filter)) {
    std::memcpy(folder_, ej::query::s_search_folder, sizeof folder_);
    // A moved-from container has no guaranteed content, so the globals are emptied explicitly
    // before the proof's own search.
    ej::query::s_search.clear();
    ej::query::s_search_count = 0;
    ej::query::s_search_folder[0] = '\0';
    ej::query::s_search_uidvalidity = 0;
    ej::query::s_search_filter.clear();
  }
  // Runs on every way out of run_proof's block, overwriting whatever the proof's search left in
  // the globals.
  ~SearchAside() {
    ej::query::s_search = std::move(msgs_);
    ej::query::s_search_count = count_;
    ej::query::s_search_uidvalidity = validity_;
    ej::query::s_search_filter = std::move(filter_);
    std::memcpy(ej::query::s_search_folder, folder_, sizeof folder_);
  }
  SearchAside(const SearchAside &) = delete;
  SearchAside &operator=(const SearchAside &) = delete;

 private:
  ej::query::SearchResults msgs_;
  int count_;
  uint32_t validity_;
  std::string filter_;
  // Its size sets the length of both memcpy calls, so it must match s_search_folder.
  char folder_[ej::query::kFolderNameCap];
};

// A directory of our own under $TMPDIR, removed with what the export put
// in it (its files; the flat layout makes no subdirectories).
class ScratchDir {
 public:
  ScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/ej-proof-XXXXXX";
    // mkdtemp fills in the X's in place. On failure path_ stays empty, which run_proof tests and
    // the destructor takes as nothing to remove.
    if (mkdtemp(t.data())) path_ = t;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    // O_NOFOLLOW keeps the clean-up from emptying some other directory if the path has become a
    // symbolic link.
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // Names are gathered first, so that no entry is removed while the directory is still being
      // read.
      std::vector<std::string> names;
      ej::exporter::for_each_entry(fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
      for (const std::string &n : names) unlinkat(fd, n.c_str(), 0);
      close(fd);
    }
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Pairs in two passes so that repeated digests don't show false differences. With archive A1
// {\Seen}, A2 {} and target T1 {}, T2 {\Seen} of one digest and date, pass one pairs A1 with T2
// and A2 with T1, both identical; pairing in plain order would report two flag differences. On
// return restored is identical plus differing, and restored plus missing is the archive's size.
ProofResult compare_messages(const std::vector<ArchivedMessage> &archive, const std::vector<ArchivedMessage> &target) {
  ProofResult p;
  std::map<std::string, std::vector<const ArchivedMessage *>> by_digest;
  // The map holds pointers into target, which must not change before the return.
  for (const ArchivedMessage &t : target) by_digest[t.sha256].push_back(&t);
  std::vector<const ArchivedMessage *> unpaired;
  // Pass one: pairs that agree in everything.
  std::vector<char> paired(archive.size(), 0);
  for (std::size_t i = 0; i < archive.size(); i++) {
    auto it = by_digest.find(archive[i].sha256);
    if (it == by_digest.end()) continue;
    auto &cands = it->second;
    for (auto c = cands.begin(); c != cands.end(); ++c) {
      if (flags_agree(archive[i], **c) && date_agrees(archive[i], **c)) {
        paired[i] = 1;
        p.restored++;
        p.identical++;
        // Erasing uses up the target message, so it pairs only once; it also invalidates c, hence
        // the break right after.
        cands.erase(c);
        break;
      }
    }
  }
  // Pass two: the rest of each digest, in order.
  for (std::size_t i = 0; i < archive.size(); i++) {
    if (paired[i]) continue;
    const ArchivedMessage &a = archive[i];
    auto it = by_digest.find(a.sha256);
    // Pass one can leave a digest's list empty with its key still in the map, so both cases mean
    // missing.
    if (it == by_digest.end() || it->second.empty()) {
      p.missing++;
      note(p, {a.uid, 0, "missing", "", ""});
      continue;
    }
    const ArchivedMessage &t = *it->second.front();
    it->second.erase(it->second.begin());
    p.restored++;
    // Such a pair always disagrees in something, or pass one would have taken it. It counts once
    // here even when both flags and date are noted.
    p.differing++;
    if (!flags_agree(a, t)) note(p, {a.uid, t.uid, "flags", flags_text(a.flags), flags_text(t.flags)});
    if (!date_agrees(a, t)) note(p, {a.uid, t.uid, "date", a.date, t.date});
  }
  // The map runs in digest order, so the leftovers are collected and sorted by UID first.
  std::vector<uint32_t> extra;
  for (auto &[digest, left] : by_digest)
    for (const ArchivedMessage *t : left) extra.push_back(t->uid);
  std::sort(extra.begin(), extra.end());
  for (uint32_t u : extra) {
    p.extra++;
    note(p, {0, u, "extra", "", ""});
  }
  return p;
}

std::string proof_json(const ProofResult &p) {
  char head[256];
  std::snprintf(head, sizeof head,
                "{\"restored\":%lld,\"identical\":%lld,\"differing\":%lld,\"missing\":%lld,\"extra\":%lld,"
                "\"differences\":[",
                static_cast<long long>(p.restored), static_cast<long long>(p.identical),
                static_cast<long long>(p.differing), static_cast<long long>(p.missing),
                static_cast<long long>(p.extra));
  std::string out = head;
  bool first = true;
  for (const ProofDifference &d : p.differences) {
    std::string e = first ? "{" : ",{";
    e += "\"uid\":" + std::to_string(d.uid) + ",\"target_uid\":" + std::to_string(d.target_uid) + ",\"what\":\"" +
         d.what + "\"";
    if (d.what == "flags") {
      e += ",\"archive\":" + d.archive + ",\"target\":" + d.target;
    } else if (d.what == "date") {
      e += ",\"archive\":\"";
      ej::core::json_escape(e, d.archive);
      e += "\",\"target\":\"";
      ej::core::json_escape(e, d.target);
      e += "\"";
    }
    e += "}";
    // The 2 is room for the closing "]}". Each entry is built whole before this test, so the text
    // is never cut inside one; the first that doesn't fit ends the list.
    if (out.size() + e.size() + 2 > kMaxProofBytes) break;
    out += e;
    first = false;
  }
  out += "]}";
  return out;
}

int run_proof(const std::string &folder, const std::vector<ArchivedMessage> &archive, const ProofControl &ctl,
              ProofResult *out) {
  // Declared outside the block because the records outlive the scratch directory: the comparison
  // runs once that is removed and the host's search is back.
  std::vector<ArchivedMessage> target;
  {
    SearchAside aside;
    if (ej_search(folder.c_str(), nullptr) != 0) {
      char why[ej::core::kErrCap];
      // Copied first, so that set_err isn't formatting from the shared error text while replacing
      // it.
      std::snprintf(why, sizeof why, "%s", ej::core::s_last_error);
      set_err("proof: cannot list folder %s: %s", folder.c_str(), why);
      return -1;
    }
    // An empty folder needs no export: target stays empty and every archive message is reported
    // missing.
    if (ej_search_count() > 0) {
      ScratchDir scratch;
      if (scratch.path().empty()) {
        set_err("proof: cannot create a temporary directory: %s", std::strerror(errno));
        return -1;
      }
      std::string cfg = "{\"dir\":\"";
      // The path comes from the environment and may hold quotes or backslashes.
      ej::core::json_escape(cfg, scratch.path());
      cfg += "\",\"resume\":0,\"manifest\":1}";
      if (ej_export_start(cfg.c_str()) != 0) {
        char why[ej::core::kErrCap];
        std::snprintf(why, sizeof why, "%s", ej::core::s_last_error);
        set_err("proof: the export of %s did not start: %s", folder.c_str(), why);
        return -1;
      }
      bool paused = false;
      while (ej::exporter::s_job.running) {
        // Cancel goes before pause and is repeated each round until the job lets go. paused
        // changes only when the export accepts the call, so a refused pause or resume is tried
        // again next round.
        if (*ctl.cancel) {
          ej_export_cancel();
        } else if (*ctl.pause && !paused && ej_export_pause() == 0) {
          paused = true;
        } else if (!*ctl.pause && paused && ej_export_resume() == 0) {
          paused = false;
        }
        if (ctl.state)
          *ctl.state = paused && ej_export_status() == ej::exporter::kStopped ? ej::exporter::kStopped
                                                                              : ej::exporter::kRunning;
        ej::exporter::sleep_ms(kPollMs);
      }
      int st = ej_export_status();
      // With the job no longer running, kStopped means a cancel, not a pause; *out is left
      // untouched.
      if (st == ej::exporter::kStopped) return 1;
      if (st != ej::exporter::kDone) {
        char why[ej::core::kErrCap];
        std::snprintf(why, sizeof why, "%s", ej::core::s_last_error);
        set_err("proof: the export of %s failed: %s", folder.c_str(), why);
        return -1;
      }
      int dir_fd = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ej::verify::Fd dir(dir_fd);
      ej::verify::Fd manifest = dir ? ej::verify::open_manifest(dir.get(), scratch.path().c_str()) : ej::verify::Fd();
      if (!manifest || fold_manifest(manifest.get(), &target) != 0) {
        char why[ej::core::kErrCap];
        std::snprintf(why, sizeof why, "%s", dir ? ej::core::s_last_error : std::strerror(errno));
        set_err("proof: cannot read the export of %s: %s", folder.c_str(), why);
        return -1;
      }
    }
  }
  *out = compare_messages(archive, target);
  return 0;
}

}  // namespace ej::restore
