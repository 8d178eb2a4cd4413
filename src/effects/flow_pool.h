/* Worker threads for the flows of one slot: the engine hands a slot's
 * per-channel instances to the pool, which runs them at the same time (the
 * calling thread takes part) and returns once every one has finished.
 *
 * The pool is made once per run and lives as long as the run.  Between
 * batches its workers spin briefly, so that the next batch (usually a few
 * microseconds later) starts without a wake-up, then sleep. */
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

    /* job(context, i) for every i in [0, count), each exactly once. */
    void run(size_t count, void (*job)(void* context, size_t i), void* context);

    /* The threads a run of this machine may use besides the caller's. */
    static unsigned spare_threads();

  private:
    void work();
    void take_jobs();

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> stopping_{false};
    /* The batch: written before generation_ moves on, read after. */
    void (*job_)(void*, size_t) = nullptr;
    void* context_ = nullptr;
    size_t count_ = 0;
    std::atomic<size_t> next_{0};
    std::atomic<size_t> done_{0};
    /* Workers through with the current batch: the caller returns only when
     * all are, so none reads a batch after it. */
    std::atomic<unsigned> finished_{0};
};

} // namespace nki

#endif
