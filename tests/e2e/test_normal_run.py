"""The checks of normal_run.py against texts whose verdict is known.

Run: python3 tests/e2e/test_normal_run.py
"""

import unittest

import normal_run

ACCEPTED = (
    "0ns", "1ns", "999ns", "1us", "1.001us", "1.01us", "51.2us", "1.234ms", "123.456ms",
    "1s", "1.5s", "1.05s", "59.999s", "1m", "1m1s", "1m500ms", "1m1ns", "1h1m1s", "1h500us",
    "1d1ns", "1w1d", "52w", "52w23h59m59.999s", "1y", "1y5w", "-1ns", "-1.5ms", "-1m1s",
    "1256154276291y31w5d3h19m56.771s", "-1256154276291y31w5d3h19m56.771s",
)

REJECTED = (
    "", "-", "--1s", "+1s", " 1s", "1s ", "1 s", "s", "1", "1S", "1sec",
    "75s", "60s", "1000ms", "1000us", "1000ns", "60m", "24h", "7d", "53w", "52w1d",
    "01s", "00ns", "0s", "0ms", "1m0s", "-0ns", "0y1s",
    "1.230ms", "1.0s", "1.2345ms", "1.ms", ".5s", "1.5ns", "1.5m",
    "1s1m", "1h1h", "1m1d", "1s1ms", "1ms1us",
    "\u0661s",  # a digit, but not an ASCII one
    "1256154276291y31w5d3h19m56.772s",  # beyond the 96-bit range
)


class DurationText(unittest.TestCase):
    def test_accepted(self):
        for text in ACCEPTED:
            with self.subTest(text=text):
                self.assertIsNone(normal_run.duration_problem(text))

    def test_rejected(self):
        for text in REJECTED:
            with self.subTest(text=text):
                self.assertIsNotNone(normal_run.duration_problem(text))

    def test_writer_matches_known_values(self):
        second = 10 ** 9
        for nanoseconds, text in ((0, "0ns"), (1_234_567, "1.234ms"), (61 * second, "1m1s"),
                                  (60 * second + second // 2, "1m500ms"),
                                  (364 * 86_400 * second, "52w"), (-1_500_000, "-1.5ms")):
            with self.subTest(text=text):
                self.assertEqual(normal_run.duration_text(nanoseconds), text)


BANNER = normal_run.banner("GCC", "12.2.0")
GOOD = b"GCC: v12.2.0, KAVRO: v0.0.2\n\nTOTAL EXECUTION TIME: 1.234ms\n"


class WholeOutput(unittest.TestCase):
    def test_exact_output_of_one_and_of_two_runs(self):
        self.assertIsNone(normal_run.normal_output_problem(GOOD, BANNER))
        self.assertIsNone(normal_run.normal_output_problem(GOOD + GOOD, BANNER, runs=2))

    def test_the_reported_time_is_read_back(self):
        self.assertEqual(normal_run.reported_nanoseconds(GOOD), 1_234_000)
        self.assertEqual(normal_run.reported_nanoseconds(GOOD.replace(b"1.234ms", b"1m1s")),
                         61 * 10 ** 9)

    def test_anything_else_is_rejected(self):
        cases = (
            (b"", 1), (GOOD[:-1], 1), (GOOD + b"\n", 1), (b"x" + GOOD, 1), (GOOD, 2),
            (GOOD + GOOD, 1), (GOOD.replace(b"\n", b"\r\n"), 1),
            (b"GCC: v12.2.0, KAVRO: v0.0.2\n\nTOTAL EXECUTION TIME: \n", 1),
            (b"GCC: v12.2.0, KAVRO: v0.0.2\n\nTOTAL EXECUTION TIME: -\n", 1),
            (b"GCC: v12.2.0, KAVRO: v0.0.2\n\nTOTAL EXECUTION TIME: 1000ms\n", 1),
            (b"GCC: v12.3.0, KAVRO: v0.0.2\n\nTOTAL EXECUTION TIME: 1ms\n", 1),
            (b"CLANG: v12.2.0, KAVRO: v0.0.2\n\nTOTAL EXECUTION TIME: 1ms\n", 1),
            (b"GCC: v12.2.0, KAVRO: v0.0.2\nTOTAL EXECUTION TIME: 1ms\n", 1),
        )
        for data, runs in cases:
            with self.subTest(data=data, runs=runs):
                self.assertIsNotNone(normal_run.normal_output_problem(data, BANNER, runs))


class ReportLines(unittest.TestCase):
    def test_first_line_shapes(self):
        good = (b"thread 1234 panic: integer overflow\n  #0 0x0000000000401000 f+0x1\n",
                b"Segmentation fault at address 0x7ffd430fd240\n",
                b"Segmentation fault at address 0x0\n",
                b"Illegal instruction at address 0x401a80\n",
                b"Stack overflow (no address available)\n",
                b"Unaligned memory access (no address available)\n")
        bad = (b"", b"thread 1234 panic: integer overflow", b"thread 0 panic: x\n",
               b"thread 12 panic: \n", b"Segmentation fault at address 0x00401000\n",
               b"Segmentation fault at address 0x7FFD\n", b"Stack overflow\n",
               b"error: WriteFailed\n", b"aborting due to recursive panic\n")
        for data in good:
            with self.subTest(data=data):
                self.assertIsNone(normal_run.report_problem(data))
        for data in bad:
            with self.subTest(data=data):
                self.assertIsNotNone(normal_run.report_problem(data))

    def test_the_start_up_line_is_58_bytes(self):
        self.assertEqual(len(normal_run.START_UP_OUT_OF_MEMORY_LINE), 58)


if __name__ == "__main__":
    unittest.main(verbosity=2)
