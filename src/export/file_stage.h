// The file stage: threads that give messages held in memory their files
// while the stream goes on. Creating, writing and linking a small file is
// mostly the kernel's work on the file system; done here, beside the thread
// that reads and hashes the next messages, it no longer adds to that
// thread's time, and several files are made at once.
//
// Each posted piece of work runs once, on one of the threads, in any order;
// drain() returns once all that was posted has run, and wait_for(mark())
// once all that was posted before the mark has (while later pieces may
// still come), so a commit can name the files only after they exist. A
// budget of bytes bounds what waits in memory: post() waits while it is
// spent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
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
  // The pieces posted so far, for wait_for.
  std::uint64_t mark();
  // Returns once every piece posted before mark m has run.
  void wait_for(std::uint64_t m);

 private:
  struct Piece {
    std::uint64_t seq;
    std::size_t bytes;
    std::function<void()> work;
  };
  void run();

  std::mutex mu_;
  std::condition_variable work_, room_, idle_;
  std::deque<Piece> queue_;
  const std::size_t budget_;
  std::size_t held_ = 0;     // bytes of the pieces posted and not yet run
  std::uint64_t posted_ = 0;      // pieces posted in all (the next one's number)
  std::set<std::uint64_t> open_;  // the numbers of the pieces not yet run
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ej::exporter
