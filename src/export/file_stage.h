// The file stage: threads that give messages held in memory their files
// while the stream goes on. Creating, writing and linking a small file is
// mostly the kernel's work on the file system; done here, beside the thread
// that reads and hashes the next messages, it no longer adds to that
// thread's time, and several files are made at once.
//
// Each posted piece of work runs once, on one of the threads, in any order;
// drain() returns once all that was posted has run, so a commit can name
// the files only after they exist. A budget of bytes bounds what waits in
// memory: post() waits while it is spent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ej::exporter {

class FileStage {
 public:
  FileStage(unsigned threads, std::size_t budget_bytes);
  // Runs what is still posted, then ends the threads.
  ~FileStage();
  FileStage(const FileStage &) = delete;
  FileStage &operator=(const FileStage &) = delete;

  // Queues work that holds bytes of the budget until it has run. A piece
  // larger than the whole budget waits until nothing else is held.
  void post(std::size_t bytes, std::function<void()> work);
  // Returns once every piece posted so far has run.
  void drain();

 private:
  struct Piece {
    std::size_t bytes;
    std::function<void()> work;
  };
  void run();

  std::mutex mu_;
  std::condition_variable work_, room_, idle_;
  std::deque<Piece> queue_;
  const std::size_t budget_;
  std::size_t held_ = 0;     // bytes of the pieces posted and not yet run
  std::size_t pending_ = 0;  // pieces posted and not yet run
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ej::exporter
