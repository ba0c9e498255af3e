#pragma once
// Keeps fork() from copying a batch in the middle of a call made by another thread.

#include <algorithm>
#include <mutex>
#include <vector>

namespace vyx::python {

// The mutexes of every live batch. fork() takes them all first (and the registry's), so
// that it waits for the calls in flight in other threads: the child finds every batch
// between two calls, whole and unlocked, as the parent does after them.
struct ForkGate {
    std::mutex mutex;
    std::vector<std::mutex*> batches;

    static ForkGate& get() {
        static ForkGate* gate = new ForkGate();  // never destroyed: a fork may come late
        return *gate;
    }
    void add(std::mutex* m) {
        std::lock_guard<std::mutex> lock(mutex);
        batches.push_back(m);
    }
    void remove(std::mutex* m) {
        std::lock_guard<std::mutex> lock(mutex);
        batches.erase(std::find(batches.begin(), batches.end(), m));
    }
    // pthread_atfork's handlers. The forking thread holds the GIL and no batch's mutex (a
    // call holding one runs no Python), and a thread holding one finishes its call without
    // the GIL, so the wait ends.
    static void beforeFork() {
        ForkGate& gate = get();
        gate.mutex.lock();
        for (std::mutex* m : gate.batches) m->lock();
    }
    static void afterFork() {  // in the parent, and in the child on its only thread
        ForkGate& gate = get();
        for (std::mutex* m : gate.batches) m->unlock();
        gate.mutex.unlock();
    }
};
}  // namespace vyx::python
