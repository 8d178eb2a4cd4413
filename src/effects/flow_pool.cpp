/* The engine's worker threads; see flow_pool.h. */
#include "effects/flow_pool.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

namespace nki
{

namespace
{

/* Polling before a worker sleeps: longer than the gap between two slots'
 * batches in a busy chain, short enough not to take much from the other
 * programs of a loaded machine.  Timed, since what a pause costs differs
 * tenfold between processors. */
constexpr std::chrono::microseconds spin_time{30};
/* Polls before a waiting caller lets another thread have its core: a
 * worker that was preempted in the middle of a job needs one. */
constexpr unsigned caller_spins = 1000;

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

unsigned flow_pool::spare_threads()
{
    /* The cores this process may run on (taskset, a container's CPU set),
     * not the machine's: workers without a core of their own only wait for
     * each other. */
    unsigned cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = unsigned(CPU_COUNT(&set));
    if (cores == 0)
        cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 0;
}

flow_pool::flow_pool(unsigned workers)
{
    /* Signals stay with the program's own thread: a Ctrl-C must interrupt
     * its blocking reads, and its handlers expect to run there.  Workers
     * start with every signal blocked. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        threads_.emplace_back([this, i] { work(i + 1); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

flow_pool::~flow_pool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        word_.store(make_word(batch_of(word_.load()) + 1, 0));
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void flow_pool::take_jobs(uint64_t batch, unsigned self)
{
    unsigned const threads = unsigned(threads_.size()) + 1;
    uint64_t w = word_.load(std::memory_order_acquire);
    for (;;) {
        if (batch_of(w) != batch)
            return;
        unsigned const count = count_of(w);
        uint64_t const free = ~w & ((uint64_t(1) << count) - 1);
        if (!free)
            return;
        /* This thread's own jobs (self, self + threads, ...) first, then
         * the lowest one nobody has started. */
        unsigned pick = count;
        for (unsigned i = self; i < count; i += threads)
            if (free >> i & 1) {
                pick = i;
                break;
            }
        if (pick == count)
            pick = unsigned(__builtin_ctzll(free));
        if (!word_.compare_exchange_weak(w, w | uint64_t(1) << pick, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            continue;
        /* The batch cannot end before this job does, so its fields hold. */
        job_(context_, first_ + pick);
        done_.fetch_add(1, std::memory_order_release);
        w = word_.load(std::memory_order_acquire);
    }
}

void flow_pool::work(unsigned self)
{
    uint64_t seen = 0;
    for (;;) {
        auto const until = std::chrono::steady_clock::now() + spin_time;
        for (unsigned spins = 1; batch_of(word_.load(std::memory_order_acquire)) == seen; ++spins) {
            relax();
            if (spins % 64 == 0 && std::chrono::steady_clock::now() > until)
                break;
        }
        if (batch_of(word_.load()) == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            sleepers_.fetch_add(1);
            wake_.wait(lock, [&] { return batch_of(word_.load()) != seen; });
            sleepers_.fetch_sub(1);
        }
        /* The batch first, then the stop: the pool stops by publishing a
         * batch after setting stopping_, so a thread that took that batch
         * as its own must see the stop, or it would wait for a batch that
         * never comes. */
        seen = batch_of(word_.load());
        if (stopping_)
            return;
        take_jobs(seen, self);
    }
}

void flow_pool::run(size_t count, void (*job)(void*, size_t), void* context)
{
    if (threads_.empty() || count < 2) {
        for (size_t i = 0; i < count; ++i)
            job(context, i);
        return;
    }
    job_ = job;
    context_ = context;
    for (size_t first = 0; first < count; first += max_batch) {
        unsigned const n = unsigned(std::min<size_t>(max_batch, count - first));
        first_ = first;
        done_.store(0, std::memory_order_relaxed);
        uint64_t const batch = batch_of(word_.load(std::memory_order_relaxed)) + 1;
        /* Publishing the word publishes the fields above; a worker that is
         * about to sleep sees either the new batch or the wake-up. */
        word_.store(make_word(batch, n));
        if (sleepers_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_all();
        }
        take_jobs(batch, 0);
        for (unsigned spins = 0; done_.load(std::memory_order_acquire) < n; ++spins) {
            if (spins < caller_spins)
                relax();
            else
                std::this_thread::yield();
        }
    }
}

} // namespace nki
