// The archive writer: the one owner of an export directory. It opens the
// directory once, holds its lock, and creates everything relative to it:
// the message files (.eml, or a Maildir's cur/ names; streamed in, renamed
// or linked into place), all.mbox, manifest.jsonl and resume.json, which
// change only by the group commit of writer.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/digest.h"
#include "export/checkpoint.h"
#include "export/dedup.h"
#include "export/file_stage.h"
#include "export/layout.h"

namespace ej::exporter {

// A group is committed once it holds this many messages or bytes, or once
// its first message is this old: a crash loses at most about that much work.
inline constexpr std::size_t kGroupMessages = 2000;
inline constexpr std::size_t kGroupBytes = 64u << 20;
inline constexpr int64_t kGroupMs = 1000;
// A group holds at least this share of the messages committed so far.
inline constexpr std::size_t kGroupShare = 100;
// Messages of up to kStageMessageMax bytes are held in memory and given
// their files by kStageThreads threads beside the stream, with at most
// kStageBudget bytes waiting (file_stage.h); a larger one streams into its
// file as it arrives.
inline constexpr unsigned kStageThreads = 3;
inline constexpr std::size_t kStageMessageMax = std::size_t{1} << 20;
inline constexpr std::size_t kStageBudget = std::size_t{2} << 20;

// What a refresh of the archived messages' flags records about one message:
// its flags now, and the name of its file now (a Maildir name carries the
// flags, so the writer renames such a file and records the new name).
struct FlagsUpdate {
  uint32_t uid = 0;
  std::vector<std::string> flags;
  std::string file;
};

// An archived message's flags as its manifest lines say: those of its
// message line, then of the last update line about it.
struct ArchivedFlags {
  uint32_t uid = 0;
  bool known = false;  // false: archived by a version that kept no flags
  std::vector<std::string> flags;
  std::string file;    // its file's name now
};

struct WriterOptions {
  std::string dir;
  std::string folder;
  std::string naming;
  bool manifest = true;
  bool mbox = false;
  bool resume = true;
  // The directory is a Maildir: messages stream into tmp/ and go to cur/
  // under names that carry their flags (naming does not apply).
  bool maildir = false;
  // With an index, a message whose bytes another folder directory of the
  // batch root already holds is stored as a hard link to that file; self is
  // this directory's name under the root, whose own entries do not count.
  std::shared_ptr<const LinkIndex> links;
  std::string links_self;
};

class ArchiveWriter {
 public:
  ArchiveWriter();
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter &) = delete;
  ArchiveWriter &operator=(const ArchiveWriter &) = delete;

  // Opens the directory (creating it and its missing parents), takes its
  // lock and reads its checkpoint. Nothing in an existing directory changes
  // but the lock file. -1 with the last error: "cannot create <dir>: ...",
  // "cannot open <dir>: ...", "export directory <dir> is in use by another
  // export (pid <n>)", "export directory <dir> holds folder <x>; export
  // <folder> into a directory of its own".
  int open(const WriterOptions &o);
  // The UIDVALIDITY the directory's checkpoint records (0: none).
  uint32_t recorded_uidvalidity() const { return cp_.uidvalidity; }

  // Brings the directory into line before the run adds to it (see
  // writer.cpp), recording uidvalidity from now on. -1 with the last error.
  int recover(uint32_t uidvalidity);
  // Whether uid is committed in the directory.
  bool has(uint32_t uid) const;
  std::size_t committed_count() const { return cp_.completed.size(); }
  // The bytes of the committed messages' files (-1: not known); call
  // between commits.
  int64_t archived_bytes() const { return cp_.archived_bytes; }
  // Whether recover() has brought the directory into line.
  bool recovered() const { return recovered_; }
  // Whether messages stream into files without a name (found at the first
  // message).
  bool unnamed_files() const { return unnamed_how_ && *unnamed_how_ != Unnamed::kNo; }

  // One message at a time: a temporary file, its bytes as they arrive, then
  // either its final name (place) or nothing (discard). An I/O failure is
  // remembered and reported by end_message. expected is the size the
  // message is announced with, if known (what memory it is held in).
  int begin_message(std::size_t expected = 0);
  void write_message(const uint8_t *bytes, std::size_t n);
  int end_message(bool complete);
  int place_message(const MessageInfo &m);
  void discard_message();
  // A message placed in a plain layout gets its file beside the stream
  // (file_stage.h), so a failure to make it shows at a later call or at the
  // commit. This returns once every placed message's file is made: 0, or
  // -1 with the last error when making one failed.
  int wait_files();
  // Whether the message placed last was stored as a link (WriterOptions).
  bool last_linked() const { return last_linked_; }

  // The flags of every committed message, ascending by UID, read from the
  // manifest (after recover; no commit may be in work). -1 with the last
  // error when the manifest cannot be read.
  int archived_flags(std::vector<ArchivedFlags> *out);
  // Records new flags of committed messages: their update lines are
  // appended to the manifest and made durable, then the checkpoint is
  // written with the manifest's new length (the protocol of writer.cpp).
  // Called between commits, on the thread that streams messages in. -1
  // with the last error; the writer is then failed.
  int append_flag_updates(const std::vector<FlagsUpdate> &updates);
  // The mod-sequence as of which the checkpoint knows every flag (0: none).
  uint64_t recorded_modseq() const { return cp_.highestmodseq; }
  // Records that the flags of every committed message are known as of
  // modseq, writing the checkpoint when that changes it (nothing without a
  // manifest, which alone keeps flags). Called between commits. -1 with
  // the last error.
  int record_modseq(uint64_t modseq);
  // The UID below which the checkpoint says the archive holds every message
  // of the folder (0: not known).
  uint32_t recorded_uidnext() const { return cp_.uidnext; }
  // Records that the archive holds every message of the folder below
  // uidnext; the checkpoint says so once close() writes it. Called after the
  // last commit of a run that planned the whole folder and ended complete.
  // -1 when the writer failed.
  int record_uidnext(uint32_t uidnext);

  // Whether the group in work has reached one of its bounds.
  bool group_due(int64_t now_ms) const;
  std::size_t group_size() const { return group_.size(); }
  // Commits the group in work (the protocol of writer.cpp), after any
  // commit still in work, and returns when it is durable. -1 with the last
  // error; the writer is then failed and every later call fails.
  int commit();
  // The run's end: commits the group in work as commit() does, its
  // checkpoint marked clean (when no message is in work) and holding what
  // the run recorded (record_uidnext), so the end costs one write. -1 with
  // the last error, as commit().
  int finish();
  // finish() on the committer thread: returns once the last group is
  // handed over (or at once, when the writer has failed: -1 with the last
  // error). wait_commits() then waits for it, failed() tells how it went,
  // and close() writes what is still due.
  int finish_async();
  // Hands the group in work to the writer's committer thread and returns
  // at once (after the previous handed-over group, if it is still in work),
  // so that the next messages stream in while this group is made durable.
  // A failure shows in failed() and error().
  int commit_async();
  // Returns once no handed-over group is in work.
  void wait_commits();
  // What the checkpoint says about the run: done (committed this run) and
  // total.
  void set_run_total(int64_t total) { run_total_ = total; }
  int64_t run_committed() const { return run_committed_; }
  // Of those, the messages stored as links.
  int64_t run_linked() const { return run_linked_; }
  bool failed() const { return failed_; }
  // The text of the failure ("" while there is none).
  std::string error() const;
  // Releases the directory and its lock (after a last commit by the
  // caller). After a clean end (nothing in work, everything committed) the
  // checkpoint is written once more, marked clean and with what the run
  // recorded last.
  void close();

 private:
  struct Placed {
    MessageInfo info;
    std::string rel;
    char sha[65];
    std::size_t size;
    bool recovered = false;  // a manifest line the checkpoint did not list
    bool linked = false;     // a link to another folder's file
  };

  int commit_group(std::vector<Placed> &group);
  void committer();
  void stop_committer();
  int fail(const char *what, std::string_view name, int err);
  int fail_text(const std::string &text);
  std::string path_of(std::string_view rel) const;
  int subdir_fd(std::string_view name);
  int link_from_index(const Placed &p, int to, const std::string &base);
  int link_one(const LinkSource &src, const Placed &p, int to, const std::string &base);
  int parent_fd(std::string_view rel, std::string *base);
  bool same_directory() const;
  std::string removed_text() const;
  int check_directory();
  int sync_files();
  int append_manifest(const std::vector<Placed> &items);
  int append_manifest_text(const std::string &lines);
  int append_mbox(const std::vector<Placed> &items);
  // Replaces resume.json (step 7), made durable unless durable is false.
  int write_checkpoint(bool durable = true);
  int recover_records(uint32_t uidvalidity);
  int remove_leftovers(int fd, std::string_view where);
  int prepare_maildir();
  int find_stale();
  int remove_extra_names(const std::map<uint32_t, std::vector<std::string>> &names);
  int remove_stale(uint32_t uid, std::string_view keep);
  std::string tmp_rel() const;
  // Whether messages go through the file stage: unnamed files in a plain
  // layout (a Maildir's files and a link index's sources keep to the
  // stream's thread).
  bool staged() const;
  // Moves the message held in memory into an unnamed file (0, or the
  // errno, also kept in msg_err_).
  int spill_message();
  // Hands the message held in memory to the file stage, to be named base in
  // the directory to.
  void post_file(int to, const std::string &base, const std::string &rel);
  // Gives the unnamed file fd the name base in the directory to, in place
  // of any file there: 0, or the errno.
  int link_into_place(int fd, int to, const std::string &base) const;
  // Returns once the stage has made every file handed to it.
  void drain_stage();
  // -1, with the last error set to the writer's failure, which the
  // committer or the file stage may have met (they set no last error).
  int failed_elsewhere();
  // No message is being streamed in or waits to be placed.
  bool nothing_in_work() const { return msg_fd_ < 0 && msg_tmp_.empty(); }
  // Whether the directory takes files without a name, and how they are
  // then given one.
  enum class Unnamed { kNo, kByDescriptor, kByPath };
  Unnamed probe_unnamed();
  Unnamed probe_unnamed_here();
  static std::string probe_name();
  int remove_fixed_leftovers();
  // Clears the checkpoint's clean mark, durably, before the first change
  // of a run. -1 with the last error.
  int mark_changing();
  // A run of manifest lines kept by recovery: where it lies and its
  // length with its LFs, so that a rewrite copies it instead of holding it.
  struct LineSpan {
    off_t at;
    std::size_t len;
  };
  int scan_manifest(std::vector<Placed> *items, std::vector<LineSpan> *kept, bool *rewrite, off_t *keep_len);
  int rewrite_manifest(const std::vector<LineSpan> &kept);
  int truncate_file(const char *name, int64_t len);
  bool hashes_to(std::string_view rel, std::string_view sha, int64_t size);
  int read_manifest_folder(std::string *folder);

  WriterOptions o_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
  int manifest_fd_ = -1;
  int mbox_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::map<std::string, int> subdirs_;
  std::mutex dirs_mu_;  // subdirs_: the stream places files, the committer reads them
  Checkpoint cp_;
  bool have_checkpoint_ = false;
  int64_t mbox_len_ = 0;
  int64_t manifest_len_ = -1;  // -1 until known
  std::atomic<bool> failed_{false};

  // The message being streamed in.
  int msg_fd_ = -1;
  int msg_dir_fd_ = -1;  // the directory holding msg_tmp_ (dir_fd_ or tmp/'s)
  std::string msg_tmp_;
  int msg_err_ = 0;
  // The message's file has no name (an O_TMPFILE, open until it is placed),
  // and its bytes are all written.
  bool msg_unnamed_ = false;
  bool msg_ended_ = false;
  // Whether this directory takes unnamed files, and how they are named
  // (found at the first message).
  std::optional<Unnamed> unnamed_how_;
  std::size_t msg_size_ = 0;
  ej::core::Sha256 msg_sha_;
  // The message is held in msg_buf_ for the file stage (no file yet).
  bool msg_buffered_ = false;
  std::string msg_buf_;
  std::unique_ptr<FileStage> stage_;
  unsigned tmp_counter_ = 0;
  // Maildir files in cur/ of UIDs this run may export, by UID: a copy left
  // by an interrupted run under other flags goes once its message is placed
  // again, so no message shows twice to a mail reader.
  std::map<uint32_t, std::vector<std::string>> stale_;
  bool last_linked_ = false;

  std::vector<Placed> group_;
  std::size_t group_bytes_ = 0;
  int64_t group_t0_ms_ = 0;
  int64_t run_committed_ = 0;
  // cp_.completed's size, for the streaming thread while a commit runs.
  std::atomic<std::size_t> committed_n_{0};
  bool recovered_ = false;
  // The checkpoint holds news that only close() writes.
  bool checkpoint_due_ = false;
  int64_t run_linked_ = 0;

  // The committer thread and the group handed to it. The fields the commit
  // protocol uses (the checkpoint, the manifest and mbox files and their
  // lengths) belong to whichever runs a commit, one at a time.
  std::thread committer_;
  mutable std::mutex mu_;  // handoff_, busy_, stop_, err_
  std::condition_variable cv_;
  std::vector<Placed> handoff_;
  // The stage, and its mark, that the handed-over group's files wait for.
  FileStage *handoff_stage_ = nullptr;
  std::uint64_t handoff_mark_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::string err_;
  int64_t run_total_ = 0;
};

}  // namespace ej::exporter
