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
#include <queue>
#include <string_view>

#include <ej.h>

#include "core/dates.h"
#include "core/error.h"
#include "core/jsonout.h"
#include "export/files.h"
#include "export/job.h"
#include "export/layout.h"
#include "export/manifest.h"
#include "core/events.h"

namespace ej::restore {

using ej::core::set_err;

namespace {

// How long the wait for the proof's export sleeps at most between looks.
constexpr int kPollMs = 200;

int64_t instant(const ArchivedMessage &m) { return ej::core::imap_date_time_instant(m.date); }

bool flags_agree(const ArchivedMessage &a, const ArchivedMessage &t) {
  return !a.flags_known || ej::exporter::same_flags(a.flags, t.flags);
}

bool date_agrees(const ArchivedMessage &a, const ArchivedMessage &t) {
  int64_t ia = instant(a);
  return ia < 0 || ia == instant(t);
}

std::string flags_text(const std::vector<std::string> &flags) {
  std::string out;
  ej::exporter::append_flags_json(out, flags);
  return out;
}


// A directory of our own under $TMPDIR, removed with what the export put
// in it (its files; the flat layout makes no subdirectories).
class ScratchDir {
 public:
  ScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/ej-proof-XXXXXX";
    if (mkdtemp(t.data())) path_ = t;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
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

namespace {

// A message's place in the pairing: 32 bits of a hash of its digest, and
// its index. Equal digests have equal keys; the few unequal ones that share
// a key are told apart once their messages are loaded.
struct DigestKey {
  uint32_t key;
  uint32_t index;
  bool operator<(const DigestKey &o) const { return key != o.key ? key < o.key : index < o.index; }
};

uint32_t digest_key(std::string_view sha) {
  // FNV-1a: the digests are spread already, any mixing will do.
  uint32_t h = 2166136261u;
  for (char c : sha) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

int digest_keys(MessageSource &side, std::vector<DigestKey> *out) {
  out->clear();
  out->reserve(side.size());
  ArchivedMessage m;
  for (std::size_t i = 0; i < side.size(); i++) {
    if (side.load(i, &m) != 0) return -1;
    out->push_back({digest_key(m.sha256), static_cast<uint32_t>(i)});
  }
  std::sort(out->begin(), out->end());
  return 0;
}

// The first kMaxDifferences differences in the order of the list: those of
// archive messages by index (a message's flags before its date), then the
// extra messages by UID. They come up in the order of the digests, so the
// smallest are kept as they come.
class FirstDifferences {
 public:
  void archive(std::size_t index, int part, ProofDifference d) {
    notes_.push({index, part, std::move(d)});
    if (notes_.size() > kMaxDifferences) notes_.pop();
  }
  void extra(uint32_t uid) {
    extras_.push(uid);
    if (extras_.size() > kMaxDifferences) extras_.pop();
  }
  std::vector<ProofDifference> list() {
    std::vector<Note> notes;
    for (; !notes_.empty(); notes_.pop()) notes.push_back(notes_.top());
    std::vector<uint32_t> extras;
    for (; !extras_.empty(); extras_.pop()) extras.push_back(extras_.top());
    std::vector<ProofDifference> out;
    for (auto it = notes.rbegin(); it != notes.rend(); ++it) out.push_back(std::move(it->d));
    for (auto it = extras.rbegin(); it != extras.rend() && out.size() < kMaxDifferences; ++it)
      out.push_back({0, *it, "extra", "", ""});
    return out;
  }

 private:
  struct Note {
    std::size_t index;
    int part;
    ProofDifference d;
    bool operator<(const Note &o) const { return index != o.index ? index < o.index : part < o.part; }
  };
  std::priority_queue<Note> notes_;
  std::priority_queue<uint32_t> extras_;
};

// The messages of both sides that have one digest, each side in its
// order: pairs that agree in everything first, then the rest in order.
void pair_digest(const std::vector<std::pair<std::size_t, const ArchivedMessage *>> &archive,
                 std::vector<const ArchivedMessage *> cands, ProofResult &p, FirstDifferences &notes) {
  std::vector<char> paired(archive.size(), 0);
  for (std::size_t i = 0; i < archive.size(); i++) {
    const ArchivedMessage &a = *archive[i].second;
    for (auto c = cands.begin(); c != cands.end(); ++c) {
      if (flags_agree(a, **c) && date_agrees(a, **c)) {
        paired[i] = 1;
        p.restored++;
        p.identical++;
        cands.erase(c);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < archive.size(); i++) {
    if (paired[i]) continue;
    const ArchivedMessage &a = *archive[i].second;
    if (cands.empty()) {
      p.missing++;
      notes.archive(archive[i].first, 0, {a.uid, 0, "missing", "", ""});
      continue;
    }
    const ArchivedMessage &t = *cands.front();
    cands.erase(cands.begin());
    p.restored++;
    p.differing++;
    if (!flags_agree(a, t)) notes.archive(archive[i].first, 0, {a.uid, t.uid, "flags", flags_text(a.flags), flags_text(t.flags)});
    if (!date_agrees(a, t)) notes.archive(archive[i].first, 1, {a.uid, t.uid, "date", a.date, t.date});
  }
  for (const ArchivedMessage *t : cands) {
    p.extra++;
    notes.extra(t->uid);
  }
}

}  // namespace

int compare_messages(MessageSource &archive, MessageSource &target, ProofResult *out) {
  ProofResult p;
  FirstDifferences notes;
  std::vector<DigestKey> a_keys, t_keys;
  if (digest_keys(archive, &a_keys) != 0 || digest_keys(target, &t_keys) != 0) return -1;
  std::size_t a = 0, t = 0;
  while (a < a_keys.size() || t < t_keys.size()) {
    uint32_t key = a == a_keys.size() ? t_keys[t].key
                   : t == t_keys.size() ? a_keys[a].key
                                        : std::min(a_keys[a].key, t_keys[t].key);
    std::size_t a_end = a, t_end = t;
    while (a_end < a_keys.size() && a_keys[a_end].key == key) a_end++;
    while (t_end < t_keys.size() && t_keys[t_end].key == key) t_end++;
    if (t_end == t) {
      // No message of the target has this digest.
      for (; a < a_end; a++) {
        p.missing++;
        notes.archive(a_keys[a].index, 0, {archive.uid(a_keys[a].index), 0, "missing", "", ""});
      }
      continue;
    }
    if (a_end == a) {
      for (; t < t_end; t++) {
        p.extra++;
        notes.extra(target.uid(t_keys[t].index));
      }
      continue;
    }
    // Both sides, each in its order, split by the digest itself.
    std::vector<ArchivedMessage> a_msgs(a_end - a), t_msgs(t_end - t);
    for (std::size_t i = 0; i < a_msgs.size(); i++)
      if (archive.load(a_keys[a + i].index, &a_msgs[i]) != 0) return -1;
    for (std::size_t i = 0; i < t_msgs.size(); i++)
      if (target.load(t_keys[t + i].index, &t_msgs[i]) != 0) return -1;
    std::map<std::string_view, std::pair<std::vector<std::pair<std::size_t, const ArchivedMessage *>>,
                                         std::vector<const ArchivedMessage *>>>
        by_digest;
    for (std::size_t i = 0; i < a_msgs.size(); i++)
      by_digest[a_msgs[i].sha256].first.emplace_back(a_keys[a + i].index, &a_msgs[i]);
    for (const ArchivedMessage &m : t_msgs) by_digest[m.sha256].second.push_back(&m);
    for (auto &[digest, sides] : by_digest) pair_digest(sides.first, std::move(sides.second), p, notes);
    a = a_end;
    t = t_end;
  }
  p.differences = notes.list();
  *out = std::move(p);
  return 0;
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
    if (out.size() + e.size() + 2 > kMaxProofBytes) break;
    out += e;
    first = false;
  }
  out += "]}";
  return out;
}

int run_proof(const std::string &folder, MessageSource &archive, const ProofControl &ctl, ProofResult *out) {
  // The export's own manifest, read like an archive's; its directory goes
  // before the comparison, its open manifest stays readable.
  ArchiveSource target;
  bool exported = false;
  {
    ScratchDir scratch;
    if (scratch.path().empty()) {
      set_err("proof: cannot create a temporary directory: %s", std::strerror(errno));
      return -1;
    }
    // The job opens and plans the folder itself; the host's search result
    // is left as it was.
    std::string cfg = "{\"dir\":\"";
    ej::core::json_escape(cfg, scratch.path());
    cfg += "\",\"folder\":\"";
    ej::core::json_escape(cfg, folder);
    cfg += "\",\"resume\":0,\"manifest\":1}";
    if (ej_export_start(cfg.c_str()) != 0) {
      char why[ej::core::kErrCap];
      std::snprintf(why, sizeof why, "%s", ej::core::s_last_error);
      set_err("proof: the export of %s did not start: %s", folder.c_str(), why);
      return -1;
    }
    bool paused = false;
    int seen = ej::core::event_count();
    while (ej::exporter::s_job.running) {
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
      // The job's end, and the restore's pause, resume and cancel, each
      // wake the wait; the timeout only bounds it.
      seen = ej::core::wait_event(seen, kPollMs);
    }
    int st = ej_export_status();
    if (st == ej::exporter::kStopped) return 1;
    if (st != ej::exporter::kDone) {
      char why[ej::core::kErrCap];
      std::snprintf(why, sizeof why, "%s", ej::core::s_last_error);
      set_err("proof: the export of %s failed: %s", folder.c_str(), why);
      return -1;
    }
    // An empty folder leaves nothing to read.
    if (ej::exporter::s_job.folder_count > 0) {
      if (target.open(scratch.path()) != 0) {
        char why[ej::core::kErrCap];
        std::snprintf(why, sizeof why, "%s", ej::core::s_last_error);
        set_err("proof: cannot read the export of %s: %s", folder.c_str(), why);
        return -1;
      }
      exported = true;
    }
  }
  MessageList none({});
  MessageSource &side = exported ? static_cast<MessageSource &>(target) : none;
  if (compare_messages(archive, side, out) != 0) {
    char why[ej::core::kErrCap];
    std::snprintf(why, sizeof why, "%s", ej::core::s_last_error);
    set_err("proof: %s", why);
    return -1;
  }
  return 0;
}

}  // namespace ej::restore
