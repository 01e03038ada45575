# SPDX-License-Identifier: MIT
"""The netclock package: its calls, its errors, its types and documentation, the GIL,
Ctrl-C in a wait, the sync subscription and the garbage collector, and
synchronisation against real chronyd daemons (plain and NTS) on loopback."""

import ast
import datetime
import gc
import json
import math
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
import weakref

import pytest

import netclock


def test_a_clock_never_synchronised_answers_local_time():
    netclock.reset()
    state = netclock.state()
    assert not state.synchronized
    assert state.source in ("none", "saved")
    assert abs(netclock.time() - (time.time() - netclock.offset())) < 0.01
    now = netclock.now()
    assert now.tzinfo is datetime.timezone.utc
    assert abs(now.timestamp() - netclock.time()) < 0.01
    assert abs(netclock.time_ns() / 1e9 - netclock.time()) < 0.01


def test_a_state_not_from_the_network_has_no_error_bound():
    netclock.reset()
    state = netclock.state()
    assert state.source != "network" and state.error_bound is None
    saved = state.saved
    if saved is not None:
        assert isinstance(saved, netclock.SavedOffset)
        assert isinstance(saved.offset, float) and isinstance(saved.authenticated, bool)
        assert saved.saved_at is None or saved.saved_at.tzinfo is datetime.timezone.utc


@pytest.mark.parametrize("text, status", [
    (None, netclock.SyncStatus.NOT_STARTED),
    ("# only a comment\n", netclock.SyncStatus.NO_SERVERS),
    ("nowhere.invalid\n", netclock.SyncStatus.NOTHING_RESOLVED),
])
def test_a_wait_that_cannot_succeed_raises_at_once_with_the_reason(hosts_file, text, status):
    if text is not None:
        hosts_file(text)
        netclock.synchronize()
    started = time.monotonic()
    with pytest.raises(netclock.SyncError) as raised:
        netclock.wait_for_sync(30)
    assert raised.value.status is status
    assert isinstance(raised.value, netclock.Error)
    assert raised.value.state.synchronized is False
    assert raised.value.detail and raised.value.detail in str(raised.value)
    assert time.monotonic() - started < 10, "it did not wait for the time-out"


@pytest.mark.parametrize("servers", [["nts.test:99999"], ["[::1"], [""], ["host:0"]])
def test_nts_servers_that_do_not_parse_are_refused_and_change_nothing(servers):
    netclock.set_nts_servers(["nts.test"])
    with pytest.raises(ValueError):
        netclock.set_nts_servers(servers)
    assert netclock.nts_servers() == ["nts.test"]
    netclock.set_nts_servers([])


def test_sync_status_is_an_int_enum_with_the_c_values():
    assert issubclass(netclock.SyncStatus, __import__("enum").IntEnum)
    assert [(s.name, int(s)) for s in netclock.SyncStatus][:3] == [
        ("SYNCHRONIZED", 0), ("NOT_STARTED", 1), ("NO_SERVERS", 2)]
    assert netclock.SyncStatus(7) is netclock.SyncStatus.NO_TRUSTED_SERVER
    assert issubclass(netclock.SyncError, netclock.Error)


@pytest.mark.parametrize("setter, getter, value, read_back, default", [
    (netclock.set_port, netclock.port, 4123, 4123, 123),
    (netclock.set_authenticated_only, netclock.authenticated_only, True, True, False),
    (netclock.set_nts_ca_file, netclock.nts_ca_file, "/tmp/ca.pem", "/tmp/ca.pem", ""),
    (netclock.set_hosts_file, netclock.hosts_file, "/tmp/ntp.hosts", "/tmp/ntp.hosts", ""),
    (netclock.set_hosts_file, netclock.hosts_file, pathlib.Path("/tmp/h"), "/tmp/h", None),
    (netclock.set_servers, netclock.servers, ("a.example", "nts:b.example:4461"),
     ["a.example", "nts:b.example:4461"], []),
    (netclock.set_first_request_delay, netclock.first_request_delay, 0, 0.0, 2.0),
    (netclock.set_application_identifier, netclock.application_identifier, "org.test.app",
     "org.test.app", None),
])
def test_settings_read_back_what_was_set(setter, getter, value, read_back, default):
    before = getter()
    setter(value)
    try:
        assert getter() == read_back
    finally:
        setter(default)
    assert getter() == before, "the default is restored"


@pytest.mark.parametrize("setter, value", [
    (netclock.set_port, 0),
    (netclock.set_port, 70000),
    (netclock.set_port, -1),
    (netclock.set_first_request_delay, -1),
    (netclock.set_first_request_delay, math.nan),
    (netclock.set_first_request_delay, math.inf),
    (netclock.set_servers, ["127.0.0.1:123"]),
    (netclock.set_servers, ["[::1]"]),
    (netclock.set_servers, [""]),
    (netclock.set_servers, ["a\x00b"]),
    (netclock.set_nts_servers, ["a\x00b"]),
    (netclock.set_nts_servers, ["a\n"]),
    (netclock.set_hosts_file, "a\x00b"),
    (netclock.set_nts_ca_file, "a\x00b"),
    (netclock.set_application_identifier, "a\x00b"),
])
def test_settings_refuse_what_the_library_cannot_use(setter, value):
    getter = {netclock.set_port: netclock.port,
              netclock.set_first_request_delay: netclock.first_request_delay,
              netclock.set_servers: netclock.servers,
              netclock.set_nts_servers: netclock.nts_servers,
              netclock.set_hosts_file: netclock.hosts_file,
              netclock.set_nts_ca_file: netclock.nts_ca_file,
              netclock.set_application_identifier: netclock.application_identifier}[setter]
    before = getter()
    with pytest.raises(ValueError):
        setter(value)
    assert getter() == before, "a refused value changes nothing"


def test_a_list_setting_refuses_a_single_string():
    with pytest.raises(TypeError):
        netclock.set_servers("a.example")


def test_the_state_repr_shows_every_field():
    netclock.reset()
    text = repr(netclock.state())
    for field in ("offset=", "source=", "trusted=", "synchronized=", "error_bound=", "saved=",
                  "awaiting_main_loop=", "selection=", "candidates=", "holdover=",
                  "save_failure=", "defaults_set_aside="):
        assert field in text, text


def test_a_reset_clock_has_no_candidates_and_holds_nothing_over():
    netclock.reset()
    state = netclock.state()
    assert state.selection == "no_candidates"
    assert state.candidates == 0
    assert state.holdover is False
    assert state.save_failure is None or isinstance(state.save_failure, str)
    assert state.defaults_set_aside is None or isinstance(state.defaults_set_aside, str)
    if state.saved is not None:
        assert isinstance(state.saved.rate, float)


def test_every_public_name_is_documented_and_typed():
    for name in netclock.__all__:
        value = getattr(netclock, name)
        if callable(value):
            assert (value.__doc__ or "").strip(), f"{name} has no docstring"
    for cls in (netclock.ClockState, netclock.SavedOffset):
        for name in dir(cls):
            if not name.startswith("_"):
                assert (getattr(cls, name).__doc__ or "").strip(), f"{cls.__name__}.{name}"
    assert "second" in netclock.ClockState.offset.__doc__
    assert "second" in netclock.ClockState.error_bound.__doc__
    package = pathlib.Path(netclock.__file__).parent
    assert (package / "py.typed").is_file()
    stub = ast.parse((package / "_netclock.pyi").read_text())
    stubbed = {node.name for node in stub.body
               if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    compiled = {name for name in dir(netclock._netclock) if not name.startswith("_")}
    assert stubbed == compiled


def test_import_netclock_makes_netclock_asyncio_reachable():
    done = subprocess.run(
        [sys.executable, "-c",
         "import sys, netclock; assert 'asyncio' not in sys.modules; "
         "print(netclock.asyncio.attach.__module__)"],
        capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "netclock.asyncio"


@pytest.fixture
def silent_server(hosts_file):
    """A UDP port on 127.0.0.1 that takes every query and answers none, listed alone,
    asked at once."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    hosts_file("127.0.0.1\n")
    netclock.set_port(server.getsockname()[1])
    netclock.set_first_request_delay(0)
    yield server
    netclock.reset()
    netclock.set_first_request_delay(2)
    netclock.set_port(123)
    server.close()


def test_a_wait_on_a_silent_server_lasts_its_timeout_in_slices(silent_server):
    netclock.synchronize()
    started = time.monotonic()
    with pytest.raises(netclock.SyncError) as raised:
        netclock.wait_for_sync(0.7)
    assert time.monotonic() - started >= 0.7
    assert raised.value.status is netclock.SyncStatus.NO_REPLY, raised.value


@pytest.mark.parametrize("timeout", [30, math.inf])
def test_ctrl_c_ends_a_wait_at_once(silent_server, timeout):
    netclock.synchronize()
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            netclock.wait_for_sync(timeout)
        latency = time.monotonic() - sent[0]
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    print(f"KeyboardInterrupt {latency * 1000:.1f} ms after SIGINT")
    # The wait checks for signals every 0.05 s; the bound leaves room for a busy machine
    # and still fails a wait that only ends at its time-out.
    assert latency < 5


class _Owner:
    """Holds its own subscription, whose callback is one of its methods: a cycle."""
    heard = []

    def __init__(self):
        self.subscription = netclock.subscribe_sync(self.hear)

    def hear(self, state):
        _Owner.heard.append(self)


def test_a_subscription_ends_when_cancelled():
    subscription = netclock.subscribe_sync(lambda state: None)
    assert subscription.active
    subscription.cancel()
    assert not subscription.active
    subscription.cancel()


def test_a_callback_that_refers_to_its_own_subscription_is_collected():
    owners = [_Owner() for _ in range(1000)]
    alive = [weakref.ref(owner) for owner in owners]
    subscriptions = [weakref.ref(owner.subscription) for owner in owners]
    del owners
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0
    assert sum(ref() is not None for ref in subscriptions) == 0


def program_offset(pair):
    """The offset that the netclock program measures against the pair, by --json."""
    out = subprocess.run(
        [os.environ["NETCLOCK_PROGRAM"], "--hosts", pair["hosts"], "--port", str(pair["port"]),
         "--json", "--timeout", "20"],
        check=True, capture_output=True, text=True, timeout=60).stdout
    report = json.loads(out)
    assert report["synchronized"]
    return report["offset"]


@pytest.mark.pair
def test_wait_for_sync_synchronises_to_the_shifted_pair_as_the_program_does(pair):
    netclock.synchronize()
    state = netclock.wait_for_sync(5)
    assert state.synchronized and state.source == "network" and state.trusted >= 1
    assert abs(state.offset + pair["shift"]) < 0.005
    assert abs(netclock.time() - (time.time() + pair["shift"])) < 0.01
    assert abs(netclock.now().timestamp() - (time.time() + pair["shift"])) < 0.01
    reference = program_offset(pair)
    print(f"python {state.offset:+.6f} s, netclock --json {reference:+.6f} s")
    assert abs(state.offset - reference) < 0.0001


@pytest.mark.pair
def test_a_synchronised_state_bounds_its_error_and_shows_the_offset_it_saved(pair):
    netclock.synchronize()
    netclock.wait_for_sync(5)
    state = netclock.state()
    assert state.source == "network"
    assert 0 < state.error_bound < 0.1, "loopback: a round trip and root distance of little"
    assert state.selection == "agreed" and 1 <= state.candidates <= 8
    assert state.holdover is False
    assert state.save_failure is None and state.defaults_set_aside is None
    saved = state.saved
    assert saved is not None and not saved.authenticated
    assert abs(saved.offset + pair["shift"]) < 0.005
    assert abs(saved.rate) < 1e-3, "a loopback pair drifts little"
    since = datetime.datetime.now(datetime.timezone.utc) - saved.saved_at
    assert datetime.timedelta(0) <= since < datetime.timedelta(seconds=10)


@pytest.mark.pair
def test_the_wait_releases_the_gil(pair):
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        netclock.synchronize()
        netclock.wait_for_sync(5)
    finally:
        stop.set()
        counter.join()
    # Holding the GIL for the whole wait would let the counter run only at the switch
    # interval's slices of the waiting thread's bytecode, which the wait has none of.
    assert ticks > 100_000


@pytest.mark.pair
def test_the_subscription_hears_each_synchronisation_with_the_clock_synchronised(pair):
    heard = []
    subscription = netclock.subscribe_sync(lambda state: heard.append(state.synchronized))
    collected = [_Owner() for _ in range(10)]
    del collected
    gc.collect()
    _Owner.heard.clear()
    try:
        for _ in range(2):
            netclock.synchronize()
            netclock.wait_for_sync(5)
    finally:
        subscription.cancel()
    assert heard == [True, True]
    assert _Owner.heard == [], "a collected subscription's callback does not run"


@pytest.mark.pair
def test_an_exception_in_a_callback_is_reported_and_the_clock_goes_on(pair, monkeypatch):
    import sys
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info.exc_value))

    def fail(state):
        raise RuntimeError("from the callback")

    subscription = netclock.subscribe_sync(fail)
    try:
        netclock.synchronize()
        assert netclock.wait_for_sync(5).synchronized
    finally:
        subscription.cancel()
    assert len(reported) == 1 and "from the callback" in str(reported[0])


@pytest.mark.pair
def test_a_silent_port_raises_no_reply_with_the_particulars(pair):
    netclock.set_port(pair["port"] + 2)
    netclock.synchronize()
    with pytest.raises(netclock.SyncError) as raised:
        netclock.wait_for_sync(4)
    assert raised.value.status == netclock.SyncStatus.NO_REPLY
    assert "no reply from any of 2 server addresses" in raised.value.detail


@pytest.mark.pair
def test_the_library_thread_serves_a_waiter_that_does_not_drive(pair):
    assert netclock.start_thread()
    try:
        netclock.synchronize()
        assert netclock.wait_for_sync(5).synchronized
    finally:
        netclock.stop_thread()


@pytest.mark.nts
def test_nts_synchronises_authenticated_only(nts_server):
    netclock.set_nts_servers(["127.0.0.1"])
    netclock.set_nts_ca_file(nts_server["ca"])
    netclock.set_authenticated_only(True)
    netclock.synchronize()
    state = netclock.wait_for_sync(10)
    assert state.synchronized and state.source == "network"
    assert abs(state.offset + nts_server["shift"]) < 0.005


@pytest.mark.nts
def test_an_nts_server_with_another_ca_raises_key_exchange_failed(nts_server):
    netclock.set_nts_servers(["127.0.0.1"])
    netclock.set_nts_ca_file(nts_server["wrong_ca"])
    netclock.synchronize()
    with pytest.raises(netclock.SyncError) as raised:
        netclock.wait_for_sync(4)
    assert raised.value.status == netclock.SyncStatus.KEY_EXCHANGE_FAILED
    assert "certificate" in raised.value.detail
