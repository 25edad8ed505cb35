// The kept results of a search, stored compactly: one fixed record of
// numbers per message and its header texts in an arena of large blocks, so a
// result costs kResultRecordBytes plus the bytes of its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ej::query {

// Capacities of a result's texts, with the NUL. A longer header value is
// cut on a UTF-8 sequence boundary; a date is cut on a byte.
inline constexpr std::size_t kAddressCap = 512;   // from, to
inline constexpr std::size_t kSubjectCap = 1024;  // subject
inline constexpr std::size_t kDateCap = 64;

// One result as its readers see it. The texts are views; in a kept result
// each is NUL-terminated where it ends (data()[size()] == '\0') and stays
// valid as long as the result it came from.
struct EjMsg {
  uint32_t uid = 0;
  int64_t size = 0;
  std::string_view date;
  int64_t ts = -1;
  std::string_view from, to, subject;
  std::string_view from_decoded, to_decoded, subject_decoded;
  int has_att = -1;
};

class SearchResults {
 public:
  std::size_t size() const { return recs_.size(); }
  bool empty() const { return recs_.empty(); }
  // Result i (below size()).
  EjMsg operator[](std::size_t i) const;
  uint32_t uid(std::size_t i) const { return recs_[i].uid; }

  // Keeps a copy of m, each text ending at a NUL it holds (as a C string
  // reads it) and cut to its capacity. Throws std::bad_alloc.
  void add(const EjMsg &m);
  // Room for n records without growing (their texts still grow the arena).
  void reserve(std::size_t n) { recs_.reserve(n); }
  // Ascending UID order; results of the same UID keep their order.
  void sort_by_uid();
  // Drops every result and gives the memory back.
  void clear();
  // The memory held: records (their capacity) and arena blocks.
  std::size_t memory_bytes() const;

 private:
  static constexpr std::size_t kTexts = 7;  // date, from, to, subject, and the three decoded
  struct Record {
    const char *text;  // the texts in that order, each followed by a NUL
    int64_t size;
    int64_t ts;
    uint32_t uid;
    // Each text's length; a decoded text equal to its raw one (most of
    // them) is not stored again and has kSameAsRaw here.
    uint16_t len[kTexts];
    int16_t has_att;
  };
  static constexpr uint16_t kSameAsRaw = UINT16_MAX;

  char *arena_take(std::size_t n);

  std::vector<Record> recs_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;

 public:
  static constexpr std::size_t kRecordBytes = sizeof(Record);
};

inline constexpr std::size_t kResultRecordBytes = SearchResults::kRecordBytes;

}  // namespace ej::query
