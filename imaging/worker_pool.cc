#include "imaging/worker_pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace imaging {

using binder_host::MutexLock;

// One Run call. `next` hands out task indices and `left` counts tasks not yet finished; both
// are atomics so that no lock is taken per task. acq_rel on `left` orders every task's writes
// before the caller's return from Run (it reads `left` == 0 under done_mu after the last
// decrement, which released them).
struct WorkerPool::Batch {
  const std::function<void(int)>* task;
  int count;
  std::atomic<int> next{0};
  std::atomic<int> left;
  binder_host::Mutex done_mu;
  binder_host::CondVar done;  // signalled by the task that ends the batch
};

WorkerPool::WorkerPool(int workers) : workers_(std::max(1, workers)) {
  for (int i = 1; i < workers_; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.Broadcast();
  for (std::thread& t : threads_) t.join();
}

int WorkerPool::DefaultWorkers() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(std::min<long>(n, 256));
}

bool WorkerPool::RunOne(Batch* batch) {
  int index = batch->next.fetch_add(1, std::memory_order_relaxed);
  if (index >= batch->count) return false;
  (*batch->task)(index);
  if (batch->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    MutexLock lock(batch->done_mu);
    batch->done.Broadcast();
  }
  return true;
}

void WorkerPool::Run(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  if (count == 1 || threads_.empty()) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->task = &task;
  batch->count = count;
  batch->left.store(count, std::memory_order_relaxed);
  {
    MutexLock lock(mu_);
    queue_.push_back(batch);
  }
  wake_.Broadcast();
  while (RunOne(batch.get())) {
  }
  {
    MutexLock lock(batch->done_mu);
    while (batch->left.load(std::memory_order_acquire) != 0) batch->done.Wait(batch->done_mu);
  }
  // Workers drop a batch from the queue once its tasks are all taken; make sure it is gone
  // even if none looked at it again.
  MutexLock lock(mu_);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), batch), queue_.end());
}

void WorkerPool::Loop() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) wake_.Wait(mu_);
      if (stopping_) return;
      batch = queue_.front();
      if (batch->next.load(std::memory_order_relaxed) >= batch->count) {
        queue_.pop_front();
        continue;
      }
    }
    while (RunOne(batch.get())) {
    }
    MutexLock lock(mu_);
    if (!queue_.empty() && queue_.front() == batch) queue_.pop_front();
  }
}

int BandCount(int32_t height, int workers, int32_t min_rows) {
  if (height <= 0) return 0;
  int32_t by_size = std::max<int32_t>(1, height / std::max<int32_t>(1, min_rows));
  // Twice as many bands as threads when there are several: a thread that the machine slows
  // down (other load, a busy core) then holds up a smaller share of the frame.
  const int64_t wanted = workers > 1 ? 2 * static_cast<int64_t>(workers) : 1;
  return static_cast<int>(std::min<int64_t>(wanted, by_size));
}

void BandRows(int32_t height, int bands, int index, int32_t* begin, int32_t* end) {
  int64_t h = height;
  *begin = static_cast<int32_t>(h * index / bands);
  *end = static_cast<int32_t>(h * (index + 1) / bands);
}

}  // namespace imaging
