// A private Dovecot for real-server tests: its own temporary directory,
// configuration, users and loopback port, started and stopped by PID, plus
// seeding through IMAP so every UID, flag and date is the server's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap_client.h"

namespace ej::test {

struct DovecotUser {
  std::string name;
  std::string pass;
  // An existing directory (absolute path) to serve as this user's Maildir
  // instead of a new one under dir(): mail written there beforehand, as a
  // delivery agent would, is what Dovecot opens. The fixture links it into
  // place and never removes it, so Dovecot's index files in it outlive the
  // server. Running as root, it must belong to mail_owner(), and the
  // directories above it must let that user pass.
  std::string maildir = {};
};

// Who Dovecot's mail processes run as, and so who must own the mail.
struct MailOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct DovecotOptions {
  // Names and passwords are stored verbatim (plain passwords, no
  // lower-casing); they must not hold ':', '/', CR, LF or NUL.
  std::vector<DovecotUser> users = {DovecotUser{"alice", "alice-secret"}};
  // When both are set, an IMAPS listener on imaps_port() presents this
  // certificate (PEM, with any intermediates after it) and key.
  std::string tls_cert;
  std::string tls_key;
  // The address space each mail process may take, in MB; 0 keeps Dovecot's
  // default of 256 MB, which is too little to open a folder of a million
  // messages.
  unsigned mail_process_mb = 0;
  // Capabilities the server must not advertise, before or after login
  // ("LITERAL+", "MULTIAPPEND"; compared case-insensitively). Dovecot can
  // only replace its list as a whole, so such a server starts twice: once
  // to read the list it advertises after login, then with that list less
  // these.
  std::vector<std::string> without_capabilities;
};

// Dovecot's major and minor version, as `dovecot --version` prints it.
struct DovecotVersion {
  int major = 0;
  int minor = 0;
  // 2.4 changed the configuration's syntax and many setting names.
  bool at_least(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

// The version at the start of text ("2.3.19.1 (9b53102964)", "2.4.1-4 (...)");
// {0, 0} when text does not start with "<major>.<minor>".
DovecotVersion parse_dovecot_version(std::string_view text);

// The server:
// - writes a configuration for the installed version: 2.3's syntax, or 2.4's
//   (dovecot_config_version first, mail_driver/mail_path, named passdb and
//   userdb blocks) from 2.4 on;
// - listens on host():port() (127.0.0.1, a free port) for plain IMAP, with
//   LOGIN and AUTHENTICATE PLAIN/LOGIN allowed without TLS; with a
//   certificate in the options that port also offers STARTTLS;
// - keeps each user's mail as a maildir with LAYOUT=fs under
//   dir()/mail/<user>/Maildir (or in the directory the user's options name,
//   linked there), one namespace with INBOX, hierarchy separator "/", so
//   "Parent/Child" is a real hierarchy and names may hold ".", "\" and '"';
//   Dovecot refuses names that begin with "~", contain a ".." level or a
//   level named cur, new or tmp; the levels it creates in between (CREATE
//   "a/b/c" makes "a" and "a/b") go away with their last child on 2.4 but
//   stay on 2.3;
// - with without_capabilities, advertises the rest of its post-login list
//   (and STARTTLS and its AUTH= mechanisms before login);
// - turns off the auth penalty and failure delay (a wrong password is answered
//   in about half a second and never slows the next login), fsync, and the
//   per-user connection limit (1000);
// - hands every message out with CRLF line ends whatever was appended (a
//   bare LF comes back as CRLF), so messages for append should use CRLF when
//   a test compares bytes; it also turns NUL into 0x80 and refuses empty
//   messages;
// - runs with TZ=UTC and, being maildir, keeps an internal date's instant but
//   not its zone: "01-Feb-2020 10:20:30 +0100" reads back as
//   "01-Feb-2020 09:20:30 +0000".
// Running as root, Dovecot's login processes run as dovenull and mail
// processes as dovecot, which owns dir()/mail; otherwise everything runs as
// the current user. The master process has PR_SET_PDEATHSIG(SIGTERM) when
// started from the main thread, so a crashed test binary takes it along
// (a temporary directory may then stay behind).
class Dovecot {
 public:
  explicit Dovecot(DovecotOptions options = {});
  // Stops the server (SIGTERM; SIGKILL to its process group after 5 s) and
  // removes dir().
  ~Dovecot();
  Dovecot(const Dovecot &) = delete;
  Dovecot &operator=(const Dovecot &) = delete;

  // Whether the dovecot binary is installed.
  static bool available();
  // The installed Dovecot's version, read once per process; throws
  // std::runtime_error when it is not installed or prints no version.
  static DovecotVersion version();
  // The user dovecot when running as root, otherwise the current user;
  // throws std::runtime_error when that user does not exist.
  static MailOwner mail_owner();

  int port() const { return port_; }
  // The IMAPS port, or 0 without a certificate in the options.
  int imaps_port() const { return imaps_port_; }
  const std::string &host() const { return host_; }
  const std::string &dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // The text of Dovecot's log file.
  std::string log() const;
  const std::string &user(std::size_t i = 0) const { return options_.users.at(i).name; }
  const std::string &pass(std::size_t i = 0) const { return options_.users.at(i).pass; }

  // The library's plain-TCP configuration JSON for user i of this server.
  std::string plain_config(std::size_t i = 0) const {
    return "{\"host\":\"" + host_ + "\",\"port\":" + std::to_string(port_) + ",\"ssl\":0,\"user\":\"" + user(i) +
           "\",\"pass\":\"" + pass(i) + "\"}";
  }

  // Stops the server now, as the destructor would (for tests of a server
  // that goes away); later calls do nothing.
  void stop();

  // A new connection, logged in as user (a name from the options).
  ImapClient client(const std::string &user) const;

  // Seeding and inspection, one connection per call. Folder names are sent
  // as given: modified UTF-7 for non-ASCII names is the caller's business.
  void create_folder(const std::string &user, const std::string &name) const;
  void delete_folder(const std::string &user, const std::string &name) const;
  std::uint32_t append(const std::string &user, const std::string &folder, std::string_view message,
                       const std::string &flags = "", const std::string &internal_date = "") const;
  // All messages over one connection (pipelined MULTIAPPEND batches, about
  // 10,000 small messages a second); their UIDs in order.
  std::vector<std::uint32_t> append_many(const std::string &user, const std::string &folder,
                                         const std::vector<std::string> &messages) const;
  // Expunges exactly these UIDs (leaving UID gaps); throws if one is missing.
  void expunge_uids(const std::string &user, const std::string &folder,
                    const std::vector<std::uint32_t> &uids) const;
  // The message's bytes as the server hands them out.
  std::string fetch_raw(const std::string &user, const std::string &folder, std::uint32_t uid) const;
  // Every UID in the folder, ascending.
  std::vector<std::uint32_t> uids(const std::string &user, const std::string &folder) const;

 private:
  enum class Start { kReady, kPortTaken };
  const std::string &password_of(const std::string &user) const;
  // Throws std::invalid_argument unless u.maildir can serve as a Maildir.
  static void check_maildir(const DovecotUser &u, const MailOwner &owner);
  // Picks ports, writes the configuration and starts the master until it
  // greets (a port taken meanwhile is tried again).
  void start();
  // The server's post-login capability list less without_capabilities.
  std::string capabilities_left() const;
  void write_files();
  void write_config();
  void spawn();
  Start wait_ready();
  std::string log_tail() const;
  void remove_dir();

  DovecotOptions options_;
  std::string host_ = "127.0.0.1";
  std::string dir_;
  std::string binary_;
  DovecotVersion version_;
  std::string token_;  // in the greeting, so we know we reached our own server
  std::string capability_;  // imap_capability; "" for Dovecot's own list
  int port_ = 0;
  int imaps_port_ = 0;
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // the process that started the server
  uid_t mail_uid_ = 0;
  gid_t mail_gid_ = 0;
  std::string login_user_, internal_user_, internal_group_;
};

// One Dovecot per test binary, with the default options, started on first
// use and stopped at exit. It outlives every test (and --gtest_repeat
// rounds), so tests that share it use folders of their own (unique_name).
// If it failed to start, later calls throw the same error at once.
Dovecot &shared_dovecot();

// prefix + "-" + a number not returned before in this process.
std::string unique_name(std::string_view prefix);

}  // namespace ej::test

// Skips the current test (it must be a void test body) when Dovecot is not
// installed.
#define EJ_REQUIRE_DOVECOT()                                              \
  do {                                                                    \
    if (!::ej::test::Dovecot::available())                                \
      GTEST_SKIP() << "Dovecot is not installed (no /usr/sbin/dovecot)";  \
  } while (0)
