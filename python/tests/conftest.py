# SPDX-License-Identifier: MIT
"""Shared pieces of the netclock package's tests. run_e2e.sh runs those marked "pair"
inside the namespace of a shifted chronyd pair and those marked "nts" inside that of
chronyd serving NTS; the ctest python_unit runs the rest, as any user."""

import os

import pytest

import netclock


def pytest_configure(config):
    config.addinivalue_line("markers", "pair: needs the chronyd pair (NETCLOCK_PAIR_PORT)")
    config.addinivalue_line("markers", "nts: needs the NTS server (NETCLOCK_NTS_CA)")


@pytest.fixture
def hosts_file(tmp_path):
    """Writes a server list and makes it the clock's; restores the setting after."""
    def write(text):
        path = tmp_path / "ntp.hosts"
        path.write_text(text)
        netclock.set_hosts_file(str(path))
        return path

    yield write
    netclock.reset()
    netclock.set_hosts_file("")


@pytest.fixture
def pair(hosts_file):
    """The chronyd pair: its port and the shift of its clock, with a list naming it."""
    port = os.environ.get("NETCLOCK_PAIR_PORT")
    if not port:
        pytest.skip("the chronyd pair is not running (run_e2e.sh starts it)")
    hosts_file("127.0.0.1\n::1\n")
    netclock.set_port(int(port))
    yield {"port": int(port), "shift": float(os.environ["NETCLOCK_PAIR_SHIFT"]),
           "hosts": netclock.hosts_file()}
    netclock.set_port(123)


@pytest.fixture
def nts_server(hosts_file):
    """The NTS server on 127.0.0.1, shifted: its CA files and shift; nothing but NTS
    is listed."""
    ca = os.environ.get("NETCLOCK_NTS_CA")
    if not ca:
        pytest.skip("the NTS server is not running (run_e2e.sh starts it)")
    hosts_file("# NTS only\n")
    yield {"ca": ca, "wrong_ca": os.environ["NETCLOCK_NTS_WRONG_CA"],
           "shift": float(os.environ["NETCLOCK_NTS_SHIFT"])}
    netclock.set_nts_servers([])
    netclock.set_nts_ca_file("")
    netclock.set_authenticated_only(False)
