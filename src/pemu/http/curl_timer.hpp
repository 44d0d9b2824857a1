// The timer curl asks for, kept with as few timer changes as possible (internal to the HTTP client).
//
// curl names one deadline at a time ("call me back in N ms", "now", or "no deadline") and changes it often: every
// transfer asks for "now" when it is added and again when it ends, and a connection attempt sets a deadline and
// lifts it a moment later. Each change of an event loop timer costs a system call (the loop's timer descriptor
// is set again), while waking curl before its deadline costs nothing but the call: curl runs only what is due.
// So "now" is a posted call, not a timer (or, right after adding a transfer, a call made at once); a later deadline keeps an earlier timer that is already set (when it
// fires, the timer is set again for the deadline still wanted); a lifted deadline leaves the timer as it is.
// curl is never woken later than it asked.
#pragma once

#include <chrono>
#include <optional>

namespace pemu::http::detail {

class CurlTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  enum class Do {
    Nothing,
    Post,  // post one call of curl's timeout action
    Arm,   // set the timer for armed() (replacing the one set before)
    Run,   // run curl's timeout action now
  };

  // curl asked for a callback in `timeout_ms` (0: as soon as possible; negative: none).
  Do requested(long timeout_ms, TimePoint now) {
    if (timeout_ms < 0) {
      want_.reset();
      return Do::Nothing;
    }
    if (timeout_ms == 0) {
      want_.reset();
      if (held_) {
        now_asked_ = true;
        return Do::Nothing;
      }
      if (posted_) return Do::Nothing;
      posted_ = true;
      return Do::Post;
    }
    want_ = now + std::chrono::milliseconds(timeout_ms);
    if (armed_ && *armed_ <= *want_) return Do::Nothing;
    armed_ = want_;
    return Do::Arm;
  }

  // Around a call into curl (adding a transfer) after which the caller, outside curl's callbacks, runs curl's
  // timeout action itself when it was asked for "now" meanwhile: that "now" is not posted. release() says
  // whether to run it.
  void hold() { held_ = true; }
  Do release() {
    held_ = false;
    if (!now_asked_) return Do::Nothing;
    now_asked_ = false;
    return Do::Run;
  }

  // The posted call runs: curl's timeout action is run (early at worst).
  Do post_ran() {
    posted_ = false;
    return Do::Run;
  }

  // The timer fired (not cancelled).
  Do fired(TimePoint now) {
    armed_.reset();
    if (!want_) return Do::Nothing;
    if (*want_ > now) {
      armed_ = want_;
      return Do::Arm;
    }
    want_.reset();
    return Do::Run;
  }

  // When the timer is to fire (valid after Arm).
  TimePoint armed() const { return *armed_; }
  // The deadline curl wants now, if any (tests).
  std::optional<TimePoint> wanted() const { return want_; }

 private:
  std::optional<TimePoint> want_;   // curl's deadline
  std::optional<TimePoint> armed_;  // the timer's expiry while it is set
  bool posted_ = false;             // a call is posted and has not run
  bool held_ = false;               // between hold() and release()
  bool now_asked_ = false;          // "now" was asked while held
};

}  // namespace pemu::http::detail
