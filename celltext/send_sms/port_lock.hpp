// Sends through one port from several threads of the process take turns: each port has
// a lock, held from making the port's modem until that modem is closed or let go, so that
// the modem commands of two sends never interleave on one port. Sends through different
// ports never wait for each other, and other processes are not affected.
//
// The lock is reentrant, as a _thread.RLock is: a send that the driver starts again on the
// same thread (from inside connect, say) goes through, and a thread waiting for a port
// waits with the interpreter lock released and runs signal handlers, so Ctrl-C reaches it
// at once. It is the interpreter's plain thread lock with its owner kept beside it, which
// a send takes and lets go without a call through Python's method machinery.
//
// Under greenlets the owner is the thread with the greenlet running on it, so greenlets of
// one thread take turns as threads do. A greenlet waits for a port by sleeping in gevent's
// hub, so that the others, the holder among them, run meanwhile; without a hub, waiting for
// another greenlet of the same thread could never end, and is refused. A greenlet freed
// while holding a port lets it go. greenlet is looked up only once the program has
// imported it: threads alone pay one look into sys.modules.
//
// Locks live in a table private to the process (not reachable from Python), keyed by the
// port's text for a str (its subclasses included) and by the port itself otherwise. A
// port's entry goes when no thread holds or waits for its lock, so the table keeps no
// port alive. A child process made by fork starts with an empty table, since the threads
// that held locks in the parent do not exist in it.
#pragma once

#include "celltext/core/greenlets.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext {

struct port_lock_entry;

class port_lock {
  public:
    port_lock() noexcept = default;
    port_lock(const port_lock&) = delete;
    port_lock& operator=(const port_lock&) = delete;
    ~port_lock() { release(); }

    // Waits until this thread (and greenlet) holds the lock of `port`. A port that cannot
    // be hashed is sent through without a lock. 0, or -1 with the exception set
    // (KeyboardInterrupt while waiting, GreenletExit or another exception raised in the
    // hub while a greenlet waits, RuntimeError for a wait that could never end, or one
    // that the port's __hash__ or __eq__ raised that is not an Exception).
    // `caller` is the running greenlet of the native call that sends.
    int acquire(borrowed_ref port, greenlets::of_this_call& caller) noexcept;
    // Lets the lock go, if one is held; an exception that is pending stays so.
    void release() noexcept;
    // Takes over the lock that `other` holds (releasing this one's first).
    void take(port_lock& other) noexcept;

  private:
    // Gives up the entry (the lock is not held any more); run with no exception pending.
    void forget() noexcept;

    owned_ref key_;
    owned_ref entry_;  // the table's entry for the key; set while waiting or holding
    port_lock_entry* own_ = nullptr;  // what entry_ holds
    unsigned long generation_ = 0;     // of the table the entry was found or put in
    bool str_key_ = false;             // key_ is a str
    bool held_ = false;
};

}  // namespace celltext
