#include "worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace marlox_detail {

namespace {

// One call of run_shared, on the calling thread's stack while it lasts.
struct job {
    shared_work run;
    void* context;
    cpu_set_t cpus;
    unsigned slots;
    unsigned next_slot = 1;  // the next slot a pool thread takes
    unsigned running = 0;    // slots taken by pool threads and not yet returned
    bool closed = false;     // slot 0 has returned: no more slots are taken
    job* next = nullptr;     // the queue of jobs with slots to take
    std::condition_variable done;
};

struct pool_state {
    std::mutex lock;
    std::condition_variable wake;
    job* first = nullptr;  // jobs with slots left, oldest first
    job* last = nullptr;
    unsigned threads = 0;  // pool threads started
    unsigned idle = 0;     // of them, waiting for a job
};

// Never destroyed: pool threads wait on it until the process ends, also
// while static objects are destroyed.
pool_state& pool() {
    static pool_state* const p = [] {
        auto* s = new pool_state;
        // A child of fork() has the forking thread alone: no pool threads,
        // and the queued jobs are other threads' (gone there).
        ::pthread_atfork([] { pool().lock.lock(); }, [] { pool().lock.unlock(); },
                         [] {
                             pool_state& q = pool();
                             q.first = q.last = nullptr;
                             q.threads = q.idle = 0;
                             q.lock.unlock();
                         });
        return s;
    }();
    return *p;
}

void unlink(pool_state& p, job* j) {
    job** at = &p.first;
    job* before = nullptr;
    while (*at && *at != j) {
        before = *at;
        at = &(*at)->next;
    }
    if (!*at) return;
    *at = j->next;
    if (p.last == j) p.last = before;
    j->next = nullptr;
}

void pool_thread() {
    pool_state& p = pool();
    cpu_set_t applied;
    bool any_applied = false;
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        while (!p.first) {
            ++p.idle;
            p.wake.wait(hold);
            --p.idle;
        }
        job* const j = p.first;
        const unsigned slot = j->next_slot++;
        if (j->next_slot == j->slots) unlink(p, j);
        ++j->running;
        const cpu_set_t cpus = j->cpus;
        hold.unlock();
        if (!any_applied || !CPU_EQUAL(&applied, &cpus)) {
            // Best effort: the job runs where it may, as far as it can be told.
            (void)::sched_setaffinity(0, sizeof cpus, &cpus);
            applied = cpus;
            any_applied = true;
        }
        j->run(j->context, slot);
        hold.lock();
        if (--j->running == 0 && j->closed) j->done.notify_all();
    }
}

}  // namespace

unsigned usable_processors() noexcept {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

unsigned threads_for(std::size_t parts, unsigned most) noexcept {
    if (parts <= 1 || most <= 1) return 1;
    return static_cast<unsigned>(std::min<std::size_t>({parts, usable_processors(), most}));
}

void run_shared(unsigned threads, shared_work run, void* context) noexcept {
    if (threads <= 1) {
        run(context, 0);
        return;
    }
    job j;
    j.run = run;
    j.context = context;
    unsigned processors = 1;
    if (::sched_getaffinity(0, sizeof j.cpus, &j.cpus) == 0) {
        processors = static_cast<unsigned>(std::max(1, CPU_COUNT(&j.cpus)));
    } else {
        CPU_ZERO(&j.cpus);
        for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &j.cpus);
    }
    j.slots = std::min(threads, processors);
    if (j.slots <= 1) {
        run(context, 0);
        return;
    }
    pool_state& p = pool();
    {
        const std::lock_guard<std::mutex> hold(p.lock);
        if (p.last)
            p.last->next = &j;
        else
            p.first = &j;
        p.last = &j;
        // The pool grows to the threads this job could use; a thread that
        // cannot be started leaves its slot to the others.
        while (p.threads < j.slots - 1) {
            try {
                std::thread(pool_thread).detach();
            } catch (...) {
                break;
            }
            ++p.threads;
        }
    }
    // As many threads woken as the job has slots for pool threads: waking
    // every idle one for a narrow job would only send the rest back to wait.
    for (unsigned s = 1; s < j.slots; ++s) p.wake.notify_one();
    run(context, 0);
    std::unique_lock<std::mutex> hold(p.lock);
    j.closed = true;
    unlink(p, &j);
    j.done.wait(hold, [&j] { return j.running == 0; });
}

}  // namespace marlox_detail
