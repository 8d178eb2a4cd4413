/* Worker threads for the flows of one slot: the engine hands a slot's
 * per-channel instances to the pool, which runs them at the same time (the
 * calling thread takes part) and returns once every one has finished.
 *
 * The pool is made once per run and lives as long as the run.  Each thread
 * takes the same jobs batch after batch while it keeps up (flow i stays on
 * one core, with its state in that core's caches), and takes over whatever
 * another thread has not started.  Between batches the workers spin
 * briefly, so that the next batch (usually a few microseconds later) starts
 * without a wake-up, then sleep. */
#ifndef NKI_EFFECTS_FLOW_POOL_H
#define NKI_EFFECTS_FLOW_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace nki
{

class flow_pool
{
  public:
    /* workers: threads besides the caller's. */
    explicit flow_pool(unsigned workers);
    ~flow_pool();
    flow_pool(const flow_pool&) = delete;
    flow_pool& operator=(const flow_pool&) = delete;

    /* job(context, i) for every i in [0, count), each exactly once.  A job
     * must not throw. */
    void run(size_t count, void (*job)(void* context, size_t i), void* context);

    /* The threads a run of this machine may use besides the caller's. */
    static unsigned spare_threads();

  private:
    /* A batch of at most max_batch jobs is one word: its number, its size
     * and a bit per job taken.  A thread takes a job by setting its bit, so
     * one that comes late (still looking at a finished batch) finds its
     * number changed and takes nothing. */
    static constexpr unsigned max_batch = 24;
    static uint64_t make_word(uint64_t batch, unsigned count)
    {
        return batch << 32 | uint64_t(count) << 24;
    }
    static uint64_t batch_of(uint64_t w) { return w >> 32; }
    static unsigned count_of(uint64_t w) { return unsigned(w >> 24) & 0xff; }

    void work(unsigned self);
    /* Takes and runs jobs of batch `batch` until none is left; self picks
     * the jobs this thread prefers. */
    void take_jobs(uint64_t batch, unsigned self);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<uint64_t> word_{0};
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> stopping_{false};
    /* The batch's job: written before its word is published and not
     * changed until every job of it is done, so that a thread holding one
     * of its jobs reads it safely. */
    void (*job_)(void*, size_t) = nullptr;
    void* context_ = nullptr;
    size_t first_ = 0;
    std::atomic<unsigned> done_{0};
};

} // namespace nki

#endif
