// How many threads a job gets, and the threads that run them: the one pool
// behind big loads (reading and decoding in pieces), the chunks of big
// tables, the merger's rows and the overview's scan.
//
// Each job says how many threads it may use. The pool's threads are started
// when a job first asks for more than there are, one fewer than the widest
// job asked for (and than the processors the asking thread may run on), and
// then wait for the next job for the rest of the process; a job runs on
// them and on the thread that asks, so a job of four parts starts no thread
// of its own once a job as wide has run. Jobs at once share the threads
// there are: a thread that is done with its part of one job takes a part of
// the oldest job that has parts left, so narrow and wide jobs together use
// no more threads than the widest alone. A pool thread runs a job on the
// processors the asking thread may run on, so the job keeps to what
// taskset or sched_setaffinity left it.
#pragma once

#include <cstddef>

namespace marlox_detail {

// The most threads a load, a table or a merge runs on, the asking one
// included: past four, the memory's speed or the writes are the limit. (A
// scan that only reads goes faster up to a thread per processor, and asks
// for those: threads_for(parts, usable_processors()).)
inline constexpr unsigned max_threads = 4;

// The processors the calling thread may run on, at least one.
unsigned usable_processors() noexcept;

// Threads for a job of `parts` parts that can be done side by side: no more
// than the parts, the usable processors and `most`; at least one.
unsigned threads_for(std::size_t parts, unsigned most = max_threads) noexcept;

// A job's work: run(context, slot) does the share of one thread.
using shared_work = void (*)(void* context, unsigned slot);

// Runs run(context, slot) on up to `threads` threads at once (no more than
// the calling thread's usable processors): slot 0 on the calling thread,
// slots 1 and up on pool threads, each slot once at most;
// returns when every run has returned. A slot that no pool thread has taken
// by the time slot 0 returns is not run at all (the pool is busy with
// other jobs, or no thread could be started), so the work must share its
// parts out through a counter the runs take from, never by slot: the
// calling thread alone then does them all. run must not throw, and slot
// numbers stay below `threads`, so a run may use state of its own by slot.
void run_shared(unsigned threads, shared_work run, void* context) noexcept;

// The same for a callable: work(slot).
template <class work_type>
void run_shared(unsigned threads, work_type& work) noexcept {
    run_shared(threads, [](void* c, unsigned slot) { (*static_cast<work_type*>(c))(slot); }, &work);
}

}  // namespace marlox_detail
