// Opt-in timing trace of the download window, read by the benchmark.
//
// When the environment variable KESTROVA_PROGRESS_TRACE names a file at the
// first use, every report the window receives ("R <microseconds> <report>")
// and every frame it puts on the screen ("P <microseconds> <newest report
// shown>") is appended to it; a bare file name goes into the temporary folder.
// Without the variable every call returns at once. The file holds times and
// order numbers only. Any thread.
#pragma once

namespace progresstrace {

bool Enabled();
void Report(unsigned nSeq);
void Paint(unsigned nSeq);

}  // namespace progresstrace
