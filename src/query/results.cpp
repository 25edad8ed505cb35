// The compact store of a search's results: records of fixed numbers in one
// array, the texts of each result side by side in arena blocks that never
// move once allocated, so a record points into them and sorting moves only
// the records.
#include "query/results.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/text.h"

namespace ej::query {

namespace {

// Arena blocks: large enough that a block holds hundreds of results and
// its tail left unused when the next result does not fit costs little.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// A text as the fixed fields of earlier releases read it: up to its first
// NUL, then cut to the capacity less one, where a UTF-8 sequence ends.
std::string_view kept_text(std::string_view s, std::size_t cap) {
  s = s.substr(0, s.find('\0'));
  return s.substr(0, ej::core::utf8_cut_len(s, cap - 1));
}

}  // namespace

static_assert(kResultRecordBytes == 48, "ej.h states what a result costs");
// Every text of one result fits a block, so no result spans two.
static_assert(kDateCap + 4 * kAddressCap + 2 * kSubjectCap <= kBlockBytes);

char *SearchResults::arena_take(std::size_t n) {
  if (blocks_.empty() || kBlockBytes - block_used_ < n) {
    // Not value-initialised: pages never written are never made resident.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
    block_used_ = 0;
  }
  char *p = blocks_.back().get() + block_used_;
  block_used_ += n;
  return p;
}

void SearchResults::add(const EjMsg &m) {
  std::string_view date = m.date.substr(0, m.date.find('\0'));
  date = date.substr(0, std::min(date.size(), kDateCap - 1));
  const std::string_view raw[3] = {kept_text(m.from, kAddressCap), kept_text(m.to, kAddressCap),
                                   kept_text(m.subject, kSubjectCap)};
  const std::string_view decoded[3] = {kept_text(m.from_decoded, kAddressCap), kept_text(m.to_decoded, kAddressCap),
                                       kept_text(m.subject_decoded, kSubjectCap)};
  std::string_view texts[kTexts] = {date, raw[0], raw[1], raw[2], decoded[0], decoded[1], decoded[2]};
  Record r{};
  std::size_t need = 0;
  for (std::size_t t = 0; t < kTexts; t++) {
    bool same = t >= 4 && texts[t] == texts[t - 3];
    r.len[t] = same ? kSameAsRaw : static_cast<uint16_t>(texts[t].size());
    if (!same) need += texts[t].size() + 1;
  }
  char *p = arena_take(need);
  r.text = p;
  for (std::size_t t = 0; t < kTexts; t++) {
    if (r.len[t] == kSameAsRaw) continue;
    // An empty view may have no storage at all.
    if (!texts[t].empty()) std::memcpy(p, texts[t].data(), texts[t].size());
    p += texts[t].size();
    *p++ = '\0';
  }
  r.uid = m.uid;
  r.size = m.size;
  r.ts = m.ts;
  r.has_att = static_cast<int16_t>(m.has_att);
  recs_.push_back(r);
}

EjMsg SearchResults::operator[](std::size_t i) const {
  const Record &r = recs_[i];
  std::string_view texts[kTexts];
  const char *p = r.text;
  for (std::size_t t = 0; t < kTexts; t++) {
    if (r.len[t] == kSameAsRaw) {
      texts[t] = texts[t - 3];
      continue;
    }
    texts[t] = std::string_view(p, r.len[t]);
    p += r.len[t] + 1;
  }
  EjMsg m;
  m.uid = r.uid;
  m.size = r.size;
  m.date = texts[0];
  m.ts = r.ts;
  m.from = texts[1];
  m.to = texts[2];
  m.subject = texts[3];
  m.from_decoded = texts[4];
  m.to_decoded = texts[5];
  m.subject_decoded = texts[6];
  m.has_att = r.has_att;
  return m;
}

void SearchResults::sort_by_uid() {
  auto by_uid = [](const Record &a, const Record &b) { return a.uid < b.uid; };
  if (!std::is_sorted(recs_.begin(), recs_.end(), by_uid)) std::stable_sort(recs_.begin(), recs_.end(), by_uid);
}

void SearchResults::clear() {
  std::vector<Record>().swap(recs_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  block_used_ = 0;
}

std::size_t SearchResults::memory_bytes() const {
  return recs_.capacity() * sizeof(Record) + blocks_.size() * kBlockBytes;
}

}  // namespace ej::query
