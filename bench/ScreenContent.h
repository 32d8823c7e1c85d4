#pragma once
// What the benchmarks' X display shows, started on it and ended with this object:
//   desktop: a still background and a large terminal printing C++ headers over and over;
//   motion:  a 1080p60 test video played full screen;
//   random:  random 256x256 bitmaps tiled over the whole screen every 50 ms (worst case);
//   still:   the background alone;
//   typing:  a mostly still desktop: a terminal full of text that stays, one where a character is
//            typed every 120 ms, and a clock that changes each second;
//   scrolling: a full-screen terminal of dense text scrolling about a row per picture (most
//            blocks change in every picture; the desktop's terminal changes far fewer).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"

namespace vzbench {

enum class Screen { desktop, motion, random, still, typing, scrolling };

// What the terminal of the desktop content runs, on X11 and on Wayland alike.
inline const char* const scrollingText = "while :; do for f in /usr/include/c++/*/bits/*.h; do cat $f; done; done";

inline const char* screenName(Screen s) {
  static const char* const names[] = {"desktop", "motion", "random", "still", "typing", "scrolling"};
  return names[int(s)];
}

// Prints the C++ library's headers, white space folded, in rows of 318 characters (a
// 1920-pixel terminal of the 6x13 font), one row per 60th of a second.
inline const char* const denseRows =
    "$| = 1; local $/; my $t = join(' ', map { open(my $f, '<', $_); <$f> } glob('/usr/include/c++/*/bits/*.h'));"
    " $t =~ s/\\s+/ /g; my @rows = unpack('(A318)*', $t);"
    " while (1) { for (@rows) { print \"$_\\n\"; select(undef, undef, undef, 1 / 60) } }";
// Types one character of a header every 120 ms.
inline const char* const typist =
    "$| = 1; open(my $f, '<', '/usr/include/stdio.h');"
    " while (1) { seek($f, 0, 0); while (read($f, my $c, 1)) { print $c; select(undef, undef, undef, 0.12) } }";

class ScreenContent {
 public:
  ScreenContent(const std::string& display, Screen screen) : display_(display) {
    run("xsetroot -solid '#2e3440'");
    if (screen == Screen::desktop) {
      start({"xterm", "-display", display, "-geometry", "180x56+60+40", "-e", "sh", "-c", scrollingText});
    } else if (screen == Screen::motion) {
      start({"env", "SDL_VIDEODRIVER=x11", "DISPLAY=" + display, "ffplay", "-loglevel", "quiet", "-an", "-fs", "-f",
             "lavfi", "testsrc2=s=1920x1080:r=60"});
    } else if (screen == Screen::typing) {
      start({"xterm", "-display", display, "-geometry", "150x50+40+40", "-e", "sh", "-c",
             "cat /usr/include/c++/*/bits/stl_vector.h | head -48; sleep infinity"});
      start({"xterm", "-display", display, "-geometry", "90x30+1000+500", "-e", "perl", "-e", typist});
      start({"xterm", "-display", display, "-geometry", "10x1+1780+10", "-e", "sh", "-c",
             "while :; do printf '\\r%s' \"$(date +%T)\"; sleep 1; done"});
    } else if (screen == Screen::scrolling) {
      start({"xterm", "-display", display, "-geometry", "320x83+0+0", "-e", "perl", "-e", denseRows});
    } else if (screen == Screen::random) {
      animator_ = std::thread([this] {
        std::mt19937 rng(7);
        auto file = std::filesystem::temp_directory_path() / ("vz-bench-" + std::to_string(::getpid()) + ".xbm");
        while (!stop_) {
          std::ofstream out(file);
          out << "#define t_width 256\n#define t_height 256\nstatic unsigned char t_bits[] = {\n";
          for (int i = 0; i < 256 * 32; ++i) out << (i ? (i % 16 ? "," : ",\n") : "") << int(rng() & 0xff);
          out << "};\n";
          out.close();
          run("xsetroot -bitmap " + file.string() + " -fg '#" + std::to_string(100000 + rng() % 800000) +
              "' -bg '#203040'");
          ++changes_;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::filesystem::remove(file);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~ScreenContent() {
    stop_ = true;
    if (animator_.joinable()) animator_.join();
    programs_.clear();
  }
  // How often the random bitmaps were drawn so far (other contents count nothing).
  int changes() const { return changes_; }
  ScreenContent(const ScreenContent&) = delete;
  ScreenContent& operator=(const ScreenContent&) = delete;

 private:
  void run(const std::string& command) const {
    (void)!std::system(("DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1").c_str());
  }
  // Its output goes nowhere; it ends (with what it started) when the content goes.
  void start(const std::vector<std::string>& args) { programs_.emplace_back(args); }

  std::string display_;
  std::vector<vztest::Process> programs_;
  std::atomic<bool> stop_{false};
  std::atomic<int> changes_{0};
  std::thread animator_;
};

// CPU seconds (user and system) a process has used so far; 0 when it cannot be read.
inline double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The reference: ffmpeg grabbing the display and encoding with libx265 at the host's delay (one
// frame thread), `frames` pictures. Its fps and its CPU (user and system, of the ffmpeg process
// alone) are its own figures.
struct Reference {
  double fps = 0, cpuMsPerFrame = 0, cpuSeconds = 0;
};
inline Reference ffmpegReference(const std::string& display, std::int64_t bitrate, int frames = 300) {
  const auto file = std::filesystem::temp_directory_path() / ("vz-reference-" + std::to_string(::getpid()) + ".log");
  (void)!std::system(("ffmpeg -nostdin -hide_banner -benchmark -f x11grab -video_size 1920x1080 -framerate 60 -i " +
                      display + " -frames:v " + std::to_string(frames) +
                      " -pix_fmt yuv420p -c:v libx265 -preset ultrafast -tune zerolatency"
                      " -x265-params frame-threads=1 -b:v " + std::to_string(bitrate) + " -f null - >" +
                      file.string() + " 2>&1")
                         .c_str());
  std::ifstream in(file);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  Reference r;
  std::smatch cpu;
  if (std::regex_search(log, cpu, std::regex(R"(utime=([0-9.]+)s stime=([0-9.]+)s)")))
    r.cpuSeconds = std::stod(cpu[1]) + std::stod(cpu[2]);
  r.cpuMsPerFrame = 1000 * r.cpuSeconds / frames;
  std::string last;
  const std::regex fps(R"(fps=\s*([0-9.]+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), fps); it != std::sregex_iterator(); ++it) last = (*it)[1];
  r.fps = last.empty() ? 0 : std::stod(last);
  return r;
}

}  // namespace vzbench
