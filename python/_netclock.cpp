// SPDX-License-Identifier: MIT
// The Python extension netclock._netclock: the shared clock, its settings, the wait
// and the main loop, over the C++ API. Blocking calls release the GIL; callbacks from
// the library take it. The netclock package wraps it (see __init__.py).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "netclock/clock.h"
#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"

namespace py = pybind11;

namespace {

// Exposes one process-wide clock to Python as module functions, read-only state objects and an
// observer type. Time reads, settings and state go through thin wrappers that convert values and
// turn refusals into Python exceptions, while the helpers above the bindings do the conversions
// both directions share. Waiting and loop calls give up the GIL while the library works, and an
// observer's callback takes it back on the thread that runs the main loop. Module initialisation
// registers the state types first, then the functions, the settings and the observer, because
// later signatures name the earlier types.
QNNetworkClock& sharedClock() {
  return *QNNetworkClock::sharedNetworkClock();
}

// Nanoseconds since 1970 by network time, as an integer, so that nothing of the
// clock's resolution is lost on the way to a datetime.
std::int64_t networkTimeNs() {
  // A 64-bit count of nanoseconds reaches past the year 2200, while a double near 1.7e9 seconds
  // can only step by about 240 ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             sharedClock().networkTime().time_since_epoch())
      .count();
}

// A time point of the system clock as an aware datetime in UTC, to the microsecond.
py::object utcDatetime(std::chrono::system_clock::time_point at) {
  // After the first call the import is a look-up among the loaded modules. Like everything that
  // touches py::object, it needs the GIL.
  const auto datetime = py::module_::import("datetime");
  // The cast truncates toward zero: 1.9999999 s becomes 1999999 microseconds, not 2000000.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const py::object utc = datetime.attr("timezone").attr("utc");
  const py::object epoch = datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = utc);
  // Adding an integer timedelta to the epoch keeps each microsecond exact and also works for times
  // before 1970; a float timestamp in between could round the last digit.
  return epoch + datetime.attr("timedelta")(py::arg("microseconds") = micros);
}

// time() is the hot call: a plain METH_NOARGS function, without pybind11's argument
// dispatch in front of it.
PyObject* networkTimeSeconds(PyObject*, PyObject*) {
  // Both arguments go unused: the function is made without a self object, and METH_NOARGS passes
  // null for the second. No pybind11 layer surrounds this body, so a C++ exception raised by code
  // added here would not be translated into a Python one.
  const auto since = sharedClock().networkTime().time_since_epoch();
  // Returns a new reference that the interpreter takes over, or null with the Python error already
  // set when memory runs out.
  return PyFloat_FromDouble(std::chrono::duration<double>(since).count());
}

// The function object keeps a pointer to this definition instead of a copy, so it needs static
// storage and must not become a local of the module's initialisation.
PyMethodDef timeMethod = {"time", networkTimeSeconds, METH_NOARGS,
                          "time() -> float\n\nNetwork time in seconds since 1970-01-01 UTC, "
                          "like time.time(): local time minus offset()."};

// The words are part of the Python interface and are listed in the documentation of
// ClockState.source, so change them together.
std::string sourceName(netclock::OffsetSource source) {
  switch (source) {
    case netclock::OffsetSource::Network:
      return "network";
    case netclock::OffsetSource::Saved:
      return "saved";
    case netclock::OffsetSource::None:
      return "none";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can still warn when a new enumerator has no case.
  return "none";
}

// These words are likewise documented under ClockState.selection; a new state needs a case here
// and a line there.
std::string selectionName(netclock::SelectionState selection) {
  switch (selection) {
    case netclock::SelectionState::NoCandidates:
      return "no_candidates";
    case netclock::SelectionState::NoMajority:
      return "no_majority";
    case netclock::SelectionState::AwaitingOthers:
      return "awaiting_others";
    case netclock::SelectionState::Agreed:
      return "agreed";
  }
  return "no_candidates";
}

// None for an empty text.
py::object textOrNone(const std::string& text) {
  if (text.empty()) return py::none();
  return py::str(text);
}

// Uses Python's own formatting, so a float shows its shortest exact form (0.1, where
// std::to_string gives 0.100000) and a text gets its quotes and escapes. Needs the GIL.
std::string repr(const py::object& value) {
  return py::repr(value).cast<std::string>();
}

// With no time stored, an offset of 0.25 reads SavedOffset(offset=0.25, saved_at=None,
// authenticated=False, rate=0.0). The labels are the Python property names, not the C++ member
// names.
std::string savedOffsetRepr(const netclock::SavedOffset& s) {
  py::object savedAt = py::none();
  if (s.savedAt) savedAt = utcDatetime(*s.savedAt);
  return "SavedOffset(offset=" + repr(py::float_(s.offset)) + ", saved_at=" + repr(savedAt) +
         ", authenticated=" + (s.authenticated ? "True" : "False") +
         ", rate=" + repr(py::float_(s.rate)) + ")";
}

py::object errorBound(const netclock::ClockState& s) {
  // NaN stands for "no bound" in the C++ state. Passed on as a float it would make a test such as
  // bound < 0.1 quietly False; None makes the same test raise TypeError.
  if (std::isnan(s.errorBound)) return py::none();
  return py::float_(s.errorBound);
}

std::string clockStateRepr(const netclock::ClockState& s) {
  // The source and selection names are fixed words, so plain quotes around them are enough. The
  // failure and set-aside texts can hold quotes or backslashes and therefore go through repr().
  return "ClockState(offset=" + repr(py::float_(s.offset)) + ", source='" + sourceName(s.source) +
         "', trusted=" + std::to_string(s.trusted) +
         ", synchronized=" + (s.synchronized ? "True" : "False") +
         ", error_bound=" + repr(errorBound(s)) +
         ", saved=" + (s.saved ? savedOffsetRepr(*s.saved) : std::string("None")) +
         ", awaiting_main_loop=" + (s.awaitingMainLoop ? "True" : "False") +
         ", selection='" + selectionName(s.selection) + "', candidates=" +
         std::to_string(s.candidates) + ", holdover=" + (s.holdover ? "True" : "False") +
         ", save_failure=" + repr(textOrNone(s.saveFailure)) +
         ", defaults_set_aside=" + repr(textOrNone(s.defaultsSetAside)) + ")";
}

// A text for the library: str or os.PathLike, without NUL (C strings end there). None
// gives the empty text, which restores a setting's default.
std::string settingText(const py::object& value, const char* what) {
  if (value.is_none()) return {};
  // os.fspath() hands str and bytes back unchanged, asks a PathLike for its path, and raises
  // TypeError for anything else, such as an int.
  const py::object text = py::module_::import("os").attr("fspath")(value);
  // Still needed after fspath(), which lets bytes through and accepts a PathLike whose path is
  // bytes.
  if (!py::isinstance<py::str>(text)) throw py::type_error(std::string(what) + " must be a str");
  auto result = text.cast<std::string>();
  // The std::string keeps an embedded NUL, but a reader of its c_str() stops there: "a\0b" would
  // silently become "a".
  if (result.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " holds a NUL character");
  }
  return result;
}

std::vector<std::string> settingTexts(const py::iterable& values, const char* what) {
  // A str is itself iterable, so without this test "abc" would be taken as the three entries "a",
  // "b" and "c".
  if (py::isinstance<py::str>(values)) {
    throw py::type_error(std::string(what) + " must be a list of str, not a str");
  }
  // Every item is converted before the caller reaches a setter, so a wrong type halfway through
  // the list raises while the setting is still untouched.
  std::vector<std::string> texts;
  for (const py::handle value : values) {
    // Iteration yields a handle that owns no reference; borrowing adds one for the object passed
    // on. A None item becomes an empty text and is left to the setter to judge.
    texts.push_back(settingText(py::reinterpret_borrow<py::object>(value), what));
  }
  return texts;
}

// Hands a list of texts to a C setter that refuses it whole or takes it whole.
template <typename Setter>
bool setList(Setter setter, const std::vector<std::string>& texts) {
  // The pointers refer into the strings of texts, so they hold only while texts is alive and
  // unchanged, which covers the setter's call. An empty list passes a count of 0, and the array
  // pointer may then be null.
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  for (const auto& text : texts) pointers.push_back(text.c_str());
  return setter(pointers.data(), pointers.size()) == NETCLOCK_OK;
}

// The library's wait in slices, so that a signal (Ctrl-C) reaches Python within one
// slice: between them the GIL is taken and the signal handlers run. A slice that ends
// before its time ended on a reason that no more waiting changes.
py::tuple waitForSync(double timeout) {
  using namespace std::chrono;
  // NaN would pass through std::clamp unchanged, and left <= slice would never be true, so the
  // timeout could no longer end the loop.
  if (std::isnan(timeout)) throw py::value_error("the timeout is NaN");
  constexpr double kSliceSeconds = 0.05;
  // Measured on the steady clock, so setting the wall clock during the wait neither shortens nor
  // extends it.
  const auto started = steady_clock::now();
  netclock::SyncResult result;
  for (;;) {
    const double left = timeout - duration<double>(steady_clock::now() - started).count();
    // A timeout of 0.12 gives slices of about 0.05, 0.05 and 0.02. A zero or negative timeout
    // gives one slice of 0, a single look at the state. An infinite one keeps getting full slices
    // and ends only by a result or a signal.
    const double slice = std::clamp(left, 0.0, kSliceSeconds);
    const auto sliceStarted = steady_clock::now();
    {
      // Other Python threads, and sync callbacks on the main loop's thread, can run during the
      // slice. The inner block ends the release before any Python call below.
      py::gil_scoped_release released;
      result = sharedClock().waitForSync(duration<double>(slice));
    }
    // Compares with this slice's own start, not the start of the whole wait: returning after 0.01
    // s of a 0.05 s slice counts as early.
    const bool endedEarly =
        steady_clock::now() - sliceStarted < duration_cast<nanoseconds>(duration<double>(slice));
    // The last condition holds once the remaining time fitted into the slice just spent. All three
    // exits come before the signal check, so a result already obtained is returned rather than
    // replaced by an exception.
    if (result.status == netclock::SyncStatus::Synchronized || endedEarly || left <= slice) break;
    // A handler that raises, as the default one for Ctrl-C does with KeyboardInterrupt, leaves the
    // Python error set, and the throw carries it to the caller. Python runs signal handlers on its
    // main thread only; on another thread this finds nothing to do.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  // The status crosses as a plain int because SyncStatus has no Python type here; status_text()
  // accepts the same number. The state becomes a ClockState, which must already be registered.
  return py::make_tuple(static_cast<int>(result.status), result.detail, result.state);
}

// A sync observer that calls the Python callable that target() returns (a weak
// reference), unless it returns None. The library calls it on its main loop thread,
// which takes the GIL for it. What the callable raises is reported as unraisable:
// nothing may be thrown back into the library. The netclock.Subscription that owns it
// is a Python object, so the garbage collector sees a callback that refers back to it.
class SyncObserver {
 public:
  explicit SyncObserver(py::object target)
      : target_(std::make_shared<py::object>(std::move(target))) {
    // The library's copy of the callback holds only a weak pointer, so it can be destroyed on a
    // thread without the GIL. A strong one could drop the last reference to a Python object there.
    std::weak_ptr<py::object> weak = target_;
    subscription_ = sharedClock().addSyncObserver([weak](const netclock::ClockState& state) {
      // Comes before taking the GIL, which cannot be acquired once the interpreter has been
      // finalised.
      if (!Py_IsInitialized()) return;
      py::gil_scoped_acquire gil;
      // Declared after gil and therefore destroyed before it: if cancel() drops the other
      // reference meanwhile, the Python object is still released under the GIL.
      const auto held = weak.lock();
      if (!held) return;
      try {
        // Two calls: the first asks the target for the callable, the second runs it. The strong
        // reference in callback keeps the callable alive until it returns, and pybind11 hands it a
        // copy of the state that it may keep.
        const py::object callback = (*held)();
        if (!callback.is_none()) callback(state);
      } catch (py::error_already_set& error) {
        error.discard_as_unraisable("netclock sync callback");
      }
    });
  }
  // Runs when Python frees the object, with the GIL held. After an explicit cancel() this is a
  // second call, so cancel() has to remain harmless when repeated.
  ~SyncObserver() { cancel(); }
  SyncObserver(const SyncObserver&) = delete;
  SyncObserver& operator=(const SyncObserver&) = delete;

  void cancel() {
    {
      // A callback on the loop's thread may be waiting for the GIL at this moment; keeping it
      // while cancelling could leave both threads waiting for each other.
      py::gil_scoped_release released;
      subscription_.cancel();
    }
    // Done after the block, with the GIL back, because this may free the Python object. Coming
    // after the cancellation, it also turns any late callback into a no-op, since its weak pointer
    // no longer locks.
    target_.reset();
  }

 private:
  // The only lasting strong reference; a running callback holds a second one for its duration.
  std::shared_ptr<py::object> target_;
  netclock::Subscription subscription_;
};

// Neither state type gets a constructor, so Python code receives these objects from the library
// but cannot make them, and their properties have no setters.
void defineStates(py::module_& m) {
  py::class_<netclock::SavedOffset>(m, "SavedOffset",
                                    "The offset saved by a synchronisation (see ClockState.saved).")
      .def_readonly("offset", &netclock::SavedOffset::offset,
                    "float: local clock minus network time, in seconds (positive: the local "
                    "clock was ahead).")
      .def_property_readonly(
          "saved_at",
          [](const netclock::SavedOffset& s) -> py::object {
            if (!s.savedAt) return py::none();
            return utcDatetime(*s.savedAt);
          },
          "datetime | None: when it was saved, by the local clock, as an aware UTC datetime; "
          "None when it was stored without its time.")
      .def_readonly("authenticated", &netclock::SavedOffset::authenticated,
                    "bool: it came from an NTS-authenticated association.")
      .def_readonly("rate", &netclock::SavedOffset::rate,
                    "float: how fast the offset grew when it was saved, in seconds per "
                    "second; 0.0 when the clock knew no rate.")
      .def("__repr__", &savedOffsetRepr);

  // Follows SavedOffset so that the signature of the saved property shows the Python type name;
  // pybind11 writes signatures at definition. The optional behind it becomes None or an object
  // through pybind11/stl.h.
  py::class_<netclock::ClockState>(m, "ClockState",
                                   "One consistent view of the clock (see netclock.state()).")
      .def_readonly("offset", &netclock::ClockState::offset,
                    "float: local clock minus network time, in seconds (positive: the local "
                    "clock is ahead); network time is time.time() minus it.")
      .def_property_readonly(
          "source", [](const netclock::ClockState& s) { return sourceName(s.source); },
          "str: where the offset comes from: 'network' (trusted servers now), 'saved' (an "
          "earlier synchronisation) or 'none' (network time is the local time).")
      .def_readonly("trusted", &netclock::ClockState::trusted,
                    "int: associations that entered the offset (0 to 8).")
      .def_readonly("synchronized", &netclock::ClockState::synchronized,
                    "bool: an agreeing report came since the last synchronize().")
      .def_readonly("awaiting_main_loop", &netclock::ClockState::awaitingMainLoop,
                    "bool: synchronize() was called and nothing has run the main loop since, "
                    "so nothing moves until something does.")
      .def_property_readonly("error_bound", &errorBound,
                             "float | None: a bound of the offset's error, in seconds (half "
                             "the round trip plus the root distance, the largest among the "
                             "associations in the offset); None unless source is 'network'.")
      .def_readonly("saved", &netclock::ClockState::saved,
                    "SavedOffset | None: the saved offset, whether or not it answers now; "
                    "None when nothing is saved.")
      .def_property_readonly(
          "selection", [](const netclock::ClockState& s) { return selectionName(s.selection); },
          "str: what the selection made of its candidates at the last report: "
          "'no_candidates' (none trusted and heard), 'no_majority' (no offset within the "
          "error bounds of more than half), 'awaiting_others' (one candidate alone while "
          "others may answer) or 'agreed' (a majority sets network time).")
      .def_readonly("candidates", &netclock::ClockState::candidates,
                    "int: associations the selection weighed (0 to 8).")
      .def_readonly("holdover", &netclock::ClockState::holdover,
                    "bool: the source is 'network' but no majority agrees now: the last "
                    "agreed model answers, carried forward while its error bound grows.")
      .def_property_readonly(
          "save_failure",
          [](const netclock::ClockState& s) { return textOrNone(s.saveFailure); },
          "str | None: why the last save of the offset in this process failed, naming the "
          "defaults file and the reason; None when it succeeded or nothing was saved yet.")
      .def_property_readonly(
          "defaults_set_aside",
          [](const netclock::ClockState& s) { return textOrNone(s.defaultsSetAside); },
          "str | None: where the defaults file went when this process found it damaged "
          "and replaced it; None when it was sound.")
      .def("__repr__", &clockStateRepr);
}

// Setters that take texts check and convert them before calling the library, so a TypeError or a
// NUL leaves the old value in force. Getters are bound directly.
void defineSettings(py::module_& m) {
  m.def(
      "set_application_identifier",
      [](const py::object& identifier) {
        netclock::setApplicationIdentifier(settingText(identifier, "the identifier"));
      },
      py::arg("identifier"),
      "Names the application's defaults file (where the offset is saved) and its share/ "
      "directory; set it before the first call that reads the clock. None or '' restores "
      "the default, the program's name (python3 for every script).");
  m.def("application_identifier", &netclock::applicationIdentifier,
        "The application identifier in force (see set_application_identifier).");
  m.def(
      "set_hosts_file",
      [](const py::object& path) { netclock::setHostsFilePath(settingText(path, "the path")); },
      py::arg("path"),
      "Reads the server list (one name per line) from path (str or os.PathLike) in place "
      "of the application's ntp.hosts, from the next synchronize(). None or '' restores "
      "the default.");
  m.def("hosts_file", &netclock::hostsFilePath,
        "The server list file set with set_hosts_file; '' for the default.");
  m.def(
      "set_servers",
      [](const py::iterable& servers) {
        // A wrong type raises TypeError inside settingTexts(); a well-typed entry that the library
        // refuses comes back as false and becomes the ValueError below.
        if (!setList(netclock_set_servers, settingTexts(servers, "a server"))) {
          throw py::value_error(
              "a server can name no server: each is a host name, a numeric address or "
              "nts:NAME[:PORT], without white space, brackets, a control character or a port "
              "after a plain name");
        }
      },
      py::arg("servers"),
      "Asks these servers (a list of str, each as a line of ntp.hosts reads: a host name, a "
      "numeric address or 'nts:NAME[:PORT]') in place of the server list file and the "
      "built-in pool names, from the next synchronize(). [] restores the server list file. "
      "Raises ValueError, and changes nothing, when one can name no server.");
  m.def("servers", &netclock::serverNames,
        "The servers set with set_servers; [] when the server list file is used.");
  m.def(
      "set_nts_servers",
      [](const py::iterable& servers) {
        if (!setList(netclock_set_nts_servers, settingTexts(servers, "an NTS server"))) {
          throw py::value_error("an NTS server is not NAME, NAME:PORT or [ADDRESS]:PORT");
        }
      },
      py::arg("servers"),
      "Adds NTS servers (a list of str: 'NAME', 'NAME:PORT' or '[ADDRESS]:PORT'; the key "
      "exchange port defaults to 4460), each one authenticated association, from the next "
      "synchronize(); while any is set the built-in pool names are not used. [] clears "
      "them. Raises ValueError, and changes nothing, when one does not parse.");
  m.def("nts_servers", &netclock::ntsServers, "The NTS servers set with set_nts_servers.");
  m.def(
      "set_nts_ca_file",
      [](const py::object& path) { netclock::setNtsCaFile(settingText(path, "the path")); },
      py::arg("path"),
      "Verifies NTS key exchange certificates against the PEM file at path instead of the "
      "system's trust store. None or '' restores the system's.");
  m.def("nts_ca_file", &netclock::ntsCaFile, "The file set with set_nts_ca_file; '' for none.");
  m.def("set_authenticated_only", &netclock::setAuthenticatedOnly, py::arg("enabled"),
        "With True only NTS-authenticated associations enter the offset and the saved offset; "
        "plain ones are still polled.");
  m.def("authenticated_only", &netclock::authenticatedOnly,
        "Whether authenticated-only mode is on.");
  m.def(
      "set_port",
      [](long port) {
        // The parameter is a long so that 70000 reaches this check and raises ValueError; a 16-bit
        // parameter would make pybind11 reject it with TypeError. The check must precede the cast,
        // which would turn 65536 into 0.
        if (port < 1 || port > 65535) throw py::value_error("the port must be 1 to 65535");
        netclock::setNtpPort(static_cast<std::uint16_t>(port));
      },
      py::arg("port"),
      "The UDP port NTP queries go to (123 by default); raises ValueError outside 1 to 65535.");
  m.def("port", &netclock::ntpPort, "The UDP port NTP queries go to.");
  m.def(
      "set_first_request_delay",
      [](double seconds) {
        // The range test is left to the C setter, whose status is the only sign of a refusal.
        if (netclock_set_first_request_delay(seconds) != NETCLOCK_OK) {
          throw py::value_error("the delay must be a finite number of seconds, 0 or more");
        }
      },
      py::arg("seconds"),
      "Seconds from synchronize() to each server's first request (2 by default), stretched "
      "like every poll by a random factor of 0.75 to 1.25; 0 asks at once, as a script that "
      "synchronises once and waits wants. Raises ValueError for a negative or non-finite "
      "value.");
  m.def("first_request_delay", &netclock::firstRequestDelay,
        "Seconds from synchronize() to each server's first request (see "
        "set_first_request_delay).");
}

}  // namespace

PYBIND11_MODULE(_netclock, m) {
  m.doc() = "The compiled part of netclock; use the netclock package.";
  // Comes before the functions that return a ClockState, so that their generated signatures can
  // name it.
  defineStates(m);
  m.def(
      "status_text",
      [](int status) {
        return netclock::syncStatusText(static_cast<netclock::SyncStatus>(status));
      },
      py::arg("status"), "The library's short text for a SyncStatus value.");

  // PyCFunction_New returns a new reference, which steal takes over; borrowing would add one that
  // is never given back.
  m.add_object("time", py::reinterpret_steal<py::object>(PyCFunction_New(&timeMethod, nullptr)));
  m.def("time_ns", &networkTimeNs,
        "Network time in integer nanoseconds since 1970-01-01 UTC, like time.time_ns().");
  m.def(
      "offset", [] { return sharedClock().networkOffset(); },
      "The network offset in seconds: local clock minus network time (positive: the local "
      "clock is ahead). Falls back to the saved offset, then 0.");
  m.def(
      "state", [] { return sharedClock().state(); },
      "The clock's ClockState: offset, source, error bound and saved offset from one look.");
  m.def(
      "synchronize", [] { sharedClock().synchronize(); },
      "Resets the clock and starts asking its servers; returns at once. The first requests "
      "leave first_request_delay() seconds later, on the main loop (see wait_for_sync).");
  // The guard releases the GIL for the whole body, which is allowed because the lambda touches no
  // Python object.
  m.def(
      "reset", [] { sharedClock().reset(); }, py::call_guard<py::gil_scoped_release>(),
      "Stops every association and empties the pool; the saved offset answers again.");
  // Has no call guard, unlike its blocking neighbours: the function raises Python errors, checks
  // signals and builds a tuple, so it releases the GIL itself around each slice.
  m.def("wait_for_sync", &waitForSync, py::arg("timeout"),
        "The library's wait: (status, detail, state); use netclock.wait_for_sync.");
  defineSettings(m);

  m.def("fd", &netclock::MainLoop::fd,
        "A descriptor of the main loop that turns readable when work is ready; -1 for none.");
  // Sync callbacks run inside this call and take the GIL for themselves. The count is converted to
  // a Python int after the guard has ended.
  m.def("dispatch", &netclock::MainLoop::dispatch, py::call_guard<py::gil_scoped_release>(),
        "Runs the main loop's ready work without waiting; returns how many timers and tasks "
        "ran. Call it on one thread when fd() is readable.");
  // count() gives Python a bare integer instead of a chrono duration.
  m.def(
      "timeout", [] { return netclock::MainLoop::timeout().count(); },
      "Milliseconds until the main loop's next timer; 0 when work is ready, -1 when none is "
      "pending.");
  m.def("start_thread", &netclock::MainLoop::startThread,
        "Runs the main loop on a thread of the library; False when it already runs.");
  // The thread being waited for may be in a sync callback that needs the GIL; holding it here
  // would keep that thread from ever ending.
  m.def("stop_thread", &netclock::MainLoop::stopThread, py::call_guard<py::gil_scoped_release>(),
        "Stops the library's thread and waits for it to end.");

  // The Python object owns the C++ observer, so dropping its last reference cancels the
  // subscription. The target must be callable without arguments and return the callback or None,
  // as a weakref.ref or weakref.WeakMethod does.
  py::class_<SyncObserver>(m, "SyncObserver")
      .def(py::init<py::object>(), py::arg("target"))
      .def("cancel", &SyncObserver::cancel);
}
