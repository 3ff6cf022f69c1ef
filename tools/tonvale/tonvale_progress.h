// tonvale_progress.h - progress on stderr: a redrawn bar with rate and time left on a
// terminal, plain lines otherwise.
//
// No progress-bar library for C++ is packaged by Debian, so this small one is the tool's
// own. On a terminal the bar is one line redrawn in place ("\r", erase to end of line) at
// most every 50 ms, drawn once more in its final state when it ends, and then ended with a
// newline. Elsewhere (a log, a pipe) a plain line is written at most every plain_interval
// while the work goes on, and one summary line at the end: a run of a second writes one line.
// Messages (errors and the statuses of a run) are written on a line of their own above the bar.
#ifndef TONVALE_PROGRESS_H
#define TONVALE_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

#include "tonvale.h"

namespace tonvale {

class progress {
  public:
    // label: what is counted ("import", "match"); unit: the thing per second ("refs").
    progress(progress_mode mode, std::string label, std::string unit);
    ~progress();
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    // done out of total (total 0: unknown); items: how many things were handled so far, for
    // the rate; note: a short status text shown beside the bar.
    void update(uint64_t done, uint64_t total, uint64_t items, const std::string& note = "");
    // A message on a line of its own (kept on screen above the bar).
    void message(const std::string& text);
    // Draws the final state and ends the bar's line (plain: the summary line).
    void finish(const std::string& note = "");

  private:
    void draw(bool force, bool final);
    std::string counts(double seconds, bool count) const;

    bool bar_ = false, plain_ = false, drawn_ = false, finished_ = false;
    std::string label_, unit_, note_;
    uint64_t done_ = 0, total_ = 0, items_ = 0;
    int last_percent_ = -1;
    std::chrono::steady_clock::time_point start_, last_draw_;
    std::chrono::steady_clock::time_point first_item_; // when items first became non-zero: the rate's start
    bool counting_ = false;
};

// "1:05" / "1:02:03" for a number of seconds.
std::string format_duration(double seconds);

} // namespace tonvale

#endif // TONVALE_PROGRESS_H
