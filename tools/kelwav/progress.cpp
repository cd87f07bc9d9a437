// Quiet mode and the progress line of long work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli.h"
#include "os.h"

namespace kelwav {

bool g_quiet = false;
bool g_showProgress = false;
bool g_leftOpen = false;

void say(const char *format, ...) {
  if (g_quiet) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

namespace {

constexpr auto kQuietTime = std::chrono::seconds(1);  // work shorter than this shows nothing
constexpr auto kRedraw = std::chrono::milliseconds(200);

// "[hh:]mm:ss", as sox shows times.
std::string clock(uint64_t seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  return buf;
}

std::string amount(uint64_t n, const Granularity &time, const char *unit) {
  return time.timed() ? clock(time.ms_of(n) / 1000) : plural(n, unit);
}

}  // namespace

// The line is drawn by a thread of its own, so that one long call into the
// driver (a close that rebuilds, a Save As) shows that it is still working.
struct Progress::State {
  std::string label;
  uint64_t total;
  Granularity rate;
  const char *unit;
  std::atomic<uint64_t> done{0};
  std::mutex m;
  std::condition_variable cv;
  bool ending = false;
  size_t drawn = 0;  // width of the line on the terminal
  std::thread painter;

  void draw(std::chrono::steady_clock::duration elapsed) {
    std::string text = label;
    const uint64_t d = done.load();
    const auto seconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    if (total) {
      text += ": " + amount(d, rate, unit) + " of " + amount(total, rate, unit) + " (" +
              std::to_string(d * 100 / total) + "%)";
      // The time left at the pace so far.
      if (d && d < total) text += ", " + clock(seconds * (total - d) / d) + " left";
    } else if (d) {
      text += ": " + amount(d, rate, unit);
    } else {
      text += "... " + clock(seconds);
    }
    const size_t width = text.size();
    if (width < drawn) text.append(drawn - width, ' ');
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    drawn = width;
  }

  void run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m);
    if (cv.wait_for(lock, kQuietTime, [&] { return ending; })) return;
    while (!ending) {
      draw(std::chrono::steady_clock::now() - start);
      cv.wait_for(lock, kRedraw, [&] { return ending; });
    }
    if (drawn) {
      std::fprintf(stderr, "\r%s\r", std::string(drawn, ' ').c_str());
      std::fflush(stderr);
    }
  }
};

Progress::Progress(std::string label, uint64_t total, const Granularity &time, const char *unit) {
  if (g_quiet || !(g_showProgress || os::stderr_is_terminal())) return;
  state_ = new State{};
  state_->label = std::move(label);
  state_->total = total;
  state_->rate = time;
  state_->unit = unit;
  try {
    state_->painter = std::thread([s = state_] { s->run(); });
  } catch (const std::exception &) {
    delete state_;  // no line then
    state_ = nullptr;
  }
}

Progress::~Progress() { end(); }

void Progress::end() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->ending = true;
  }
  state_->cv.notify_all();
  state_->painter.join();
  delete state_;
  state_ = nullptr;
}

void Progress::update(uint64_t done) {
  if (state_) state_->done.store(done);
}

}  // namespace kelwav
