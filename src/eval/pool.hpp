// The process-wide thread pool: a fixed set of workers, started on first use
// (one per hardware thread), that run the tasks of flat parallel loops. The
// caller of a loop takes part in it, so a loop always finishes even when
// every worker is busy with other callers' loops or the pool has no workers
// at all. The pool survives fork(): a child never touches the parent's pool,
// whose locks another thread may have held at the fork, and starts a fresh
// one on first use. Loops from several threads may run at once; tasks of one
// loop must not wait for each other.
#pragma once

#include <cstddef>
#include <functional>

namespace vantu {

// P: the number of worker threads of the pool (at least 1). Starts the pool.
std::size_t pool_threads();

// The most threads that a parallel loop the calling thread starts may use,
// the caller included; 0 means no bound (the caller and the whole pool).
// Each thread has its own bound, 0 until set. With a bound of 1 a loop runs
// on the caller alone and never starts the pool.
std::size_t thread_limit();
void set_thread_limit(std::size_t n);

// The threads a loop of the calling thread runs on: min(bound, P) with a
// bound, else P. Starts the pool unless the bound is 1.
std::size_t loop_threads();

// Instances per batch task for `items` instances on a pool of `threads`:
// 1 when items < 4 * threads, else min(items / (4 * threads), 4096). About
// four tasks per thread balance the load; the cap bounds a task's memory.
std::size_t chunk_len(std::size_t items, std::size_t threads);

// The same with the calling thread's loop_threads().
std::size_t chunk_len(std::size_t items);

// Runs body(i) once for every i in [0, n_tasks) on the pool and the calling
// thread (at most thread_limit() threads of them together), and returns when
// all of them have finished. If tasks throw, the
// first exception caught is rethrown here after every other task has run.
void parallel_for(std::size_t n_tasks, const std::function<void(std::size_t)>& body);

}  // namespace vantu
