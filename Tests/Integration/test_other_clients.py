"""What one client does takes nothing from another, on the simulated watch world through the client tool:
two `locations` connections of one app, the first ending, leave the second its GNSS fixes, and the
daemon keeps local GNSS for it (no downgrade to Wi-Fi accuracy in its log: the Wi-Fi-only fixes it
would bring come only once the GNSS engine's stop debounce has run out); a best-accuracy client ending
while a 100 m one runs stops GNSS, and the 100 m client is not told that no location is available while
the stopping GNSS still gives fixes; an `elevation` client's counts never go back when another
client's swim starts and ends; and a swim's end, which moves the daemon's sources from the watch to the
phone that is away and back, tells a `locations` client and a `region` client nothing of a location
unavailable while GNSS fixes go on."""
import time
import unittest

from test_world import World, WorldCase

GPS_TYPE = 1
UNAVAILABLE = "kQJConnectionMessageLocationUnavailable"
# Seconds the GNSS engine runs on after its last client went.
GNSS_STOP_DEBOUNCE = 30


def fixes(tool, since=0.0):
    """The fixes the tool printed that arrived after since (a monotonic time), in order."""
    return [r for e in tool.of("location") if e["arrived"] > since for r in e["records"]]


def lines_after(daemon, text):
    """The daemon's stored log lines after the last one with text, or None when none has it."""
    lines = daemon.stored_lines()
    marks = [i for i, line in enumerate(lines) if text in line]
    return lines[marks[-1] + 1:] if marks else None


class OtherClientsTest(WorldCase):
    def wait_for(self, tool, accept, timeout):
        """Reads the tool until accept(tool) holds or timeout seconds pass; whether it held."""
        deadline = time.monotonic() + timeout
        while not accept(tool) and time.monotonic() < deadline:
            tool.collect(min(deadline, time.monotonic() + 0.2))
        return accept(tool)

    def gnss_client(self, *args):
        """A locations client of the app that has its GNSS fixes (the first one answers the prompt)."""
        tool = self.tool("locations", *args, *(["--prompt-agent", self.agent] if not self.tools else
                                               ["--no-prompt-agent"]))
        self.assertTrue(self.wait_for(tool, lambda t: any(r["type"] == GPS_TYPE for r in fixes(t)), 40), tool.seen)
        return tool

    def end(self, tool):
        tool.stop()
        tool.proc.wait(10)
        return time.monotonic()

    def test_a_connection_ending_leaves_gnss_to_the_other(self):
        self.world = World()
        first = self.gnss_client()
        second = self.gnss_client()
        ended = self.end(first)
        released = "#Stream Accuracy enablement assertion released"
        deadline = time.monotonic() + 10
        while not lines_after(self.world.daemon, released) and time.monotonic() < deadline:
            second.collect(time.monotonic() + 0.2)
        second.collect(time.monotonic() + 5)
        # The second keeps its GNSS fixes, and the daemon keeps local GNSS for it: a downgrade here is what
        # leaves the app Wi-Fi fixes only once the engine's stop debounce (30 s or more) has run out.
        self.assertTrue([r for r in fixes(second, ended + 4) if r["type"] == GPS_TYPE], second.seen[-5:])
        after = lines_after(self.world.daemon, released)
        self.assertIsNotNone(after, "the first connection's assertion was not released")
        self.assertFalse([line for line in after if "Local GPS is forbidden right now" in line],
                         "downgraded to Wi-Fi accuracy while the other connection holds its assertion")
        self.assertFalse([e for e in second.of("message") if e["name"] == UNAVAILABLE and e["arrived"] > ended])

    def test_no_false_unavailable_while_a_stopping_gnss_gives_fixes(self):
        self.world = World()
        best = self.gnss_client()
        fine = self.gnss_client("--accuracy", "100")
        ended = self.end(best)
        # Wi-Fi, started for the 100 m client, answers without a fix within seconds (the walk passes where
        # it knows no access point), while the engine runs on for its debounce and gives fixes meanwhile.
        watched = ended + GNSS_STOP_DEBOUNCE - 5
        fine.collect(watched)
        self.assertTrue([r for r in fixes(fine, watched - 5) if r["type"] == GPS_TYPE], fine.seen[-5:])
        told = [e for e in fine.of("message") if e["name"] == UNAVAILABLE and e["arrived"] > ended]
        self.assertFalse(told, "told no location is available while GNSS fixes came")

    def test_elevation_counts_never_go_back_across_another_clients_workout(self):
        self.world = World()
        elevation = self.tool("elevation")
        self.assertTrue(self.wait_for(elevation, lambda t: any(e["ascended"] > 0 for e in t.of("elevation")), 60),
                        elevation.seen[-5:])
        swim = self.tool("swim", "--count", "2")
        self.assertEqual(swim.proc.wait(60), 0, swim.seen)
        ended = time.monotonic()
        self.assertTrue(self.wait_for(elevation, lambda t: any(e["arrived"] > ended + 3 for e in t.of("elevation")),
                                      20), elevation.seen[-5:])
        counts = [(e["ascended"], e["descended"]) for e in elevation.of("elevation")]
        for before, after in zip(counts, counts[1:]):
            self.assertLessEqual(before[0], after[0], counts)
            self.assertLessEqual(before[1], after[1], counts)

    def test_a_swims_end_tells_no_client_that_location_is_unavailable(self):
        self.world = World()
        locations = self.gnss_client()
        region = self.tool("region", "46.5220356,6.6323000,100,walk", "--no-prompt-agent")
        self.assertTrue(self.wait_for(region, lambda t: t.of("subscribed") or t.of("region"), 20), region.seen)
        since = time.monotonic()
        swim = self.tool("swim", "--count", "2")
        self.assertEqual(swim.proc.wait(60), 0, swim.seen)
        self.world.daemon.wait_for_line("Swimming workout has ended")
        ended = time.monotonic()
        locations.collect(ended + 8)
        region.collect(time.monotonic())
        self.assertTrue([r for r in fixes(locations, ended + 3) if r["type"] == GPS_TYPE], locations.seen[-5:])
        for tool in (locations, region):
            told = [e for e in tool.of("message") if e["name"] == UNAVAILABLE and e["arrived"] > since]
            self.assertFalse(told, "told no location is available while GNSS fixes came")


if __name__ == "__main__":
    unittest.main()
