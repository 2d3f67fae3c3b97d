"""Starts the vantaged binary in a temporary root and waits for what it logs."""
import json
import os
import plistlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# Where the daemon looks for what tests may put in its root before it starts.
PREFERENCES = "var/mobile/Library/Preferences/com.veltrix.vantaged.plist"
# The unified log's store below the root: every line the daemon logs, as JSON lines (docs/Logging.md).
LOG_STORE = "var/db/diagnostics/vantaged.jsonl"
DEVELOPMENT = "etc/vantaged/development.plist"
LAUNCH_PLIST = "System/Library/RuraveVaemons/com.veltrix.vantaged.plist"


def stored_lines(store):
    """The lines of a log store (vantaged.jsonl) as the terminal shows them (without the time)."""
    out = []
    try:
        with open(store, encoding="utf-8", errors="replace") as f:
            for raw in f:
                try:
                    r = json.loads(raw)
                    out.append(f"{r['subsystem']} [{r['category']}] <{r['level']}>: {r['message']}")
                except (ValueError, KeyError, TypeError):
                    pass  # a line being written
    except FileNotFoundError:
        pass
    return out


class Daemon:
    def __init__(self, args=(), files=None, root=None, log=None, binary=None):
        """files: {path below the root: dictionary written there as a property list} before the start.
        root: a directory made by the caller (removed by close like a root of our own).
        binary: the daemon to start (by default the build's, VANTAGED_BINARY).
        log: what the daemon's output carries (VANTAGED_LOG): by default "default", every line of the log
        (unless the environment says otherwise); "all" for debug lines too, "" for the terminal's choice."""
        self.root = root or tempfile.mkdtemp(prefix="vantaged-it-")
        for relative, contents in (files or {}).items():
            path = os.path.join(self.root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                plistlib.dump(contents, f)
            os.chmod(path, 0o644)
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        # The tests wait for the daemon's own lines: its output carries every line of the log (the terminal's
        # default is errors, faults and starts).
        if log is None:
            env.setdefault("VANTAGED_LOG", "default")
        else:
            env["VANTAGED_LOG"] = log
        # With the terminal's own choice the output carries only errors, faults and starts: the lines
        # waited for are then read from the store.
        self.from_store = env["VANTAGED_LOG"] not in ("default", "all")
        self.store = os.path.join(self.root, LOG_STORE)
        self.proc = subprocess.Popen([binary or os.environ["VANTAGED_BINARY"], *args], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def stored_lines(self):
        """The store's lines as the terminal shows them (without the time), oldest first."""
        return stored_lines(self.store)

    def wait_for_line(self, text, timeout=20.0):
        """Waits until a logged line contains text; returns it, or raises with what was logged."""
        # Other tools reuse this method for their own output (the paired phone): theirs is what they print.
        from_store = getattr(self, "from_store", False)
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in stored_lines(self.store) if from_store else self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    logged = stored_lines(self.store)[-200:] if from_store else self.lines
                    raise AssertionError(f"no line with {text!r}; logged:\n" + "\n".join(logged))
                self._cv.wait(min(left, 0.2))

    def wait_for_count(self, text, count, timeout=20.0):
        """Waits until at least count logged lines contain text (a line logged again, where an earlier one
        of the same text is already there); returns them."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.lines_with(text)
            if len(found) >= count:
                return found
            if time.monotonic() >= deadline:
                raise AssertionError(f"{len(found)} of {count} lines with {text!r}; logged:\n" +
                                     "\n".join(self.lines[-200:]))
            with self._cv:
                self._cv.wait(0.2)

    def lines_with(self, text):
        with self._cv:
            logged = stored_lines(self.store) if self.from_store else self.lines
            return [line for line in logged if text in line]

    def wait_until_running(self):
        """Waits until the daemon has started and its synchronous service listens: the service comes up on its
        own silo, after or before the started notification, and a tool that finds no socket ends at once."""
        line = self.wait_for_line('"msg":"posted started notification"')
        self.wait_for_synchronous_service()
        return line

    def wait_for_synchronous_service(self, timeout=20.0):
        return self.wait_for_line("#Spi , Listener?", timeout)

    def signal(self, signo=signal.SIGTERM):
        self.proc.send_signal(signo)

    def wait(self, timeout=20.0):
        status = self.proc.wait(timeout)
        self._reader.join(5)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)
