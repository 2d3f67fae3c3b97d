"""Starts the vantaged binary in a temporary root and waits for what it logs."""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time


class Daemon:
    def __init__(self, args=()):
        self.root = tempfile.mkdtemp(prefix="vantaged-it-")
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        self.proc = subprocess.Popen([os.environ["VANTAGED_BINARY"], *args], env=env,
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

    def wait_for_line(self, text, timeout=20.0):
        """Waits until a logged line contains text; returns it, or raises with what was logged."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"no line with {text!r}; logged:\n" + "\n".join(self.lines))
                self._cv.wait(min(left, 0.2))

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
        shutil.rmtree(self.root, ignore_errors=True)
