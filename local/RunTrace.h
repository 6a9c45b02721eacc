// Opt-in timing trace of an update run, read by the benchmark.
//
// When the environment variable KESTROVA_RUN_TRACE names a file at the first
// use, events are appended to it as "<kind> <microseconds> <number>" lines;
// a bare file name goes into the temporary folder. The times are wall-clock
// microseconds since 1970, so other processes' clocks compare with them.
// Kinds: B 0 / 1 the entry point reached / the splash made and the run about
// to start, W 0 / 1 the start / end of opening the Windows root store, T 0 / 1 and Q 0 / 1 the start / end of the time request and of the
// query, R a progress report (its order number), P a frame of the download
// window (the newest report shown), S / E the start / end of a package's
// download, D one transfer's own time in microseconds as libcurl measured it, I the end of its installation (package index), L the client
// started, A 0 / 1 the upgrade's answer logged (not asked / asked), V 0 / 1 the start / end of fetching and checking a package's
// release statement. Without the variable every call returns at once. The file holds
// times and numbers only. Any thread.
#pragma once

namespace runtrace {

bool Enabled();
void Mark(char chKind, unsigned nNumber);

}  // namespace runtrace
