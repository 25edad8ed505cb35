// The "completed" list of an export's resume.json read as a stream: the
// whole text is checked as JSON, as a reader that builds a document would
// check it, but only the list's UIDs are kept, so a checkpoint of millions
// of UIDs costs their 4 bytes each and not a document of the file.
#pragma once

#include <cstdint>
#include <vector>

namespace ej::verify {

// The text is what fd reads from its position, at most limit bytes. True
// when it is one JSON text (RFC 8259: strict UTF-8, no comments, no trailing commas)
// whose root is an object; *uids then holds, in the order written, the
// entries of the array under its first "completed" member (keys compared
// as unescaped) that are integers from 1 to 4294967295 written without
// sign, fraction or exponent; other entries are passed over, and a
// "completed" that is no array gives none. False for any other text and
// for a failed read.
bool read_completed_uids(int fd, uint64_t limit, std::vector<uint32_t> *uids);

}  // namespace ej::verify
