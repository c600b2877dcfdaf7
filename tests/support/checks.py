"""What every Python test group here checks with: a failed check, and a wait on a condition with
a deadline (never a fixed sleep)."""

import time


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def wait_until(condition, what, timeout, every=0.1):
    """Returns the first true value of condition(), looked at every `every` seconds until
    `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        check(time.monotonic() < deadline, f"waited {timeout:.0f} s for {what}")
        time.sleep(every)


def hexes(data):
    return " ".join(f"{b:02x}" for b in data)
