/* The engine's worker threads: every job of a batch runs once, batches of
 * any size (also beyond what one batch word holds) follow each other, the
 * jobs really spread over threads, the workers take no signals, and a pool
 * stops whenever it is dropped. */
#include "effects/flow_pool.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <vector>

namespace
{

struct tally {
    std::vector<std::atomic<int>> runs;
    std::vector<std::thread::id> where;
    std::vector<int> blocks_sigint;
    explicit tally(size_t n) : runs(n), where(n), blocks_sigint(n, -1) {}
};

void count_job(void* context, size_t i)
{
    tally& t = *static_cast<tally*>(context);
    t.runs[i].fetch_add(1);
    t.where[i] = std::this_thread::get_id();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    t.blocks_sigint[i] = sigismember(&mask, SIGINT);
}

/* Long enough that the other threads take their jobs meanwhile. */
void slow_job(void* context, size_t i)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count_job(context, i);
}

TEST(FlowPool, EveryJobOfEveryBatchRunsOnce)
{
    nki::flow_pool pool(3);
    for (size_t count : {0, 1, 2, 4, 5, 23, 24, 25, 60, 3, 2}) {
        for (int round = 0; round < 50; ++round) {
            tally t(count);
            pool.run(count, count_job, &t);
            for (size_t i = 0; i < count; ++i)
                ASSERT_EQ(t.runs[i].load(), 1) << "job " << i << " of " << count;
        }
    }
}

TEST(FlowPool, JobsSpreadOverThreadsAndWorkersTakeNoSignals)
{
    nki::flow_pool pool(3);
    tally t(4);
    pool.run(4, slow_job, &t);
    std::thread::id const self = std::this_thread::get_id();
    size_t elsewhere = 0;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t.runs[i].load(), 1);
        if (t.where[i] != self) {
            ++elsewhere;
            EXPECT_EQ(t.blocks_sigint[i], 1) << "a worker would take a Ctrl-C";
        }
    }
    EXPECT_GE(elsewhere, 2u);
    /* The caller's own mask is as it was. */
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGINT), 0);
}

/* A pool dropped right after a batch its workers were just waking for:
 * a worker that saw the batch, and then the stop's batch in its place,
 * must still stop (it once waited for ever, and the run with it). */
TEST(FlowPool, StopsRightAfterABatchItsWorkersWokeFor)
{
    for (int round = 0; round < 3000; ++round) {
        tally t(2);
        {
            nki::flow_pool pool(1 + round % 8);
            pool.run(2, count_job, &t);
        }
        ASSERT_EQ(t.runs[0].load() + t.runs[1].load(), 2);
    }
}

} // namespace
