// SPDX-License-Identifier: MIT
// The Python extension netclock._netclock: the shared clock, its settings, the wait
// and the main loop, over the C++ API. Blocking calls release the GIL; callbacks from
// the library take it.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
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

QNNetworkClock& sharedClock() {
  return *QNNetworkClock::sharedNetworkClock();
}

// Nanoseconds since 1970 by network time, as an integer, so that nothing of the
// clock's resolution is lost on the way to a datetime.
std::int64_t networkTimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             sharedClock().networkTime().time_since_epoch())
      .count();
}

// A time point of the system clock as an aware datetime in UTC, to the microsecond.
py::object utcDatetime(std::chrono::system_clock::time_point at) {
  const auto datetime = py::module_::import("datetime");
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  const py::object utc = datetime.attr("timezone").attr("utc");
  const py::object epoch = datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = utc);
  return epoch + datetime.attr("timedelta")(py::arg("microseconds") = micros);
}

// time() is the hot call: a plain METH_NOARGS function, without pybind11's argument
// dispatch in front of it.
PyObject* networkTimeSeconds(PyObject*, PyObject*) {
  const auto since = sharedClock().networkTime().time_since_epoch();
  return PyFloat_FromDouble(std::chrono::duration<double>(since).count());
}

PyMethodDef timeMethod = {"time", networkTimeSeconds, METH_NOARGS,
                          "Network time in seconds since 1970, like time.time()."};

std::string sourceName(netclock::OffsetSource source) {
  switch (source) {
    case netclock::OffsetSource::Network: return "network";
    case netclock::OffsetSource::Saved: return "saved";
    case netclock::OffsetSource::None: return "none";
  }
  return "none";
}

// A sync observer whose callback is a Python callable; the library calls it on its
// main loop thread, which takes the GIL for it. What the callable raises is reported
// as unraisable: nothing may be thrown back into the library.
class SyncSubscription {
 public:
  explicit SyncSubscription(py::function callback)
      : callback_(std::make_shared<py::function>(std::move(callback))) {
    std::weak_ptr<py::function> weak = callback_;
    subscription_ = sharedClock().addSyncObserver([weak](const netclock::ClockState& state) {
      if (!Py_IsInitialized()) return;
      py::gil_scoped_acquire gil;
      const auto python = weak.lock();
      if (!python) return;
      try {
        (*python)(state);
      } catch (py::error_already_set& error) {
        error.discard_as_unraisable("netclock sync callback");
      }
    });
  }
  ~SyncSubscription() { cancel(); }

  void cancel() {
    {
      py::gil_scoped_release released;
      subscription_.cancel();
    }
    callback_.reset();
  }
  bool active() const { return static_cast<bool>(callback_); }

 private:
  std::shared_ptr<py::function> callback_;
  netclock::Subscription subscription_;
};

}  // namespace

PYBIND11_MODULE(_netclock, m) {
  m.doc() = "The compiled part of netclock; use the netclock package.";

  py::enum_<netclock::SyncStatus>(m, "SyncStatus")
      .value("SYNCHRONIZED", netclock::SyncStatus::Synchronized)
      .value("NOT_STARTED", netclock::SyncStatus::NotStarted)
      .value("NO_SERVERS", netclock::SyncStatus::NoServers)
      .value("NOTHING_RESOLVED", netclock::SyncStatus::NothingResolved)
      .value("TIMED_OUT", netclock::SyncStatus::TimedOut)
      .value("NO_REPLY", netclock::SyncStatus::NoReply)
      .value("KEY_EXCHANGE_FAILED", netclock::SyncStatus::KeyExchangeFailed)
      .value("NO_TRUSTED_SERVER", netclock::SyncStatus::NoTrustedServer);
  m.def("status_text", &netclock::syncStatusText);

  py::class_<netclock::SavedOffset>(m, "SavedOffset",
                                    "The saved offset, when it was saved and whether it was "
                                    "authenticated (see ClockState.saved).")
      .def_readonly("offset", &netclock::SavedOffset::offset)
      .def_property_readonly("saved_at",
                             [](const netclock::SavedOffset& s) -> py::object {
                               if (!s.savedAt) return py::none();
                               return utcDatetime(*s.savedAt);
                             })
      .def_readonly("authenticated", &netclock::SavedOffset::authenticated)
      .def("__repr__", [](const netclock::SavedOffset& s) {
        return "SavedOffset(offset=" + py::repr(py::float_(s.offset)).cast<std::string>() +
               ", authenticated=" + (s.authenticated ? "True" : "False") + ")";
      });

  py::class_<netclock::ClockState>(m, "ClockState",
                                   "One consistent view of the clock (see netclock.state()).")
      .def_readonly("offset", &netclock::ClockState::offset)
      .def_property_readonly("source",
                             [](const netclock::ClockState& s) { return sourceName(s.source); })
      .def_readonly("trusted", &netclock::ClockState::trusted)
      .def_readonly("synchronized", &netclock::ClockState::synchronized)
      .def_readonly("awaiting_main_loop", &netclock::ClockState::awaitingMainLoop)
      .def_property_readonly("error_bound",
                             [](const netclock::ClockState& s) -> std::optional<double> {
                               if (std::isnan(s.errorBound)) return std::nullopt;
                               return s.errorBound;
                             })
      .def_readonly("saved", &netclock::ClockState::saved)
      .def("__repr__", [](const netclock::ClockState& s) {
        return "ClockState(offset=" + py::repr(py::float_(s.offset)).cast<std::string>() +
               ", source='" + sourceName(s.source) + "', trusted=" + std::to_string(s.trusted) +
               ", synchronized=" + (s.synchronized ? "True" : "False") +
               ", awaiting_main_loop=" + (s.awaitingMainLoop ? "True" : "False") + ")";
      });

  m.add_object("time", py::reinterpret_steal<py::object>(PyCFunction_New(&timeMethod, nullptr)));
  m.def("time_ns", &networkTimeNs, "Network time in integer nanoseconds since 1970.");
  m.def("offset", [] { return sharedClock().networkOffset(); });
  m.def("state", [] { return sharedClock().state(); });
  m.def("synchronize", [] { sharedClock().synchronize(); });
  m.def("reset", [] { sharedClock().reset(); }, py::call_guard<py::gil_scoped_release>());
  // The wait runs without the GIL, so other Python threads go on meanwhile.
  m.def("wait_for_sync", [](double timeout) {
    netclock::SyncResult result;
    {
      py::gil_scoped_release released;
      result = sharedClock().waitForSync(std::chrono::duration<double>(timeout));
    }
    return py::make_tuple(result.status, result.detail, result.state);
  });

  m.def("set_hosts_file", &netclock::setHostsFilePath);
  m.def("hosts_file", &netclock::hostsFilePath);
  // Through the C API, whose check of each entry is the library's one.
  m.def("set_nts_servers", [](const std::vector<std::string>& servers) {
    std::vector<const char*> texts;
    texts.reserve(servers.size());
    for (const auto& server : servers) texts.push_back(server.c_str());
    if (netclock_set_nts_servers(texts.data(), texts.size()) == NETCLOCK_EINVAL) {
      throw py::value_error("an NTS server is not NAME, NAME:PORT or [IPV6]:PORT");
    }
  });
  m.def("nts_servers", &netclock::ntsServers);
  m.def("set_nts_ca_file", &netclock::setNtsCaFile);
  m.def("nts_ca_file", &netclock::ntsCaFile);
  m.def("set_authenticated_only", &netclock::setAuthenticatedOnly);
  m.def("authenticated_only", &netclock::authenticatedOnly);
  m.def("set_port", &netclock::setNtpPort);
  m.def("port", &netclock::ntpPort);

  m.def("fd", &netclock::MainLoop::fd);
  m.def("dispatch", &netclock::MainLoop::dispatch, py::call_guard<py::gil_scoped_release>());
  m.def("timeout", [] { return netclock::MainLoop::timeout().count(); });
  m.def("start_thread", &netclock::MainLoop::startThread);
  m.def("stop_thread", &netclock::MainLoop::stopThread, py::call_guard<py::gil_scoped_release>());

  py::class_<SyncSubscription>(m, "Subscription",
                               "A sync observer; cancel() or deleting it ends it.")
      .def(py::init<py::function>())
      .def("cancel", &SyncSubscription::cancel)
      .def_property_readonly("active", &SyncSubscription::active);
}
