/*
 * Runs one registered case, named on the command line, and prints its timings. Cases register
 * themselves before main starts; main looks up the name and the case calls Compare. Compare has
 * MeasureInChild fork for each run, and the child sends its Measurement back through a pipe. Runs
 * collects these, and the medians go into the printed lines.
 */
#include "harness/benchmark.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include "support/data.h"

namespace {

struct Measurement {
  double seconds = 0;
  double processorSeconds = 0;
  double peakMiB = 0;
};

std::string currentCase;

// A local static, so that the map exists when the first BenchmarkCase registers, whichever source
// file is initialised first.
std::map<std::string, void (*)()>& Cases() {
  static std::map<std::string, void (*)()> cases;
  return cases;
}

bool Succeeds(const std::function<void()>& action) {
  try {
    action();
    return true;
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "%s: %s\n", currentCase.c_str(), Describe(error).c_str());
  } catch (const std::exception& exception) {
    std::fprintf(stderr, "%s: %s\n", currentCase.c_str(), exception.what());
  }
  return false;
}

// `field` includes the colon, since the number is parsed right after it. The kernel gives kB, so
// "VmRSS: 20480 kB" becomes 20.
double MemoryMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) {
      return std::stod(line.substr(field.size())) / 1024;
    }
  }
  return 0;
}

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// User and system time of this process and of the children that it has waited for.
double ProcessorSeconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  }
  return total;
}

Measurement MeasureHere(const std::function<void()>& work) {
  // Freed heap pages left in place would count as inherited and hide memory that the work reuses.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";  // Resets the peak.
  const double inherited = MemoryMiB("VmRSS:");
  const double processorStart = ProcessorSeconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {.seconds = elapsed.count(),
          .processorSeconds = ProcessorSeconds() - processorStart,
          .peakMiB = MemoryMiB("VmHWM:") - inherited};
}

Measurement MeasureInChild(const std::function<void()>& before, const std::function<void()>& work) {
  int ends[2];
  if (pipe(ends) != 0) {
    throw std::runtime_error("cannot make a pipe");
  }
  Measurement result;
  const pid_t child = fork();
  if (child == 0) {
    const bool succeeded = Succeeds([&] {
      if (before) {
        before();
      }
      result = MeasureHere(work);
    });
    // _exit runs no destructors or exit handlers, so the child does not clean up what the parent
    // still uses, such as a temporary folder, nor print the parent's buffered output again.
    _exit(succeeded && write(ends[1], &result, sizeof(result)) > 0 ? 0 : 1);
  }
  // If the parent kept this end open, the read below would hang when the child died without
  // sending a result.
  close(ends[1]);
  const bool measured = read(ends[0], &result, sizeof(result)) == sizeof(result);
  close(ends[0]);
  waitpid(child, nullptr, 0);
  if (!measured) {
    throw std::runtime_error("a run failed");
  }
  return result;
}

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  // Five runs give the third value, and an even count the upper of the middle two. There must be
  // at least one run.
  return values[values.size() / 2];
}

struct Runs {
  std::vector<double> seconds;
  std::vector<double> processorSeconds;
  double peakMiB = 0;

  void Add(const Measurement& measurement) {
    seconds.push_back(measurement.seconds);
    processorSeconds.push_back(measurement.processorSeconds);
    peakMiB = std::max(peakMiB, measurement.peakMiB);
  }
};

}  // namespace

BenchmarkCase::BenchmarkCase(const char* name, void (*run)()) {
  Cases()[name] = run;
}

void Compare(const Comparison& comparison) {
  Runs ours;
  Runs peer;
  Runs limit;
  // Taking turns spreads a slow spell of the machine over the sides. A failed run throws, which
  // ends the case before its line is printed.
  for (int run = 0; run < comparison.runs; ++run) {
    ours.Add(MeasureInChild(comparison.before, comparison.ours));
    peer.Add(MeasureInChild(comparison.before, comparison.peer));
    if (comparison.limit)
      limit.Add(MeasureInChild(comparison.before, comparison.limit));
  }
  const double oursSeconds = Median(ours.seconds);
  // The ratio is the peer's median over ours: 3 s against our 2 s prints 1.50, so above 1 we are
  // faster.
  std::printf(
      "%-16s ours %7.3f s  %-16s %7.3f s  peak %6.1f MiB  ratio %.2f  processor %.3f s, %.3f s\n",
      currentCase.c_str(), oursSeconds, comparison.peerName.c_str(), Median(peer.seconds),
      ours.peakMiB, Median(peer.seconds) / oursSeconds, Median(ours.processorSeconds),
      Median(peer.processorSeconds));
  if (comparison.limit) {
    std::printf("%-16s limit %-20s %7.3f s  ratio %.2f  processor %.3f s\n", currentCase.c_str(),
                comparison.limitName.c_str(), Median(limit.seconds),
                Median(limit.seconds) / oursSeconds, Median(limit.processorSeconds));
  }
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 2 || !Cases().contains(argv[1])) {
    std::fprintf(stderr, "usage: %s CASE\n", argv[0]);
    return 2;
  }
  currentCase = argv[1];
  return Succeeds(Cases().at(currentCase)) ? 0 : 1;
}
