// Secrets of the ej program (a password or an OAuth token): a fixed buffer
// wiped when it goes, reading one from a file or a command's output, and the
// prompt without echo.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ej::cli {

// A secret in storage of its own: never copied into growing strings, and
// wiped on wipe() and in the destructor.
class Secret {
 public:
  static constexpr std::size_t kCapacity = 4096;
  Secret() = default;
  ~Secret() { wipe(); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  // False (and the secret left empty) when s does not fit.
  bool set(std::string_view s);
  void take(Secret &other);  // moves other's text here and wipes other
  std::string_view view() const { return {buf_, len_}; }
  bool empty() const { return len_ == 0; }
  void wipe();

 private:
  friend bool read_secret_file(const std::string &, Secret *, std::string *);
  friend bool run_secret_command(const std::string &, Secret *, std::string *);
  friend bool prompt_secret(const std::string &, Secret *);
  char buf_[kCapacity] = {};
  std::size_t len_ = 0;
};

// Reads a secret from path: the first line, without its line end. Warns on
// standard error when others may read the file. False with *error set.
bool read_secret_file(const std::string &path, Secret *out, std::string *error);

// The argument vector of a password command: split on spaces and tabs, no
// shell and no quoting, except that "sh -c SCRIPT" (or bash, or any shell
// given by its path) keeps SCRIPT whole, without one pair of surrounding
// quotes, for the shell to read. Empty when cmd holds no word.
std::vector<std::string> command_argv(const std::string &cmd);

// Runs cmd (command_argv) with standard output to a pipe and takes the first
// line of its output, without its line end, as the secret; the command's
// standard input and error stay the program's. False with *error set when
// it cannot be run, exits other than 0, is ended by a signal or prints no
// line; no error text holds any of its output.
bool run_secret_command(const std::string &cmd, Secret *out, std::string *error);

// Asks on the controlling terminal with echo off. The terminal's settings
// come back on every path, also when a signal (Ctrl-C) ends the program
// during the prompt. False when there is no terminal.
bool prompt_secret(const std::string &prompt, Secret *out);

// Wipes the bytes of s (before it is freed).
void wipe_string(std::string *s);

// Prints a warning when the file behind fd may be read by group or others.
void warn_if_shared(int fd, const std::string &path, const char *what);

}  // namespace ej::cli
