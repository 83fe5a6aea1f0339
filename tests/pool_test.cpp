// The threads behind big loads, tables, merges and overviews: every part of
// a job done once whatever else runs, a job done by its caller alone when
// the pool is busy, a wide job on a thread per processor while narrow ones
// run, in one pool no bigger than the widest job, the caller's processors
// kept, a child of fork still served; and the big blocks those threads
// fill, which ask for no huge pages, and take them only while they come
// quickly.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "big_buffer.hpp"
#include "worker_pool.hpp"

namespace {

using marlox_detail::max_threads;
using marlox_detail::run_shared;

// A job of `parts` parts shared out through a counter, each part counted.
struct counted_job {
    explicit counted_job(std::size_t parts) : done(parts) {}
    std::vector<std::atomic<int>> done;
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned> highest_slot{0};

    void operator()(unsigned slot) {
        unsigned seen = highest_slot.load();
        while (slot > seen && !highest_slot.compare_exchange_weak(seen, slot)) {
        }
        for (std::size_t k; (k = next.fetch_add(1)) < done.size();) ++done[k];
    }
    bool each_once() const {
        return std::all_of(done.begin(), done.end(), [](const std::atomic<int>& d) { return d.load() == 1; });
    }
};

TEST(pool_test, threads_for_a_job_are_bounded_by_parts_processors_and_four) {
    const unsigned cpus = marlox_detail::usable_processors();
    ASSERT_GE(cpus, 1u);
    struct row {
        std::size_t parts;
        unsigned want;
    };
    for (const row r : {row{0, 1}, row{1, 1}, row{2, std::min(2u, cpus)}, row{3, std::min(3u, cpus)},
                        row{1000, std::min(max_threads, cpus)}})
        EXPECT_EQ(marlox_detail::threads_for(r.parts), r.want) << r.parts << " parts";
}

TEST(pool_test, every_part_once_from_many_jobs_at_once_and_jobs_within_jobs) {
    // Eight callers with jobs of every size, some parts running a job of
    // their own: more slots asked for than the pool has threads. A job's
    // slots stay below the threads it asked for and the processors.
    const unsigned cpus = marlox_detail::usable_processors();
    std::vector<std::thread> callers;
    std::atomic<bool> all_once{true};
    for (unsigned c = 0; c < 8; ++c)
        callers.emplace_back([c, cpus, &all_once] {
            for (unsigned round = 0; round < 40; ++round) {
                const unsigned threads = 1 + (c + round) % (max_threads + 1);
                counted_job job(1 + (round * 7) % 50);
                auto work = [&job, round](unsigned slot) {
                    job(slot);
                    if (round % 5 == 0) {
                        counted_job inner(9);
                        run_shared(3, inner);
                        if (!inner.each_once()) std::abort();
                    }
                };
                run_shared(threads, work);
                if (!job.each_once() || job.highest_slot >= std::max(1u, std::min(threads, cpus)))
                    all_once = false;
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_TRUE(all_once);
}

TEST(pool_test, a_job_finds_the_pool_busy_and_its_caller_does_all) {
    // A job whose pool slots wait until released holds every pool thread
    // (as wide as the processors, so also a pool that wider jobs grew);
    // its own slot waits until they have all been taken, since a slot not
    // taken by then is not run.
    const unsigned pool_threads = marlox_detail::usable_processors() - 1;
    std::atomic<unsigned> holding{0};
    std::atomic<bool> release{false};
    auto hold = [&](unsigned slot) {
        if (slot == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (holding.load() < pool_threads && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        ++holding;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread holder([&] { run_shared(pool_threads + 1, hold); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (holding.load() < pool_threads && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool pool_held = holding.load() == pool_threads;

    counted_job job(100);
    run_shared(max_threads, job);  // returns although no pool thread is free
    EXPECT_TRUE(job.each_once());
    if (pool_held) {
        EXPECT_EQ(job.highest_slot.load(), 0u);
    }
    release = true;
    holder.join();
    if (!pool_held) GTEST_SKIP() << "the pool's threads could not all be started";
}

TEST(pool_test, a_wide_job_gets_a_thread_per_processor_while_narrow_jobs_run) {
    // A job as wide as the processors waits in each of its slots until all
    // of them run at once and a few narrow jobs are done, while three
    // callers run narrow jobs one after the other: the narrow jobs go on (their callers doing the parts no pool
    // thread takes), the wide one gets its threads, and every pool thread
    // seen is one of at most a thread per processor but the caller's.
    const unsigned cpus = marlox_detail::usable_processors();
    if (cpus <= max_threads) GTEST_SKIP() << "no more processors than a narrow job asks for";
    std::mutex lock;
    std::set<std::thread::id> pool_threads;
    auto seen = [&](unsigned slot) {
        if (slot == 0) return;
        const std::lock_guard<std::mutex> hold(lock);
        pool_threads.insert(std::this_thread::get_id());
    };
    std::atomic<bool> wide_done{false}, narrow_ok{true};
    std::atomic<unsigned> narrow_jobs{0};
    std::vector<std::thread> narrow;
    for (int c = 0; c < 3; ++c)
        narrow.emplace_back([&] {
            do {
                counted_job job(40);
                auto work = [&](unsigned slot) {
                    seen(slot);
                    job(slot);
                };
                run_shared(max_threads, work);
                if (!job.each_once() || job.highest_slot >= max_threads) narrow_ok = false;
                ++narrow_jobs;
            } while (!wide_done.load());
        });
    std::atomic<unsigned> running{0}, most{0};
    counted_job wide(1000);
    auto work = [&](unsigned slot) {
        seen(slot);
        const unsigned now = ++running;
        for (unsigned m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((most.load() < cpus || narrow_jobs.load() < 6) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        wide(slot);
    };
    run_shared(cpus, work);
    wide_done = true;
    for (std::thread& t : narrow) t.join();
    EXPECT_TRUE(wide.each_once());
    EXPECT_LT(wide.highest_slot.load(), cpus);
    EXPECT_TRUE(narrow_ok);
    EXPECT_GT(narrow_jobs.load(), 0u);
    EXPECT_LE(pool_threads.size(), cpus - 1u);
    EXPECT_EQ(most.load(), cpus) << "the wide job never ran on a thread per processor";
}

TEST(pool_test, pool_threads_keep_to_the_callers_processors) {
    cpu_set_t saved, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "one processor: nothing to keep to";
    CPU_ZERO(&one);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    // The pool's threads are started on every processor first.
    counted_job warm(64);
    run_shared(max_threads, warm);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::atomic<bool> kept{true};
    std::atomic<std::size_t> next{0};
    auto work = [&](unsigned) {
        for (; next.fetch_add(1) < 64;) {
            cpu_set_t mine;
            if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || !CPU_EQUAL(&mine, &one)) kept = false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    run_shared(max_threads, work);
    ::sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_TRUE(kept);
}

#if defined(__SANITIZE_THREAD__)
#define MARLOX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MARLOX_THREAD_SANITIZER 1
#endif
#endif

TEST(pool_test, a_child_of_fork_runs_its_jobs) {
#ifdef MARLOX_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded fork that starts a thread";
#endif
    counted_job warm(64);
    run_shared(max_threads, warm);  // the pool's threads exist before the fork
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);  // a child that hangs ends
        counted_job job(1000);
        run_shared(max_threads, job);
        counted_job again(1000);
        run_shared(max_threads, again);
        ::_exit(job.each_once() && again.each_once() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The flags of the mapping that holds `p`, from /proc/self/smaps.
std::string mapping_flags(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            inside = lo <= at && at < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

TEST(pool_test, a_big_block_asks_for_no_huge_pages) {
    // Huge pages asked for with madvise are found whole at the first touch,
    // compacting memory if need be, and where a virtual machine hands free
    // memory back to its host they are faulted in from the host anew: loads
    // of a few milliseconds took a few hundred at random.
    if (marlox_detail::address_sanitizer) GTEST_SKIP() << "sanitized blocks come from malloc";
    const std::size_t bytes = std::size_t{64} << 20;
    void* p = marlox_detail::big_alloc(bytes);
    const std::string flags = mapping_flags(p);
    marlox_detail::big_free(p, bytes);
    ASSERT_FALSE(flags.empty()) << "the block's mapping is not in /proc/self/smaps";
    EXPECT_EQ((" " + flags + " ").find(" hg "), std::string::npos) << flags;
}

bool has_flag(const std::string& flags, const char* flag) {
    return (" " + flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
}

// Whether every page of [p, p + bytes) is resident.
bool resident(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((bytes + page - 1) / page);
    if (::mincore(const_cast<void*>(p), bytes, in.data()) != 0) return false;
    return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

TEST(pool_test, a_fresh_block_takes_huge_pages_only_while_they_come_quickly) {
    // Where huge pages come slowly (faulted in from a virtual machine's
    // host), the rest of a part takes default pages, and the next blocks do
    // without trying, ever longer while they keep coming slowly.
    using marlox_detail::page_plan;
    using namespace std::chrono_literals;
    if (marlox_detail::address_sanitizer) GTEST_SKIP() << "sanitized blocks come from malloc";
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no huge pages here";
    const std::size_t bytes = marlox_detail::fill_piece_bytes;
    struct block {
        explicit block(std::size_t n) : bytes(n), p(static_cast<unsigned char*>(marlox_detail::big_alloc(n))) {}
        ~block() { marlox_detail::big_free(p, bytes); }
        std::size_t bytes;
        unsigned char* p;
    };
    const auto plan = [&](std::chrono::nanoseconds slow) { return marlox_detail::plan_pages(block(bytes).p, bytes, slow); };

    {  // quick: huge pages throughout, every page taken
        const block b(bytes);
        ASSERT_EQ(marlox_detail::plan_pages(b.p, bytes, 1s), page_plan::huge_pages);
        marlox_detail::take_pages(b.p, bytes, page_plan::huge_pages, 1s);
        EXPECT_TRUE(resident(b.p, bytes));
        EXPECT_TRUE(has_flag(mapping_flags(b.p + bytes - 1), "hg")) << mapping_flags(b.p + bytes - 1);
    }
    {  // a slow huge page in a part: default pages after it
        const block b(bytes);
        ASSERT_EQ(marlox_detail::plan_pages(b.p, bytes, 1s), page_plan::huge_pages);
        marlox_detail::take_pages(b.p, bytes, page_plan::huge_pages, 0ns);
        EXPECT_TRUE(resident(b.p, bytes));
        EXPECT_TRUE(has_flag(mapping_flags(b.p + bytes - 1), "nh")) << mapping_flags(b.p + bytes - 1);
    }
    // That slow page leaves the next block without trying; a slow try then
    // the next two, and a quick one ends the wait.
    const page_plan d = page_plan::default_pages, h = page_plan::huge_pages;
    EXPECT_EQ(plan(1s), d);
    EXPECT_EQ(plan(0ns), d);  // tried: slow
    EXPECT_EQ(plan(1s), d);
    EXPECT_EQ(plan(1s), d);
    EXPECT_EQ(plan(1s), h);  // tried: quick
    EXPECT_EQ(plan(0ns), d);
    EXPECT_EQ(plan(1s), d);
    EXPECT_EQ(plan(1s), h);
    {  // default pages: said outright, every page taken
        const block b(bytes);
        ASSERT_EQ(marlox_detail::plan_pages(b.p, bytes, 0ns), page_plan::default_pages);
        marlox_detail::take_pages(b.p, bytes, page_plan::default_pages);
        EXPECT_TRUE(resident(b.p, bytes));
        EXPECT_TRUE(has_flag(mapping_flags(b.p), "nh")) << mapping_flags(b.p);
    }
    {  // default pages asked for: no huge page tried
        const block b(bytes);
        ASSERT_EQ(marlox_detail::plan_default_pages(b.p, bytes), page_plan::default_pages);
        EXPECT_TRUE(has_flag(mapping_flags(b.p), "nh")) << mapping_flags(b.p);
    }
    EXPECT_EQ(marlox_detail::plan_pages(nullptr, marlox_detail::fill_piece_bytes - 1), page_plan::none);
}

}  // namespace
