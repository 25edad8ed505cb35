// The private Dovecot's life cycle: temporary directory, passwd file and
// configuration, fork/exec of the master with its readiness wait and port
// retry, shutdown by PID; and the seeding calls over ImapClient.
#include "dovecot_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace ej::test {

namespace {

using Clock = std::chrono::steady_clock;

// Order matters: find_binary() takes the first path that is executable, so /usr/sbin wins when
// both exist.
constexpr const char *kBinaries[] = {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"};
// Counts port collisions alone; any other start-up failure throws out of start() on the first
// attempt.
constexpr int kStartAttempts = 5;
// Applies to each attempt, not to start() as a whole. wait_ready() prints its count() followed by
// "s", so the unit has to stay seconds.
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopTimeout = std::chrono::seconds(5);
// Taken from each of the two log files, so one error message may carry up to 80 lines.
constexpr std::size_t kLogTailLines = 40;

// An empty string means not installed; available(), version() and the constructor all test for
// that.
std::string find_binary() {
  for (const char *path : kBinaries)
    if (::access(path, X_OK) == 0) return path;
  return "";
}

// Reads errno when called, so it must run before any clean-up call that could change errno. That
// is why callers build the text first and close descriptors afterwards.
std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(errno_text("socket()"));
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
  // getsockname() then reveals which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
    std::string err = errno_text("finding a free port");
    ::close(fd);
    throw std::runtime_error(err);
  }
  ::close(fd);
  // The socket is already closed here, so another process can take the port before Dovecot binds
  // it. start() copes by trying again with a new one.
  return ntohs(addr.sin_port);
}

// A file that does not exist reads as an empty string, not an error. log_tail() and wait_ready()
// depend on this, since Dovecot may die before it writes a log.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Walks back one newline per wanted line. For "a\nb\nc\n" and n = 2, at starts at 5, moves to 3,
// then to 1, and the result from index 2 is "b\nc\n". Text with fewer lines than n comes back
// whole.
std::string last_lines(const std::string &text, std::size_t n) {
  std::size_t at = text.size();
  // A final newline ends the last line; without this step it would count as an extra, empty one.
  if (at > 0 && text[at - 1] == '\n') --at;
  while (n > 0 && at > 0) {
    std::size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
    --n;
  }
  return n == 0 ? text.substr(at + 1) : text;
}

void write_file(const std::string &path, const std::string &text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so a full disk shows up in the stream state tested next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  // Sets the mode exactly, whatever the umask made of it when the file was created.
  if (::chmod(path.c_str(), mode) < 0) throw std::runtime_error(errno_text("chmod " + path));
}

// Two random numbers in hexadecimal without padding, so the length varies. It has to be
// distinctive, because wait_ready() recognises our server by finding it in the greeting.
std::string random_token() {
  std::random_device rd;
  std::ostringstream out;
  out << std::hex << rd() << rd();
  return out.str();
}

// A colon would start a new passwd field and a line break a new entry. A slash in a user name
// would change the home path built from it, so names are checked with allow_slash false, while
// passwords may hold one.
void check_field(const std::string &value, const char *what, bool allow_slash) {
  for (char c : value)
    if (c == ':' || c == '\r' || c == '\n' || c == '\0' || (c == '/' && !allow_slash))
      throw std::invalid_argument(std::string("Dovecot fixture: ") + what + " \"" + value +
                                  "\" holds a character the passwd file cannot carry");
}

}  // namespace

DovecotVersion parse_dovecot_version(std::string_view text) {
  // Digits, a dot, digits; what follows the minor number does not matter.
  auto number = [&](std::size_t &at, int &out) {
    // Remembering the start lets the loop stop after six digits, so n is at most 999999 and cannot
    // overflow, and lets the result say whether there was a digit at all.
    std::size_t start = at;
    int n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 6) n = n * 10 + (text[at++] - '0');
    out = n;
    return at > start;
  };
  DovecotVersion v;
  std::size_t at = 0;
  int major = 0, minor = 0;
  // The order of the tests matters: the length is checked before text[at++] reads the separator
  // and moves past it, so the minor number starts right after the dot.
  if (!number(at, major) || at >= text.size() || text[at++] != '.' || !number(at, minor)) return v;
  v.major = major;
  v.minor = minor;
  return v;
}

bool Dovecot::available() { return !find_binary().empty(); }

DovecotVersion Dovecot::version() {
  static std::mutex mu;
  static bool known = false;
  static DovecotVersion found;
  // Held while the child runs, so threads asking at the same time wait for one answer instead of
  // each starting a process.
  std::lock_guard<std::mutex> lock(mu);
  if (known) return found;
  std::string binary = find_binary();
  if (binary.empty()) throw std::runtime_error("Dovecot is not installed (no /usr/sbin/dovecot)");
  ChildResult r = run_child({binary, "--version"}, ChildOptions{});
  DovecotVersion v = parse_dovecot_version(r.out);
  // Throwing here leaves known false, so a failed attempt is not cached and the next call runs the
  // binary again.
  if (r.code != 0 || v.major == 0)
    throw std::runtime_error("Dovecot fixture: " + binary + " --version printed no version (exit " +
                             std::to_string(r.code) + "): " + r.out + r.err);
  found = v;
  known = true;
  return found;
}

MailOwner Dovecot::mail_owner() {
  MailOwner owner;
  if (::geteuid() == 0) {
    // The returned record is libc's own storage, which a later lookup may overwrite, so the ids
    // are copied out at once.
    const passwd *mail = ::getpwnam("dovecot");
    if (mail == nullptr)
      throw std::runtime_error("Dovecot fixture: running as root needs the users dovecot and dovenull");
    owner.uid = mail->pw_uid;
    owner.gid = mail->pw_gid;
  } else {
    owner.uid = ::geteuid();
    owner.gid = ::getegid();
  }
  return owner;
}

// Checks options, users and accounts before creating anything, so those errors leave nothing on
// disk. After that the order is fixed: directory, files, token, then start(), which needs all
// three.
Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)), owner_(::getpid()) {
  if (options_.users.empty()) throw std::invalid_argument("Dovecot fixture: no users");
  for (const DovecotUser &u : options_.users) {
    if (u.name.empty()) throw std::invalid_argument("Dovecot fixture: empty user name");
    check_field(u.name, "user name", false);
    check_field(u.pass, "password", true);
  }
  binary_ = find_binary();
  if (binary_.empty()) throw std::runtime_error("Dovecot is not installed (no /usr/sbin/dovecot)");
  version_ = version();

  const MailOwner owner = mail_owner();
  mail_uid_ = owner.uid;
  mail_gid_ = owner.gid;
  if (::geteuid() == 0) {
    // Dovecot refuses to run logins or mail access as root.
    if (::getpwnam("dovenull") == nullptr)
      throw std::runtime_error("Dovecot fixture: running as root needs the users dovecot and dovenull");
    internal_user_ = "dovecot";
    login_user_ = "dovenull";
  } else {
    const passwd *me = ::getpwuid(::geteuid());
    if (me == nullptr) throw std::runtime_error("Dovecot fixture: the current user has no name");
    internal_user_ = me->pw_name;
    login_user_ = me->pw_name;
  }
  for (const DovecotUser &u : options_.users)
    if (!u.maildir.empty()) check_maildir(u, owner);
  // The configuration takes the internal group by name, so a gid without a group entry cannot be
  // used.
  const group *grp = ::getgrgid(mail_gid_);
  if (grp == nullptr) throw std::runtime_error("Dovecot fixture: group " + std::to_string(mail_gid_) + " has no name");
  internal_group_ = grp->gr_name;

  // A writable array, because mkdtemp() replaces the X characters in place.
  char tmpl[] = "/tmp/ej-dovecot-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
  dir_ = tmpl;
  try {
    // Dovecot's unprivileged processes must be able to traverse it.
    if (::chmod(dir_.c_str(), 0755) < 0) throw std::runtime_error(errno_text("chmod " + dir_));
    write_files();
    token_ = random_token();
    start();
    // capability_ is still empty during the first run, so the server shows its own list. The
    // second start() rewrites the configuration with the reduced list and picks new ports; port()
    // is therefore settled only once the constructor returns.
    if (!options_.without_capabilities.empty()) {
      capability_ = capabilities_left();
      stop();
      start();
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the clean-up is repeated here. The
    // server stops first so that it no longer writes into the directory being removed.
    stop();
    remove_dir();
    throw;
  }
}

// Each round uses new ports, a new configuration and a new process. wait_ready() has already
// reaped the old master when it reports a taken port, so nothing needs stopping between rounds.
void Dovecot::start() {
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    // With either file missing imaps_port_ stays 0, which write_config() reads as no TLS.
    if (!options_.tls_cert.empty() && !options_.tls_key.empty()) {
      // free_port() has released the first port by now and may hand out the same number again.
      do imaps_port_ = free_port();
      while (imaps_port_ == port_);
    }
    write_config();
    spawn();
    if (wait_ready() == Start::kReady) return;
    if (attempt == kStartAttempts)
      throw std::runtime_error("Dovecot did not start: port taken " + std::to_string(kStartAttempts) +
                               " times in a row\n" + log_tail());
  }
}

// Asks as the first user, over a normal login. If the server lists "IMAP4rev1 LITERAL+ IDLE" and
// "literal+" is to go, the result is "IMAP4rev1 IDLE".
std::string Dovecot::capabilities_left() const {
  ImapClient c = client(user());
  ImapResult r = c.command("CAPABILITY");
  c.logout();
  const std::string kPrefix = "* CAPABILITY ";
  std::string listed;
  // There is no break, so when several responses match, the last one counts.
  for (const ImapResponse &u : r.untagged)
    if (u.text.rfind(kPrefix, 0) == 0) listed = u.text.substr(kPrefix.size());
  if (listed.empty()) throw std::runtime_error("Dovecot fixture: no CAPABILITY response after login");
  auto cut = [&](const std::string &name) {
    for (const std::string &w : options_.without_capabilities)
      if (strcasecmp(w.c_str(), name.c_str()) == 0) return true;
    return false;
  };
  std::istringstream words(listed);
  std::string left;
  for (std::string name; words >> name;)
    if (!cut(name)) left += (left.empty() ? "" : " ") + name;
  return left;
}

// stop() makes the same process check itself, but remove_dir() does not, so this early return is
// what protects the directory.
Dovecot::~Dovecot() {
  // A forked child (a death test, say) must not stop or delete its
  // parent's server.
  if (::getpid() != owner_) return;
  stop();
  remove_dir();
}

void Dovecot::write_files() {
  std::string passwd;
  // Gives lines such as "alice:{PLAIN}alice-secret::::::". The remaining fields stay empty because
  // the static userdb supplies uid, gid and home.
  for (const DovecotUser &u : options_.users) passwd += u.name + ":{PLAIN}" + u.pass + "::::::\n";
  write_file(dir_ + "/passwd", passwd, 0644);

  std::string mail = dir_ + "/mail";
  // Needs mail_uid_ and mail_gid_ set already. Without root the new directory belongs to the
  // current user anyway, who is then the mail user, so chown is left out.
  auto make_owned_dir = [this](const std::string &path) {
    if (::mkdir(path.c_str(), 0700) < 0) throw std::runtime_error(errno_text("mkdir " + path));
    if (::geteuid() == 0 && ::chown(path.c_str(), mail_uid_, mail_gid_) < 0)
      throw std::runtime_error(errno_text("chown " + path));
  };
  make_owned_dir(mail);
  // A given Maildir takes the place of the one Dovecot would create in the
  // user's home; removing dir() removes the link, not what it points to.
  for (const DovecotUser &u : options_.users) {
    if (u.maildir.empty()) continue;
    std::string home = mail + "/" + u.name;
    // mkdir() fails on an existing path, so a user name listed twice with a Maildir each time ends
    // in an exception here.
    make_owned_dir(home);
    std::string link = home + "/Maildir";
    if (::symlink(u.maildir.c_str(), link.c_str()) < 0) throw std::runtime_error(errno_text("symlink " + link));
  }
}

void Dovecot::check_maildir(const DovecotUser &u, const MailOwner &owner) {
  const std::string what = "Dovecot fixture: the Maildir of " + u.name + ", " + u.maildir + ",";
  // A relative target would be resolved from the directory holding the symlink, not from the
  // test's working directory. front() is valid because the constructor skips users with an empty
  // maildir.
  if (u.maildir.front() != '/') throw std::invalid_argument(what + " is not an absolute path");
  struct stat st {};
  // stat() follows symbolic links, so a link to a directory is accepted, and the owner compared
  // below is that of the target.
  if (::stat(u.maildir.c_str(), &st) < 0) throw std::invalid_argument(errno_text(what + " cannot be used"));
  if (!S_ISDIR(st.st_mode)) throw std::invalid_argument(what + " is not a directory");
  // Dovecot would fail on every login with "Permission denied" in its log.
  if (::geteuid() == 0 && st.st_uid != owner.uid)
    throw std::invalid_argument(what + " does not belong to the mail user (uid " + std::to_string(owner.uid) + ")");
}

// One configuration for 2.3 and 2.4: the settings are the same, but 2.4
// wants its version first, renamed many settings, dropped the one-letter
// variables (%u is %{user}) and names the passdb and userdb by their driver.
void Dovecot::write_config() {
  const std::string &d = dir_;
  const bool v24 = version_.at_least(2, 4);
  // start() must have chosen the ports before this runs.
  const bool tls = imaps_port_ != 0;
  std::ostringstream c;
  c << "# A throwaway Dovecot for ej's tests, written by tests/support/dovecot_fixture.cpp.\n"
       "# Self-contained: nothing of the system's configuration is included.\n";
  // The oldest 2.4 semantics: a newer 2.4 keeps them, so the file means the
  // same whichever 2.4 reads it.
  if (v24) c << "dovecot_config_version = 2.4.0\ndovecot_storage_version = 2.4.0\n";
  // Run, state and log paths all lie under dir_, so servers do not share files and remove_dir()
  // clears them together. The token in the greeting is what wait_ready() looks for.
  c << "protocols = imap\n"
       "listen = 127.0.0.1\n"
       "base_dir = " << d << "/run\n"
       "state_dir = " << d << "/state\n"
       "log_path = " << d << "/dovecot.log\n"
       "instance_name = ej-test\n"
       "login_greeting = ej-test " << token_ << " ready.\n";
  if (!capability_.empty()) c << "imap_capability = " << capability_ << "\n";
  // With a certificate the plain port offers STARTTLS as well.
  if (!tls)
    c << "ssl = no\n";
  else if (v24)
    c << "ssl = yes\nssl_server_cert_file = " << options_.tls_cert << "\nssl_server_key_file = " << options_.tls_key
      << "\n";
  else
    c << "ssl = yes\nssl_cert = <" << options_.tls_cert << "\nssl_key = <" << options_.tls_key << "\n";
  // The two cleartext settings have opposite senses: allowing with yes in 2.4 equals disabling
  // with no in 2.3. The plain username format keeps names as written instead of lower-casing them,
  // and the empty character list permits any character. The lowest valid ids are set to the mail
  // user's own, because system accounts often have ids below Dovecot's default limit.
  c << (v24 ? "auth_allow_cleartext = yes\n" : "disable_plaintext_auth = no\n")
    << "auth_mechanisms = plain login\n"
       "auth_username_format = " << (v24 ? "%{user}" : "%u") << "\n"
       "auth_username_chars =\n"
       "auth_failure_delay = 0\n"
       "auth_verbose = yes\n"
       "default_login_user = " << login_user_ << "\n"
       "default_internal_user = " << internal_user_ << "\n"
       "default_internal_group = " << internal_group_ << "\n"
       "first_valid_uid = " << mail_uid_ << "\n"
       "first_valid_gid = " << mail_gid_ << "\n"
    << (v24 ? "mail_driver = maildir\nmail_path = ~/Maildir\nmailbox_list_layout = fs\n"
            : "mail_location = maildir:~/Maildir:LAYOUT=fs\n")
    << "mail_fsync = never\n"
       "mail_max_userip_connections = 1000\n";
  if (options_.mail_process_mb != 0) c << "default_vsz_limit = " << options_.mail_process_mb << "M\n";
  c << "\n";
  // Both forms give all users the same uid and gid and derive the home from the name. That path
  // must match the one write_files() builds, or a linked Maildir would not be found.
  if (v24)
    c << "passdb passwd-file {\n"
         "  passwd_file_path = " << d << "/passwd\n"
         "  default_password_scheme = PLAIN\n"
         "}\n"
         "\n"
         "userdb static {\n"
         "  fields {\n"
         "    uid = " << mail_uid_ << "\n"
         "    gid = " << mail_gid_ << "\n"
         "    home = " << d << "/mail/%{user}\n"
         "  }\n"
         "}\n";
  else
    c << "passdb {\n"
         "  driver = passwd-file\n"
         "  args = scheme=PLAIN username_format=%u " << d << "/passwd\n"
         "}\n"
         "\n"
         "userdb {\n"
         "  driver = static\n"
         "  args = uid=" << mail_uid_ << " gid=" << mail_gid_ << " home=" << d << "/mail/%u\n"
         "}\n";
  // The listener's address setting is one of those renamed in 2.4.
  const char *address = v24 ? "listen" : "address";
  // An imaps port of 0 disables that listener, so the block can be written with or without TLS.
  c << "\n"
       "namespace inbox {\n"
       "  inbox = yes\n"
       "  prefix =\n"
       "  separator = /\n"
       "}\n"
       "\n"
       "service imap-login {\n"
       "  chroot =\n"
       "  inet_listener imap {\n"
       "    " << address << " = 127.0.0.1\n"
       "    port = " << port_ << "\n"
       "  }\n"
       "  inet_listener imaps {\n"
       "    " << address << " = 127.0.0.1\n"
       "    port = " << imaps_port_ << "\n"
       "  }\n"
       "}\n"
       "\n"
       "# No chroot (it needs root), and no auth-penalty socket: without it the\n"
       "# auth process skips the penalty that delays logins after failures.\n"
       "service anvil {\n"
       "  chroot =\n"
       "  unix_listener anvil-auth-penalty {\n"
       "    mode = 0\n"
       "  }\n"
       "}\n";
  write_file(dir_ + "/dovecot.conf", c.str(), 0644);
}

// Prepares the argument and environment arrays before fork(): the test may have other threads, and
// allocating memory in the child could then deadlock on a lock one of them held.
void Dovecot::spawn() {
  std::string conf = dir_ + "/dovecot.conf";
  std::string out_path = dir_ + "/dovecot.stderr";
  // -F keeps Dovecot in the foreground, so the forked pid stays the master's own and waitpid() and
  // kill() reach the right process.
  std::vector<char *> argv = {binary_.data(), const_cast<char *>("-F"), const_cast<char *>("-c"),
                              conf.data(), nullptr};
  // Our environment, with TZ=UTC so dates the server prints do not depend
  // on the machine.
  std::string tz = "TZ=UTC";
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TZ=", 3) != 0) envp.push_back(*e);
  envp.push_back(tz.data());
  envp.push_back(nullptr);
  // Append mode keeps the output of earlier attempts. The close-on-exec flag does not carry over
  // to the dup2() copies, so standard output and error stay open across exec.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || null < 0) {
    std::string err = errno_text("opening Dovecot's stdio");
    if (out >= 0) ::close(out);
    if (null >= 0) ::close(null);
    throw std::runtime_error(err);
  }
  // The death signal follows the thread that forks, so it is set only when
  // that thread is the main one, which lives as long as the process.
  const bool death_signal = ::gettid() == ::getpid();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    std::string err = errno_text("fork");
    ::close(out);
    ::close(null);
    throw std::runtime_error(err);
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    if (death_signal) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died between fork() and prctl(), no death signal would ever come; a changed
      // parent pid reveals that case.
      if (::getppid() != parent) ::_exit(127);
    }
    // The signal mask survives exec. A SIGTERM blocked in the test's thread would stay blocked in
    // Dovecot, and stop() would have to wait for its timeout.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets handlers by itself but keeps ignored signals ignored, so the defaults are
    // restored explicitly.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGALRM}) ::sigaction(sig, &dfl, nullptr);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // Sockets the test has open must not live on in Dovecot, or closing
    // them in the test would not close the connection.
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached when execve() returned, which means it failed. The text lands in dovecot.stderr, and
    // wait_ready() reports exit status 127 with it.
    const char msg[] = "exec of dovecot failed\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out);
  ::close(null);
  // Parent and child both call setpgid(), so the group exists whichever runs first; stop() relies
  // on it when it signals -pid_.
  pid_ = pid;
}

// Ends in one of three ways: our greeting arrives, the master dies over a taken port, or an
// exception. On a timeout pid_ stays set, so the constructor's handler can still stop the process.
Dovecot::Start Dovecot::wait_ready() {
  const auto deadline = Clock::now() + kStartTimeout;
  std::string last_error = "no connection attempt yet";
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The master is reaped and its pid may be reused, so stop() must no longer signal it.
      pid_ = -1;
      std::string logs = read_file(dir_ + "/dovecot.log") + read_file(dir_ + "/dovecot.stderr");
      if (logs.find("Address already in use") != std::string::npos) return Start::kPortTaken;
      std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                          : "was killed by signal " + std::to_string(WTERMSIG(status));
      throw std::runtime_error("Dovecot " + how + " during start-up\n" + log_tail());
    }
    try {
      ImapClient probe(port_, host_, std::chrono::seconds(1));
      // Something answering is not enough, as another process may have won the port. Without the
      // token the loop goes on until our master exits or the deadline passes.
      if (probe.greeting().find(token_) != std::string::npos) return Start::kReady;
      last_error = "another server answers on port " + std::to_string(port_) + ": " + probe.greeting();
    } catch (const std::exception &e) {
      // Refused connections are normal while Dovecot starts; the latest reason is kept for the
      // timeout message.
      last_error = e.what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("Dovecot did not greet on " + host_ + ":" + std::to_string(port_) + " within " +
                           std::to_string(kStartTimeout.count()) + " s (" + last_error + ")\n" + log_tail());
}

void Dovecot::stop() {
  if (pid_ <= 0 || ::getpid() != owner_) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  for (;;) {
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    // ECHILD means the process has already been reaped elsewhere, so there is nothing left to wait
    // for.
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (Clock::now() >= deadline) {
      // Its whole process group: the master's children too.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // A blocking wait is enough after SIGKILL; it is repeated when a signal interrupts it.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Makes a second call return at once, such as the destructor's after a test has stopped the
  // server itself.
  pid_ = -1;
}

void Dovecot::remove_dir() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The overload with an error code reports failures there instead of throwing, which matters in
  // the destructor and while another exception is being handled.
  std::filesystem::remove_all(dir_, ec);
}

std::string Dovecot::log() const { return read_file(dir_ + "/dovecot.log"); }

// Goes into exception texts because the constructor deletes the directory when start-up fails, and
// the log files with it.
std::string Dovecot::log_tail() const {
  std::string out;
  std::string text = log();
  if (!text.empty()) out += "--- dovecot.log (tail) ---\n" + last_lines(text, kLogTailLines);
  text = read_file(dir_ + "/dovecot.stderr");
  if (!text.empty()) out += "--- dovecot stderr (tail) ---\n" + last_lines(text, kLogTailLines);
  return out.empty() ? "(Dovecot logged nothing)" : out;
}

// Returns a reference into options_, valid as long as this object. With duplicate names the first
// entry wins.
const std::string &Dovecot::password_of(const std::string &user) const {
  for (const DovecotUser &u : options_.users)
    if (u.name == user) return u.pass;
  throw std::invalid_argument("Dovecot fixture: no user \"" + user + "\"");
}

// The password lookup comes first, so an unknown name throws before a connection is opened.
ImapClient Dovecot::client(const std::string &user) const {
  const std::string &pass = password_of(user);
  ImapClient c(port_, host_);
  c.login(user, pass);
  return c;
}

// The seeding calls share this pattern: a fresh login, the work, a logout. If a step throws, the
// logout is skipped and the exception reaches the test.
void Dovecot::create_folder(const std::string &user, const std::string &name) const {
  ImapClient c = client(user);
  c.create_folder(name);
  c.logout();
}

void Dovecot::delete_folder(const std::string &user, const std::string &name) const {
  ImapClient c = client(user);
  c.delete_folder(name);
  c.logout();
}

std::uint32_t Dovecot::append(const std::string &user, const std::string &folder, std::string_view message,
                              const std::string &flags, const std::string &internal_date) const {
  ImapClient c = client(user);
  std::uint32_t uid = c.append(folder, message, flags, internal_date);
  c.logout();
  return uid;
}

std::vector<std::uint32_t> Dovecot::append_many(const std::string &user, const std::string &folder,
                                                const std::vector<std::string> &messages) const {
  ImapClient c = client(user);
  std::vector<std::uint32_t> uids = c.append_many(folder, messages);
  c.logout();
  return uids;
}

void Dovecot::expunge_uids(const std::string &user, const std::string &folder,
                           const std::vector<std::uint32_t> &uids) const {
  ImapClient c = client(user);
  // UID commands act on the selected folder, so the selection has to come first.
  c.select(folder);
  c.expunge_uids(uids);
  c.logout();
}

std::string Dovecot::fetch_raw(const std::string &user, const std::string &folder, std::uint32_t uid) const {
  ImapClient c = client(user);
  c.select(folder);
  std::string raw = c.fetch_raw(uid);
  c.logout();
  return raw;
}

std::vector<std::uint32_t> Dovecot::uids(const std::string &user, const std::string &folder) const {
  ImapClient c = client(user);
  c.select(folder);
  std::vector<std::uint32_t> all = c.uid_search("ALL");
  c.logout();
  return all;
}

Dovecot &shared_dovecot() {
  static std::mutex mu;
  static std::unique_ptr<Dovecot> instance;
  static std::string error;
  // Held during construction too, so a second thread waits for the server instead of starting
  // another.
  std::lock_guard<std::mutex> lock(mu);
  if (instance) return *instance;
  if (!error.empty()) throw std::runtime_error("the shared Dovecot failed to start: " + error);
  try {
    instance = std::make_unique<Dovecot>();
  } catch (const std::exception &e) {
    // Remembered so that later tests fail at once instead of each waiting through another
    // start-up. This first caller gets the original exception, later ones a runtime_error with its
    // text.
    error = e.what();
    throw;
  }
  return *instance;
}

// One counter serves all prefixes: "a" then "b" give "a-1" and "b-2". It is atomic, so concurrent
// callers get different numbers.
std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + "-" + std::to_string(++counter);
}

}  // namespace ej::test
