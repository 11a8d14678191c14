/* An append-only log that other threads read and wait on: the lines a child
 * process printed (ChildProcess), the messages a bus monitor saw
 * (BusMonitor). One thread appends, as the lines come; any thread reads. */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

template <typename Line> class LineLog
{
public:
  using Match = std::function<bool (const Line &)>;

  void append (Line line)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    lines_.push_back (std::move (line));
    times_.push_back (std::chrono::steady_clock::now ());
    changed_.notify_all ();
  }
  /* No line comes after this: waiters stop waiting. */
  void close ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    closed_ = true;
    changed_.notify_all ();
  }
  bool closed () const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return closed_;
  }
  /* Waits up to @timeout for close(); false if it did not come. */
  bool wait_closed (std::chrono::milliseconds timeout) const
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return changed_.wait_for (lock, timeout, [this] { return closed_; });
  }

  std::vector<Line> lines () const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return lines_;
  }
  /* The lines from @from up to @end that @match accepts, in order. @match
   * runs with the log locked: it must not use the log. */
  std::vector<Line> matching (const Match &match, size_t from = 0, size_t end = SIZE_MAX) const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    std::vector<Line> found;
    for (size_t i = from; i < end && i < lines_.size (); i++)
      if (match (lines_[i]))
        found.push_back (lines_[i]);
    return found;
  }
  size_t size () const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return lines_.size ();
  }
  /* When line @index was appended, on the steady clock. */
  std::chrono::steady_clock::time_point time_of (size_t index) const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return times_.at (index);
  }

  /* Index of the @count-th line at or after @from that @match accepts,
   * waiting up to @timeout for it; -1 if fewer came before the timeout or
   * the close (and for a @count of 0, a caller's mistake). @match runs with
   * the log locked: it must not use the log. */
  long wait_for_count (const Match &match, size_t count, std::chrono::milliseconds timeout,
                       size_t from = 0) const
  {
    if (count == 0)
      return -1;
    auto deadline = std::chrono::steady_clock::now () + timeout;
    std::unique_lock<std::mutex> lock (mutex_);
    size_t next = from, seen = 0;
    /* Each line is looked at once, in order. */
    auto scan = [&] () -> long {
      for (; next < lines_.size (); next++)
        if (match (lines_[next]) && ++seen >= count)
          return (long) next;
      return -1;
    };
    for (;;)
      {
        long found = scan ();
        if (found >= 0 || closed_)
          return found;
        if (changed_.wait_until (lock, deadline) == std::cv_status::timeout)
          return scan ();
      }
  }

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool closed_ = false;
};
