// Why one send_sms call found no device, port by port. Each port passed over gets one
// note, "<port>: <step>: <exception class name>: <str(exception)>" (the step that failed:
// opening the port, connecting, ...), in the order the ports were
// tried; celltext's own serial_ports(), when send_sms calls it, adds a note for every
// candidate that did not open (which never reaches send_sms otherwise), and a search that
// yields no port at all gets a note saying what was searched. The "Gsm Device Not Found"
// exception carries them as its notes.
//
// What a note says is read as its port fails (the port's and the exception's str, the
// class's name), and kept as plain strings: nothing keeps a failed port's exception,
// traceback or modem alive. The texts are joined into notes only when the search ends
// without a device (a built-in class's name, which cannot change, is read then too). A
// note that cannot be made (an Exception, such as MemoryError, while formatting it) is
// left out; the search and its exception go on as without notes.
#pragma once

#include "celltext/core/interned.hpp"
#include "celltext/core/owned_ref.hpp"

namespace celltext {

// The step that a note names when a port failed to open, in the search or in a send.
extern interned step_opening;

class port_notes {
  public:
    port_notes() noexcept = default;
    port_notes(const port_notes&) = delete;
    port_notes& operator=(const port_notes&) = delete;

    // A port taken from the list, to be tried.
    void count_port() noexcept { ++ports_; }
    // `port` was passed over because `step` (what was being done: "connecting", say) raised
    // `exception`. 0, or -1 with the exception set when making the note raised something
    // that is not an Exception (KeyboardInterrupt).
    int add_failure(borrowed_ref port, borrowed_ref step, borrowed_ref exception) noexcept;
    // The modem found on `port` tests false. Same results.
    int add_false_modem(borrowed_ref port) noexcept;
    // `port` was passed over at `step` for `reason` (a str; empty with the exception set
    // when it could not be made). Same results.
    int add_passed_over(borrowed_ref port, borrowed_ref step, owned_ref reason) noexcept;
    // Gives the notes to `exception`, the one that says no device was found, with the note
    // on the search when no port was tried. Never fails: whatever goes wrong is dropped,
    // and the exception is raised all the same.
    void attach(borrowed_ref exception) noexcept;

    // While one is alive, celltext's serial_ports() called on this thread adds its notes
    // to `notes` (under greenlets: called on this thread by the greenlet that made the
    // listing). Nested listings (a serial_ports that sends again) each collect their own;
    // the one before collects again when a listing ends. Listings of a thread's greenlets
    // may end in any order.
    class listing {
      public:
        explicit listing(port_notes& notes) noexcept;
        listing(const listing&) = delete;
        listing& operator=(const listing&) = delete;
        ~listing();

      private:
        port_notes& notes_;
        owned_ref state_;  // what this listing collects into; empty if nothing
    };

    // For serial_ports(): true while a listing collects on this thread.
    static bool collecting() noexcept;
    // For serial_ports(): `port` did not open because of `exception`. As add_failure().
    static int probe_failed(borrowed_ref port, borrowed_ref exception) noexcept;
    // For serial_ports(): what it searched (a pattern or a range of names) and how many
    // candidates it probed. Dropped if it cannot be recorded.
    static void searched(borrowed_ref what, Py_ssize_t candidates) noexcept;

  private:
    // Appends `note` after the failures' notes: 0, or -1 as add_failure().
    int add(owned_ref note) noexcept;
    int add_joined(owned_ref note) noexcept;
    // Makes the notes of the failures added so far, in order: 0, or -1 as add_failure().
    int join_failures() noexcept;

    owned_ref notes_;     // list of str, made with the first note
    owned_ref failures_;  // list of failure_parts() tuples, not yet joined into notes
    owned_ref searched_;  // str: what celltext's serial_ports() searched, if it ran
    Py_ssize_t probed_ = 0;  // and how many candidates it probed
    Py_ssize_t ports_ = 0;
};

}  // namespace celltext
