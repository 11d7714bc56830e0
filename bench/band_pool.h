// The host threads of the banded benchmarks: a pool created outside the
// timed loop that runs the bands of one frame, and the thread counts the
// benchmarks try.
#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

namespace zelvo_bench {

// A pool of threads - 1 workers beside the calling thread, created before
// the timed loop. Each Run() splits the frame into four bands per thread,
// which the threads take from a shared counter (so a thread that the
// machine holds up delays the frame by one small band, not by its share),
// and returns when all are done.
class BandPool {
public:
    BandPool(int threads, std::function<void(int band, int bands)> work)
        : threads_(threads), bands_(4 * threads), work_(std::move(work)), start_(threads), done_(threads)
    {
        for (int t = 1; t < threads_; ++t) workers_.emplace_back([this] { Loop(); });
    }
    ~BandPool()
    {
        stop_.store(true);
        start_.arrive_and_wait();
        for (std::thread& th : workers_) th.join();
    }
    void Run()
    {
        next_.store(0);
        start_.arrive_and_wait();
        Work();
        done_.arrive_and_wait();
    }

private:
    void Work()
    {
        for (int b; (b = next_.fetch_add(1)) < bands_;) work_(b, bands_);
    }
    void Loop()
    {
        for (;;) {
            start_.arrive_and_wait();
            if (stop_.load()) return;
            Work();
            done_.arrive_and_wait();
        }
    }
    int threads_;
    int bands_;
    std::function<void(int, int)> work_;
    std::barrier<> start_;
    std::barrier<> done_;
    std::atomic<int> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// Band b of `bands` over n rows: whole row pairs, the last band takes the
// rest (bands past the end are empty).
inline void BandOf(int n, int b, int bands, int* first, int* count)
{
    const int pairs = (n + 1) / 2;
    const int per = (pairs + bands - 1) / bands;
    *first = std::min(n, 2 * per * b);
    *count = std::min(n, 2 * per * (b + 1)) - *first;
}

inline std::vector<int> ThreadCounts()
{
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int t : {1, 2, 4, 8})
        if (t < all) counts.push_back(t);
    counts.push_back(all);
    return counts;
}

}  // namespace zelvo_bench
