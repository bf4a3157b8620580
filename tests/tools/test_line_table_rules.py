"""The line table's unwind rules where the compiler's call-frame information
is wrong (tools/line_table.py, mend_stack_moves): split_epilogue.S, linked
with the armhf binutils, must get the rule that counts from the stack
pointer between the two instructions that give its frame back.

Skipped (77), with the reason, without arm-linux-gnueabihf-as and -ld.

Run: python3 tests/tools/test_line_table_rules.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from binutils_answers import Binutils  # noqa: E402
from line_table import NO_RULE, rule_changes  # noqa: E402

PREFIX = "arm-linux-gnueabihf-"
START = 0x1000


class SplitEpilogue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        obj = os.path.join(cls.folder.name, "split_epilogue.o")
        cls.linked = os.path.join(cls.folder.name, "split_epilogue")
        subprocess.run([PREFIX + "as", "-o", obj, os.path.join(HERE, "split_epilogue.S")],
                       check=True)
        subprocess.run([PREFIX + "ld", "-e", "split_epilogue", f"-Ttext={START:#x}", "-o",
                        cls.linked, obj], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_the_rule_between_the_two_moves_counts_from_the_moved_stack_pointer(self):
        changes, mended = rule_changes(self.linked, Binutils(PREFIX))
        found = [(address - START, cfa[:2]) for address, cfa in changes]
        self.assertEqual(found, [
            (0x0, (1, 0)),
            (0x2, (1, 8)),
            (0x6, (1, 4296)),
            (0x8, (1, 4320)),  # the body; add.w sp, sp, #4288 at 0xa
            (0xe, (1, 32)),  # add sp, #24: the CFA 4288 bytes nearer
            (0x10, (1, 8)),
            (0x12, NO_RULE[:2]),
        ])
        self.assertEqual(mended, {START + 0xe: START + 0xa})


if __name__ == "__main__":
    if not (shutil.which(PREFIX + "as") and shutil.which(PREFIX + "ld")):
        print(f"Line table rule test skipped: it needs {PREFIX}as and {PREFIX}ld; "
              "install with: apt-get install binutils-arm-linux-gnueabihf")
        sys.exit(77)
    unittest.main()
