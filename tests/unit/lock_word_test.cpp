#include "system/lock_word.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "system/threads.hpp"
#include "watchdog.hpp"

namespace kavro {
namespace {

TEST(LockWordTest, TakingWritesTheHolderAndReleasingClearsIt) {
    LockWord word;
    EXPECT_EQ(word.holder(), 0u);
    word.lock(5);
    EXPECT_EQ(word.holder(), 5u);
    EXPECT_FALSE(word.tryLock(7));
    EXPECT_EQ(word.holder(), 5u);
    word.unlock();
    EXPECT_EQ(word.holder(), 0u);
    EXPECT_TRUE(word.tryLock(7));
    EXPECT_EQ(word.holder(), 7u);
    word.unlock();
}

// A thread that waits marks the word, and the mark never hides whose it is:
// a fault report asks the word whether its own thread holds it.
TEST(LockWordTest, AWaiterLeavesTheHolderInTheWord) {
    LockWord word;
    word.lock(100);
    std::atomic<bool> waiting{false};
    std::uint32_t holderSeenByWaiter = 0;
    std::thread waiter([&] {
        waiting = true;
        word.lock(200);
        holderSeenByWaiter = word.holder();
        word.unlock();
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 50; ++i) {  // the waiter is on its way to sleep meanwhile
        EXPECT_EQ(word.holder(), 100u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    word.unlock();  // wakes the waiter
    waiter.join();
    EXPECT_EQ(holderSeenByWaiter, 200u);
    EXPECT_EQ(word.holder(), 0u);
}

// A thread that is to sleep on the word marks it first (a waiter that only
// spun would never be marked): the word, read whole (its one member), then
// holds the holder and the mark.
TEST(LockWordTest, AWaiterMarksTheWordBeforeItSleeps) {
    static_assert(std::is_standard_layout_v<LockWord> && sizeof(LockWord) == 4);
    const testing::Watchdog watchdog("a waiter's mark", std::chrono::seconds(10));
    LockWord word;
    word.lock(100);
    std::thread waiter([&] {
        word.lock(200);
        word.unlock();
    });
    const auto* whole = reinterpret_cast<const std::uint32_t*>(&word);
    while (__atomic_load_n(whole, __ATOMIC_RELAXED) != (100 | LockWord::kWaiters)) {
        std::this_thread::yield();
    }
    word.unlock();
    waiter.join();
    EXPECT_EQ(__atomic_load_n(whole, __ATOMIC_RELAXED), 0u);
}

// A marked waiter sleeps in the kernel until the release wakes it, rather
// than spinning: Linux shows its state as S (sleeping) meanwhile.
TEST(LockWordTest, AWaiterSleepsUntilTheRelease) {
    const testing::Watchdog watchdog("a waiter's sleep", std::chrono::seconds(10));
    LockWord word;
    word.lock(100);
    std::atomic<long> waiterId{0};
    std::thread waiter([&] {
        waiterId = syscall(SYS_gettid);
        word.lock(200);
        word.unlock();
    });
    while (waiterId == 0) {
        std::this_thread::yield();
    }
    const std::string statPath = "/proc/self/task/" + std::to_string(waiterId) + "/stat";
    const auto state = [&] {
        std::ifstream stat(statPath);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t end = text.rfind(')');  // after the name, which may hold spaces
        return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
    };
    while (state() != 'S') {
        std::this_thread::yield();
    }
    word.unlock();
    waiter.join();
}

TEST(LockWordTest, ThreadsTakeItInTurns) {
    LockWord word;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::uint64_t count = 0;
    std::atomic<int> wrongHolder{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            const std::uint32_t self = sys::currentThreadLockId();
            for (int i = 0; i < kRounds; ++i) {
                word.lock(self);
                if (word.holder() != self) {
                    ++wrongHolder;
                }
                ++count;  // not atomic: the lock alone keeps it right
                word.unlock();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(count, std::uint64_t{kThreads} * kRounds);
    EXPECT_EQ(wrongHolder, 0);
    EXPECT_EQ(word.holder(), 0u);
}

// Several threads asleep on the word when it is released: the one woken
// takes it marked as waited for, so that its own release wakes the next, and
// so on until every one has had it. A sleeper left unwoken hangs the join,
// which the watchdog ends.
TEST(LockWordTest, EverySleeperIsWokenInTurn) {
    const testing::Watchdog watchdog("a release with threads asleep on the lock",
                                     std::chrono::seconds(10));
    constexpr int kSleepers = 4;
    for (int round = 0; round < 10; ++round) {
        LockWord word;
        word.lock(sys::currentThreadLockId());
        std::atomic<int> arrived{0};
        int taken = 0;  // not atomic: the lock alone keeps it right
        std::vector<std::thread> threads;
        threads.reserve(kSleepers);
        for (int t = 0; t < kSleepers; ++t) {
            threads.emplace_back([&] {
                const std::uint32_t self = sys::currentThreadLockId();
                ++arrived;
                word.lock(self);
                ++taken;
                word.unlock();
            });
        }
        while (arrived < kSleepers) {
            std::this_thread::yield();
        }
        // Time for them to go to sleep on the word; the outcome is the same
        // for any that has not yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        word.unlock();
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(taken, kSleepers);
        EXPECT_EQ(word.holder(), 0u);
    }
}

TEST(LockWordTest, ThreadLockIdsAreNonzeroDistinctAndBelowTheMark) {
    const std::uint32_t mine = sys::currentThreadLockId();
    std::uint32_t other = 0;
    std::thread([&] { other = sys::currentThreadLockId(); }).join();
    for (const std::uint32_t id : {mine, other}) {
        EXPECT_NE(id, 0u);
        EXPECT_EQ(id & LockWord::kWaiters, 0u);
    }
    EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace kavro
