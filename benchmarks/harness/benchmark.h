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
  // Run before each of the two, untimed.
  std::function<void()> before;
  int runs = 5;
};

// Alternates the two and prints one line: the medians, our peak memory and the ratio.
void Compare(const Comparison& comparison);
