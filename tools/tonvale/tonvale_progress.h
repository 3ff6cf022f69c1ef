// tonvale_progress.h - progress on stderr: a redrawn bar with rate and time left on a
// terminal, plain lines otherwise.
//
// No progress-bar library for C++ is packaged by Debian, so this small one is the tool's
// own. On a terminal the bar is one line redrawn in place ("\r", erase to end of line) at
// most every 50 ms and once more when it ends; elsewhere a plain line is written each time
// the percentage crosses a multiple of 10, so that logs stay short. Messages (errors and
// the statuses of a run) are written on a line of their own above the bar.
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
    // the rate; note: a short status text shown beside the bar; force: draw now, not at the
    // next redraw interval (for a note that says something new).
    void update(uint64_t done, uint64_t total, uint64_t items, const std::string& note = "",
                bool force = false);
    // A message on a line of its own (kept on screen above the bar).
    void message(const std::string& text);
    // Draws the final state and ends the bar's line.
    void finish(const std::string& note = "");

    bool on_terminal() const { return bar_; }

  private:
    void draw(bool force);
    void clear_line();

    bool bar_ = false, plain_ = false, drawn_ = false, finished_ = false;
    std::string label_, unit_, note_;
    uint64_t done_ = 0, total_ = 0, items_ = 0;
    int last_decile_ = -1;
    std::chrono::steady_clock::time_point start_, last_draw_;
    std::chrono::steady_clock::time_point first_item_; // when items first became non-zero: the rate's start
    bool counting_ = false;
};

// "1:05" / "1:02:03" for a number of seconds.
std::string format_duration(double seconds);

} // namespace tonvale

#endif // TONVALE_PROGRESS_H
