#!/usr/bin/env python3
"""Unit tests of tests/unit built for another processor and run under
qemu-user: the code that only that processor's programs compile (ctest's
kavro_<name>_unit, tests/cross_unit/CMakeLists.txt).

Configures the build folder with the processor's toolchain file and the
subjects asked for, builds it (incrementally) and runs the program under
qemu-<processor>. Exits with 77 (what ctest counts as skipped), with the
reason, when the cross compiler, qemu or GoogleTest's sources are missing.
"""

import argparse
import os
import shutil
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = 77
GOOGLETEST_SOURCE = "/usr/src/googletest"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--name", required=True, help="the processor's name here, e.g. arm64")
    parser.add_argument("--triplet", required=True, help="the cross compiler's, e.g. "
                        "riscv64-linux-gnu (cmake/<triplet>.cmake is its toolchain file)")
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--subjects", required=True,
                        help="the subjects of tests/unit to build, separated by commas")
    options = parser.parse_args()
    processor = options.triplet.split("-")[0]
    compiler, qemu = f"{options.triplet}-g++", f"qemu-{processor}"

    missing = [name for name in (compiler, qemu, "cmake", "ninja") if not shutil.which(name)]
    if not os.path.exists(os.path.join(GOOGLETEST_SOURCE, "CMakeLists.txt")):
        missing.append(f"GoogleTest's sources in {GOOGLETEST_SOURCE}")
    if missing:
        print(f"{options.name} unit tests skipped: they need {', '.join(missing)}; install with: "
              f"apt-get install g++-{options.triplet} qemu-user googletest")
        return SKIPPED

    build = os.path.abspath(options.build)
    subprocess.run(["cmake", "-S", SOURCE, "-B", build,
                    "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/{options.triplet}.cmake",
                    f"-DKAVRO_CROSS_UNIT_TESTS={options.subjects.replace(',', ';')}",
                    f"-DKAVRO_GOOGLETEST_SOURCE={GOOGLETEST_SOURCE}"],
                   check=True, stdout=subprocess.DEVNULL)
    built = subprocess.run(["cmake", "--build", build], capture_output=True, text=True)
    if built.returncode != 0:
        print(built.stdout + built.stderr)
        return 1
    # The C library and libstdc++ of Debian's cross packages.
    return subprocess.run([qemu, "-L", f"/usr/{options.triplet}",
                           os.path.join(build, "tests", "cross_unit", "kavro_cross_unit_tests")]
                          ).returncode

if __name__ == "__main__":
    sys.exit(main())
