// Times a piece of our work beside a peer that does the same.
//
//   const BenchmarkCase kAdler32("adler32", [] {
//     const Bytes data = RandomBytes(kGiB);
//     Compare({.ours = [&] { ... }, .peer = [&] { ... }, .peerName = "zlib"});
//   });
#pragma once

#include <functional>
#include <string>

// Registers a case with the program's main function. `run` makes its data and calls Compare.
struct BenchmarkCase {
  BenchmarkCase(const char* name, void (*run)());
};

// Every run, with its `before`, happens in a child process of its own, so only files carry state
// from one run to the next. Our peak memory is what that process adds to what it inherits.
struct Comparison {
  std::function<void()> ours;
  std::function<void()> peer;
  std::string peerName;
  // Run before each of the others, untimed.
  std::function<void()> before;
  int runs = 5;
  // Optional: the least that the same work costs on this machine, such as dd writing the same bytes
  // with the same syncs. It runs in turn with the other two and gets a line of its own.
  std::function<void()> limit;
  std::string limitName;
};

// Alternates the runs and prints one line: the medians of the wall-clock times, the medians of the
// processor times (of every thread and of the programs started), our peak memory and the ratio of
// the peer's time to ours. With a limit, a second line gives its time and the ratio of its time to
// ours, which is 1 where we reach it.
void Compare(const Comparison& comparison);
