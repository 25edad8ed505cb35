// Manifest lines: reading either kind, folding a manifest into compact
// records, reading lines again by offset, and writing a flags update.
#include "export/manifest.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/json.h"
#include "core/jsonout.h"
#include "export/fault.h"
#include "export/files.h"
#include "export/layout.h"

namespace ej::exporter {

namespace {

// Turns manifest text into typed records and writes flags update lines. parse_manifest_line sorts
// one line into message, flags update or other; fold_manifest runs it over a whole descriptor
// through for_each_line and keeps one record for each UID, applying updates in file order.
// same_flags compares two lists after flag_set has brought both to one form.
std::string str_of(yyjson_val *root, const char *key, bool *present = nullptr) {
  yyjson_val *v = yyjson_obj_get(root, key);
  if (present) *present = yyjson_is_str(v);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where each UID's folded line is held: open addressing over indices into
// the folded lines, whose UIDs are the keys, so that a slot is 4 bytes and
// the table 8 to 16 bytes a UID (it is kept at most half full).
class UidTable {
 public:
  static constexpr uint32_t kNone = 0xffffffffu;

  uint32_t find(uint32_t uid, const FoldedLines &lines) const {
    if (slots_.empty()) return kNone;
    for (std::size_t i = home(uid);; i = (i + 1) & (slots_.size() - 1)) {
      uint32_t s = slots_[i];
      if (s == kNone || lines[s].uid == uid) return s;
    }
  }

  // Makes uid's slot hold index (lines[index] has that UID).
  void put(uint32_t uid, uint32_t index, const FoldedLines &lines) {
    if ((used_ + 1) * 2 > slots_.size()) grow(lines);
    for (std::size_t i = home(uid);; i = (i + 1) & (slots_.size() - 1)) {
      uint32_t &s = slots_[i];
      if (s == kNone) used_++;
      if (s == kNone || lines[s].uid == uid) {
        s = index;
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kFirstSlots = 1024;

  std::size_t home(uint32_t uid) const {
    // Fibonacci hashing: the top bits of the product spread dense UIDs.
    return static_cast<std::size_t>((uint64_t{uid} * 0x9e3779b97f4a7c15ULL) >> (64 - bits_));
  }

  void grow(const FoldedLines &lines) {
    std::vector<uint32_t> old = std::move(slots_);
    bits_ = old.empty() ? std::countr_zero(kFirstSlots) : bits_ + 1;
    slots_.assign(std::size_t{1} << bits_, kNone);
    for (uint32_t s : old) {
      if (s == kNone) continue;
      std::size_t i = home(lines[s].uid);
      while (slots_[i] != kNone) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  std::vector<uint32_t> slots_;
  std::size_t used_ = 0;
  int bits_ = 0;
};

// Folded lines are numbered in 32 bits, one number kept free.
constexpr std::size_t kMaxFoldedLines = UidTable::kNone - 1;

// kMaxFoldedLines, or the smaller bound a test set.
std::size_t fold_line_limit() {
  std::size_t lowered = fault_fold_lines();
  return lowered && lowered < kMaxFoldedLines ? lowered : kMaxFoldedLines;
}

// A window read by ManifestLines at a time: many lines of a few hundred
// bytes each.
constexpr std::size_t kLineWindow = 65536;

// Brings a flag list to a comparable form: "\Seen", "\Recent", "\seen" becomes just "\seen". The
// sort has to come before unique, which drops only equal neighbours.
std::vector<std::string> flag_set(const std::vector<std::string> &v) {
  std::vector<std::string> out;
  for (const std::string &f : v) {
    std::string l = lower_ascii(f);
    if (l != "\\recent") out.push_back(std::move(l));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

ManifestLine parse_manifest_line(std::string_view line) {
  ManifestLine m;
  if (line.empty() || line[0] != '{') return m;
  ej::core::JsonDoc doc = ej::core::json_parse(line.data(), line.size());
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) return m;
  bool has_uid = yyjson_obj_get(root, "uid") != nullptr;
  int64_t uid = ej::core::json_int64(root, "uid", 0);
  m.raw_uid = uid;
  m.uid = uid > 0 && uid <= 0xffffffffLL ? static_cast<uint32_t>(uid) : 0;
  m.folder = str_of(root, "folder");
  yyjson_val *flags = yyjson_obj_get(root, "flags");
  if (yyjson_is_arr(flags)) {
    m.flags_known = true;
    std::size_t i, n;
    yyjson_val *f;
    yyjson_arr_foreach(flags, i, n, f) {
      // One wrong element voids the whole list, since a partial one would pass for the message's
      // full flags.
      if (!yyjson_is_str(f)) {
        m.flags_known = false;
        m.flags.clear();
        break;
      }
      m.flags.emplace_back(yyjson_get_str(f), yyjson_get_len(f));
    }
  }
  yyjson_val *update = yyjson_obj_get(root, "update");
  if (update) {
    if (yyjson_is_str(update) && std::string_view(yyjson_get_str(update)) == "flags" && m.uid && m.flags_known) {
      m.kind = ManifestLine::kFlagsUpdate;
      m.file = str_of(root, "file");
      m.at = ej::core::json_int64(root, "at", -1);
    }
    // A line with an update key never falls through to kMessage, even if it has file and sha256.
    return m;
  }
  bool has_file = false, has_sha = false;
  m.file = str_of(root, "file", &has_file);
  m.sha256 = str_of(root, "sha256", &has_sha);
  if (!has_file || !has_sha || !has_uid) return m;
  m.kind = ManifestLine::kMessage;
  yyjson_val *size = yyjson_obj_get(root, "size");
  // A size that is not a number becomes -1 like an absent one and does not reject the line.
  int64_t n = size && yyjson_is_num(size) ? ej::core::json_int64(root, "size", -1) : -1;
  m.size = n >= 0 ? n : -1;
  m.from = str_of(root, "from");
  m.subject = str_of(root, "subject");
  m.date = str_of(root, "date");
  m.ts = ej::core::json_int64(root, "ts", -1);
  return m;
}

std::string ManifestRead::text() const {
  if (too_long)
    return "line " + std::to_string(too_long) + " is longer than " + std::to_string(kMaxManifestLine >> 20) + " MiB";
  if (too_many) return "it lists more than " + std::to_string(too_many) + " messages";
  if (too_big) return "it is longer than " + std::to_string(kNoLine >> 40) + " TiB";
  if (err == kManifestChanged) return "it changed while it was read";
  return std::strerror(err);
}

ManifestRead fold_manifest(int fd, FoldKeep keep, FoldedLines *out, const ManifestLineFn &on_line) {
  out->clear();
  UidTable last_of;
  ManifestRead r;
  LinesRead lr = read_lines(
      fd,
      [&](std::string_view text, uint64_t at) {
        // Past either bound the fold stops and says which: a part of the
        // manifest must never pass for all of it.
        if (at >= kNoLine) {
          r.too_big = true;
          return false;
        }
        if (out->size() >= fold_line_limit()) {
          r.too_many = fold_line_limit();
          return false;
        }
        ManifestLine m = parse_manifest_line(text);
        if (on_line) on_line(m, text);
        if (m.kind == ManifestLine::kMessage) {
          if (keep == FoldKeep::kLastPerUid && m.uid == 0) return true;
          FoldedLine f;
          f.set_at(at);
          f.uid = m.uid;
          f.size = m.size;
          f.flags_known = m.flags_known;
          uint32_t held = keep == FoldKeep::kLastPerUid ? last_of.find(m.uid, *out) : UidTable::kNone;
          if (held != UidTable::kNone) {
            (*out)[held] = f;
            return true;
          }
          out->push_back(f);
          if (m.uid) last_of.put(m.uid, static_cast<uint32_t>(out->size() - 1), *out);
        } else if (m.kind == ManifestLine::kFlagsUpdate) {
          uint32_t held = last_of.find(m.uid, *out);
          if (held == UidTable::kNone) return true;
          FoldedLine &f = (*out)[held];
          f.set_flags_at(at);
          f.flags_known = true;
          if (!m.file.empty()) f.set_file_at(at);
        }
        return true;
      },
      kMaxManifestLine);
  if (!r.err) r.err = lr.err;
  r.too_long = lr.too_long;
  r.end = lr.end;
  if (!r.ok()) return r;
  auto by_uid = [](const FoldedLine &a, const FoldedLine &b) { return a.uid < b.uid; };
  // An export appends in ascending order, so the sort is mostly skipped.
  if (keep == FoldKeep::kLastPerUid && !std::is_sorted(out->begin(), out->end(), by_uid))
    std::sort(out->begin(), out->end(), by_uid);
  return r;
}

int ManifestLines::line_at(uint64_t at, std::string_view *line) {
  if (at >= end_) return kManifestChanged;
  // The line ends at an LF or, the last one, at the end the fold read.
  auto within = [&](std::size_t off) {
    const char *start = buf_.data() + off;
    if (const void *nl = std::memchr(start, '\n', buf_.size() - off)) {
      *line = std::string_view(start, static_cast<std::size_t>(static_cast<const char *>(nl) - start));
      return true;
    }
    if (buf_at_ + buf_.size() != end_) return false;
    *line = std::string_view(start, buf_.size() - off);
    return true;
  };
  if (at >= buf_at_ && at < buf_at_ + buf_.size() && within(static_cast<std::size_t>(at - buf_at_))) return 0;
  for (std::size_t want = kLineWindow;; want *= 2) {
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(want, end_ - at));
    buf_.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t k = pread(fd_, buf_.data() + got, n - got, static_cast<off_t>(at + got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        int e = errno;
        buf_.clear();
        return e;
      }
      if (k == 0) break;
      got += static_cast<std::size_t>(k);
    }
    buf_at_ = at;
    if (got < n) {
      // Shorter than when it was folded.
      buf_.clear();
      return kManifestChanged;
    }
    if (within(0)) return 0;
    // The fold held no line longer than this.
    if (want > kMaxManifestLine) {
      buf_.clear();
      return kManifestChanged;
    }
  }
}

int ManifestLines::message(const FoldedLine &f, ManifestLine *out, ManifestLines *updates) {
  std::string_view text;
  if (int e = line_at(f.at(), &text)) return e;
  ManifestLines &other = updates ? *updates : *this;
  *out = parse_manifest_line(text);
  if (out->kind != ManifestLine::kMessage || out->uid != f.uid) return kManifestChanged;
  // The update that gives the flags may give the file too.
  std::string file;
  if (f.flags_at() != kNoLine) {
    if (int e = other.line_at(f.flags_at(), &text)) return e;
    ManifestLine u = parse_manifest_line(text);
    if (u.kind != ManifestLine::kFlagsUpdate || u.uid != f.uid) return kManifestChanged;
    out->flags = std::move(u.flags);
    out->flags_known = true;
    file = std::move(u.file);
  }
  if (f.file_at() != kNoLine && f.file_at() != f.flags_at()) {
    if (int e = other.line_at(f.file_at(), &text)) return e;
    ManifestLine u = parse_manifest_line(text);
    if (u.kind != ManifestLine::kFlagsUpdate || u.uid != f.uid) return kManifestChanged;
    file = std::move(u.file);
  }
  if (f.file_at() != kNoLine) {
    if (file.empty()) return kManifestChanged;
    out->file = std::move(file);
  }
  return 0;
}

std::string flags_update_line(std::string_view folder, uint32_t uid, const std::vector<std::string> &flags,
                              int64_t at, std::string_view file) {
  std::string s = "{\"uid\":" + std::to_string(uid) + ",\"folder\":\"";
  ej::core::json_escape(s, folder);
  s += "\",\"update\":\"flags\"";
  // Left out when no new name is given; fold_manifest then keeps the one it has.
  if (!file.empty()) {
    s += ",\"file\":\"";
    ej::core::json_escape(s, file);
    s += '"';
  }
  s += ",\"flags\":";
  append_flags_json(s, flags);
  s += ",\"at\":" + std::to_string(at) + "}\n";
  return s;
}

bool same_flags(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  return flag_set(a) == flag_set(b);
}

}  // namespace ej::exporter
