// The file stage's threads and their queue (file_stage.h).
#include "export/file_stage.h"

#include "core/threads.h"

namespace ej::exporter {

// Runs posted work on a fixed set of threads under a byte budget. post numbers a piece and queues
// it; run takes it, works without the lock, then returns its bytes and wakes the waiters.
FileStage::FileStage(unsigned threads, std::size_t budget_bytes) : budget_(budget_bytes) {
  for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this] { run(); });
}

FileStage::~FileStage() {
  drain();
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void FileStage::post(std::size_t bytes, std::function<void()> work) {
  {
    std::unique_lock<std::mutex> hold(mu_);
    // With a budget of 100 and 60 held, 50 more must wait; a piece of 500 enters once nothing is
    // held.
    room_.wait(hold, [&] { return held_ == 0 || held_ + bytes <= budget_; });
    held_ += bytes;
    open_.insert(posted_);
    queue_.push_back(Piece{posted_++, bytes, std::move(work)});
  }
  work_.notify_one();
}

void FileStage::drain() { wait_for(mark()); }

std::uint64_t FileStage::mark() {
  std::lock_guard<std::mutex> hold(mu_);
  return posted_;
}

void FileStage::wait_for(std::uint64_t m) {
  std::unique_lock<std::mutex> hold(mu_);
  // The set is ordered, so its first number decides: mark 3 waits while 2 is open, but not for 4.
  idle_.wait(hold, [&] { return open_.empty() || *open_.begin() >= m; });
}

void FileStage::run() {
  ej::core::own_thread("ej-files");
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    work_.wait(hold, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    piece.work();
    // Frees what the work captured before its bytes are given back.
    piece.work = nullptr;
    hold.lock();
    held_ -= piece.bytes;
    open_.erase(piece.seq);
    room_.notify_all();
    idle_.notify_all();
  }
}

}  // namespace ej::exporter
