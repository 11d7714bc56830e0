// The queue between the threads of a stream pipeline.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zelvo::tool {

// A bounded queue between the threads of the stream pipeline. Abort()
// ends it at once for every thread (an error somewhere); Close() lets the
// consumer take what is queued, then ends it.
template <typename T>
class Channel {
public:
    bool Push(T item)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }

    std::optional<T> Pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return aborted_ || closed_ || !items_.empty(); });
        if (aborted_ || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void Close()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

    void Abort()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        aborted_ = true;
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
    bool aborted_ = false;
};

}  // namespace zelvo::tool
