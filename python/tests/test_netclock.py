# SPDX-License-Identifier: MIT
"""The netclock package: its calls, its errors, the GIL, the sync subscription, and
synchronisation against real chronyd daemons (plain and NTS) on loopback."""

import datetime
import json
import os
import subprocess
import threading
import time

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
    assert raised.value.status == status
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


@pytest.mark.parametrize("setter, getter, value, default", [
    (netclock.set_port, netclock.port, 4123, 123),
    (netclock.set_authenticated_only, netclock.authenticated_only, True, False),
    (netclock.set_nts_ca_file, netclock.nts_ca_file, "/tmp/ca.pem", ""),
    (netclock.set_hosts_file, netclock.hosts_file, "/tmp/ntp.hosts", ""),
])
def test_settings_read_back_what_was_set(setter, getter, value, default):
    setter(value)
    try:
        assert getter() == value
    finally:
        setter(default)


def test_a_subscription_ends_when_cancelled():
    subscription = netclock.subscribe_sync(lambda state: None)
    assert subscription.active
    subscription.cancel()
    assert not subscription.active
    subscription.cancel()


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
    saved = state.saved
    assert saved is not None and not saved.authenticated
    assert abs(saved.offset + pair["shift"]) < 0.005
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
    try:
        for _ in range(2):
            netclock.synchronize()
            netclock.wait_for_sync(5)
    finally:
        subscription.cancel()
    assert heard == [True, True]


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
