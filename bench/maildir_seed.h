// Seeding a folder of corpus mail by writing it as Dovecot stores it: files
// in a Maildir's cur/ with Dovecot's own names, for folders too large to
// append in reasonable time (a million messages in about a minute).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "corpus.h"

namespace ej::bench {

struct MaildirFolder {
  // The Maildir (LAYOUT=fs) and the folder in it: root/folder/cur/ etc.
  std::string root, folder;
  CorpusOptions o;  // messages [from, to) of this corpus
  std::size_t from = 0, to = 0;
  uid_t uid = 0;    // who owns what is written
  gid_t gid = 0;
};

// The name Dovecot gives a message it stores in a Maildir:
// "<time>.M<n>P<pid>.<host>,S=<bytes on disk>,W=<bytes with CRLF>:2,"
// (n tells apart messages of the same second). Dovecot takes both sizes from
// the name rather than reading the file.
std::string maildir_file_name(std::int64_t time, std::size_t n, std::size_t disk_bytes, std::size_t crlf_bytes);

// Whether f's folder holds exactly what write_maildir_folder wrote for f
// (its marker file says so).
bool maildir_folder_ready(const MaildirFolder &f);

// Writes f's folder afresh (removing an earlier one): each message with LF
// line ends, as Dovecot keeps it, its internal date as the file's time, on
// `threads` threads; then the marker. Dovecot reads the folder back with
// CRLF ends, so a message fetched is the corpus's bytes. Messages are named
// in corpus order, which is the order Dovecot gives them UIDs when it first
// opens the folder. Throws std::runtime_error naming the file and the errno
// text.
void write_maildir_folder(const MaildirFolder &f, unsigned threads);

// Makes a directory (and its missing parents) owned by uid:gid.
void make_owned_dir(const std::string &path, uid_t uid, gid_t gid);

}  // namespace ej::bench
