/* The engine's worker threads; see flow_pool.h. */
#include "effects/flow_pool.h"

#include <algorithm>

namespace nki
{

namespace
{

/* About 50 microseconds of polling: longer than the gap between two slots'
 * batches in a busy chain, short enough not to burn a core in an idle one. */
constexpr unsigned spin_rounds = 20000;

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

unsigned flow_pool::spare_threads()
{
    unsigned const cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 0;
}

flow_pool::flow_pool(unsigned workers)
{
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        threads_.emplace_back([this] { work(); });
}

flow_pool::~flow_pool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void flow_pool::take_jobs()
{
    for (;;) {
        size_t const i = next_.fetch_add(1);
        if (i >= count_)
            return;
        job_(context_, i);
        done_.fetch_add(1);
    }
}

void flow_pool::work()
{
    uint64_t seen = 0;
    for (;;) {
        unsigned spins = 0;
        while (generation_.load() == seen && spins < spin_rounds) {
            relax();
            ++spins;
        }
        if (generation_.load() == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            sleepers_.fetch_add(1);
            wake_.wait(lock, [&] { return generation_.load() != seen; });
            sleepers_.fetch_sub(1);
        }
        seen = generation_.load();
        if (stopping_)
            return;
        take_jobs();
        finished_.fetch_add(1);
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
    count_ = count;
    next_.store(0);
    done_.store(0);
    finished_.store(0);
    /* The batch is published by the generation's move; a worker that is
     * about to sleep sees either the new generation or the wake-up. */
    generation_.fetch_add(1);
    if (sleepers_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }
    take_jobs();
    while (done_.load() < count || finished_.load() < threads_.size())
        relax();
}

} // namespace nki
