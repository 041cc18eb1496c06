// The service's own threads for image work: one call's rows are split into tasks that the
// pool's threads and the calling thread run together, so a large frame uses every core the
// service was given (--workers) while small ones stay on the calling thread.
//
// Threads: Run may be called from any number of threads at once (one per binder call); their
// batches share the pool's threads first come, first served. mu_ guards the queue; each batch
// has its own done_mu for its caller's wait. Both are leaves: neither is taken with the other
// (or any other lock) held, and no lock is held while a task runs. The pool's threads run from
// the constructor to the destructor, which joins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace imaging {

class WorkerPool {
 public:
  // `workers` threads work on one call at most: the caller and workers - 1 of the pool's own.
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int workers() const { return workers_; }

  // Runs task(0) .. task(count - 1), each once, on the pool and the calling thread; returns
  // when all are done. Tasks must not throw or call Run themselves.
  void Run(int count, const std::function<void(int)>& task) EXCLUDES(mu_);

  // The number of online CPUs, at least 1: the default for --workers.
  static int DefaultWorkers();

 private:
  struct Batch;
  void Loop() EXCLUDES(mu_);
  // Takes the next task of batch; false when none is left.
  static bool RunOne(Batch* batch);

  const int workers_;
  binder_host::Mutex mu_;
  binder_host::CondVar wake_;  // broadcast when a batch is queued or the pool stops
  std::deque<std::shared_ptr<Batch>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// How a frame of `height` rows is cut into bands for `workers` threads: two per thread, but no
// band smaller than `min_rows`, so small frames run as one task and the split costs nothing.
int BandCount(int32_t height, int workers, int32_t min_rows);
// Rows [*begin, *end) of band `index` of `bands`; bands differ in size by one row at most.
void BandRows(int32_t height, int bands, int index, int32_t* begin, int32_t* end);

}  // namespace imaging
