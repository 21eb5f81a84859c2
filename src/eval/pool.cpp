#include "eval/pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace vantu {

namespace {

// One parallel loop. Tasks are claimed through `next`, so the caller and
// any number of workers share the loop without handing out ranges.
struct Job {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable finished;
    std::size_t done = 0;  // guarded by m
    std::exception_ptr error;  // guarded by m; the first failure
    std::size_t helpers = 0;      // guarded by the pool's lock: workers that joined
    std::size_t max_helpers = 0;  // workers allowed to join

    bool claimable() const { return next.load(std::memory_order_relaxed) < n && helpers < max_helpers; }

    void run(std::size_t i) {
        std::exception_ptr caught;
        try {
            (*body)(i);
        } catch (...) {
            caught = std::current_exception();
        }
        std::lock_guard lock(m);
        if (caught && !error) error = caught;
        if (++done == n) finished.notify_all();
    }

    // Claims and runs tasks until none is left unclaimed.
    void drain() {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) run(i);
    }
};

// The pool is never destroyed: its workers sleep on `wake` until the process
// ends, so no exit-time destructor ever has to join a thread. It starts its
// workers only once it is the process's pool (see `pool()`).
class Pool {
public:
    void start() {
        unsigned want = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned t = 0; t < want; ++t) {
            try {
                std::thread(&Pool::work, this).detach();
                threads_.fetch_add(1, std::memory_order_relaxed);
            } catch (const std::system_error&) {
                break;  // fewer workers; callers still run their own loops
            }
        }
    }

    std::size_t threads() const { return std::max<std::size_t>(threads_.load(std::memory_order_relaxed), 1); }

    void run(std::size_t n, const std::function<void(std::size_t)>& body, std::size_t max_helpers) {
        auto job = std::make_shared<Job>();
        job->body = &body;
        job->n = n;
        job->max_helpers = max_helpers;
        {
            std::lock_guard lock(mu_);
            queue_.push_back(job);
        }
        wake_.notify_all();
        job->drain();
        std::exception_ptr error;
        {
            std::unique_lock lock(job->m);
            job->finished.wait(lock, [&] { return job->done == job->n; });
            error = job->error;
        }
        // Workers drop an exhausted job themselves; dropping it here as well
        // keeps the queue short when no worker came by.
        {
            std::lock_guard lock(mu_);
            auto it = std::find(queue_.begin(), queue_.end(), job);
            if (it != queue_.end()) queue_.erase(it);
        }
        if (error) std::rethrow_exception(error);
    }

private:
    void work() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return (job = take_claimable()) != nullptr; });
                ++job->helpers;
            }
            job->drain();
        }
    }

    // The first queued loop that still has unclaimed tasks and room for a
    // helper; loops without unclaimed tasks leave the queue on the way.
    // Called with mu_ held.
    std::shared_ptr<Job> take_claimable() {
        for (auto it = queue_.begin(); it != queue_.end();) {
            if ((*it)->next.load(std::memory_order_relaxed) >= (*it)->n) {
                it = queue_.erase(it);
                continue;
            }
            if ((*it)->claimable()) return *it;
            ++it;
        }
        return nullptr;
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;  // loops with tasks possibly unclaimed
    std::atomic<std::size_t> threads_{0};
};

// The process's pool, made on first use. A child made by fork() inherits it
// with its locks in whatever state the parent's threads left them, and
// without its workers; the child handler drops it there, never touching it
// (it is leaked), and the child's first loop makes a fresh pool.
std::atomic<Pool*> current_pool{nullptr};

void drop_inherited_pool() { current_pool.store(nullptr, std::memory_order_relaxed); }

Pool& pool() {
    if (Pool* p = current_pool.load(std::memory_order_acquire)) return *p;
    // No lock: a fork while a thread held one would leave the child stuck
    // on it. Threads that race here each make a pool without workers; the
    // first one stored wins and starts its workers, the others are freed.
    static std::atomic<bool> fork_handler{false};
    if (!fork_handler.exchange(true)) pthread_atfork(nullptr, nullptr, drop_inherited_pool);
    auto fresh = std::make_unique<Pool>();
    Pool* expected = nullptr;
    if (!current_pool.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *expected;
    fresh->start();
    return *fresh.release();
}

thread_local std::size_t t_thread_limit = 0;

}  // namespace

std::size_t pool_threads() { return pool().threads(); }

std::size_t thread_limit() { return t_thread_limit; }
void set_thread_limit(std::size_t n) { t_thread_limit = n; }

std::size_t loop_threads() {
    if (t_thread_limit == 1) return 1;
    const std::size_t p = pool_threads();
    return t_thread_limit == 0 ? p : std::min(t_thread_limit, p);
}

std::size_t chunk_len(std::size_t items, std::size_t threads) {
    std::size_t per = 4 * std::max<std::size_t>(threads, 1);
    if (items < per) return 1;
    return std::min<std::size_t>(items / per, 4096);
}

std::size_t chunk_len(std::size_t items) { return chunk_len(items, loop_threads()); }

void parallel_for(std::size_t n_tasks, const std::function<void(std::size_t)>& body) {
    if (n_tasks == 0) return;
    if (n_tasks == 1) {
        body(0);
        return;
    }
    if (t_thread_limit == 1) {
        // The caller alone, with the pool's failure rule: every task runs,
        // the first failure is rethrown.
        std::exception_ptr error;
        for (std::size_t i = 0; i < n_tasks; ++i) {
            try {
                body(i);
            } catch (...) {
                if (!error) error = std::current_exception();
            }
        }
        if (error) std::rethrow_exception(error);
        return;
    }
    const std::size_t helpers = t_thread_limit == 0 ? n_tasks : t_thread_limit - 1;
    pool().run(n_tasks, body, helpers);
}

}  // namespace vantu
